// GeolocationIO: a fixed "ipgeo" path; key, address and language in the query.
#pragma once

#include "lookup/core.h"

namespace orbisto {

class TOrbistoProviderGeolocationIO : public TOrbistoProviderCustom {
 public:
  TOrbistoProviderGeolocationIO(const std::shared_ptr<IOrbisto>& pParent, const std::string& pIP);
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

// Supplies the two parts that differ per service: the URL, set before the base class runs the
// exchange, and the response type made from the answer.
class TOrbistoRequestGeolocationIO : public TOrbistoRequestCustom {
 public:
  TOrbistoRequestGeolocationIO(const std::shared_ptr<IOrbistoProvider>& pParent,
                               const std::string& pIP);

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

// The inherited constructors add no state, so a new service field needs a change in Parse alone,
// as long as the base class has a place for it.
class TOrbistoResponseGeolocationIO : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

}  // namespace orbisto
