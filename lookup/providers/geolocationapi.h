// GeolocationAPI: keyless; the address after a "geolocate" segment; country codes and "geo".
#pragma once

#include "lookup/core.h"

namespace orbisto {

// Ties GeolocationAPI into the lookup with three classes: the provider creates the request, the
// request builds the URL and creates the response, and the response reads the answer's fields.
class TOrbistoProviderGeolocationAPI : public TOrbistoProviderCustom {
 public:
  TOrbistoProviderGeolocationAPI(const std::shared_ptr<IOrbisto>& pParent, const std::string& pIP);
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestGeolocationAPI : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  // Puts the address into the URL, then hands over to the base class.
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseGeolocationAPI : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

}  // namespace orbisto
