// IPData: the address as the only path segment, the key in the "api-key" query parameter.
#pragma once

#include "lookup/core.h"

namespace orbisto {

class TOrbistoProviderIPData : public TOrbistoProviderCustom {
 public:
  TOrbistoProviderIPData(const std::shared_ptr<IOrbisto>& pParent, const std::string& pIP);
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIPData : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIPData : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

}  // namespace orbisto
