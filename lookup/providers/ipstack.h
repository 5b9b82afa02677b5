// IPStack: the address as the only path segment; errors come in a 200 answer as "success": false.
#pragma once

#include "lookup/core.h"

namespace orbisto {

class TOrbistoProviderIPStack : public TOrbistoProviderCustom {
 public:
  TOrbistoProviderIPStack(const std::shared_ptr<IOrbisto>& pParent, const std::string& pIP);
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIPStack : public TOrbistoRequestCustom {
 public:
  TOrbistoRequestIPStack(const std::shared_ptr<IOrbistoProvider>& pParent, const std::string& pIP);

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIPStack : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

}  // namespace orbisto
