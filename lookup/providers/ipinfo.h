// IPInfo: the address as the only path segment, the token in a Bearer header.
#pragma once

#include "lookup/core.h"

namespace orbisto {

class TOrbistoProviderIPInfo : public TOrbistoProviderCustom {
 public:
  TOrbistoProviderIPInfo(const std::shared_ptr<IOrbisto>& pParent, const std::string& pIP);
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIPInfo : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIPInfo : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

}  // namespace orbisto
