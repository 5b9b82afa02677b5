// IPAPI: the address after a fixed "api" segment; errors come in a 200 answer as "success": false.
#pragma once

#include "lookup/core.h"

namespace orbisto {

class TOrbistoProviderIPAPI : public TOrbistoProviderCustom {
 public:
  TOrbistoProviderIPAPI(const std::shared_ptr<IOrbisto>& pParent, const std::string& pIP);
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIPAPI : public TOrbistoRequestCustom {
 public:
  TOrbistoRequestIPAPI(const std::shared_ptr<IOrbistoProvider>& pParent, const std::string& pIP);

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIPAPI : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

}  // namespace orbisto
