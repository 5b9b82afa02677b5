// IPIfy: a base URL that ends in "/api", a fixed "v1/" path, key and address in the query.
#pragma once

#include "lookup/core.h"

namespace orbisto {

class TOrbistoProviderIPIfy : public TOrbistoProviderCustom {
 public:
  TOrbistoProviderIPIfy(const std::shared_ptr<IOrbisto>& pParent, const std::string& pIP);
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIPIfy : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIPIfy : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

}  // namespace orbisto
