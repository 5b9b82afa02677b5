// IPWhois: keyless, plain HTTP on the free plan; a 200 answer may still report a failure.
#pragma once

#include "lookup/core.h"

namespace orbisto {

class TOrbistoProviderIPWhois : public TOrbistoProviderCustom {
 public:
  TOrbistoProviderIPWhois(const std::shared_ptr<IOrbisto>& pParent, const std::string& pIP);
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIPWhois : public TOrbistoRequestCustom {
 public:
  TOrbistoRequestIPWhois(const std::shared_ptr<IOrbistoProvider>& pParent, const std::string& pIP);

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIPWhois : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

}  // namespace orbisto
