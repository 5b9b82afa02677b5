// IPLabstack: the address after "api/v1", the key as a Bearer token.
#pragma once

#include "lookup/core.h"

namespace orbisto {

class TOrbistoProviderIPLabstack : public TOrbistoProviderCustom {
 public:
  TOrbistoProviderIPLabstack(const std::shared_ptr<IOrbisto>& pParent, const std::string& pIP);
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

// Inherits its constructors because it changes no base setting; the address and key are read when
// InternalExecute builds the URL and the header.
class TOrbistoRequestIPLabstack : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

// Parse fills the common fields of the base class, so callers see the same record whichever
// service answered.
class TOrbistoResponseIPLabstack : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

}  // namespace orbisto
