// GeolocationAPI: keyless; the address after a "geolocate" segment; country codes and "geo".
#pragma once

#include "lookup/core/framework/provider.h"

namespace orbisto {

class TOrbistoProviderGeolocationAPI : public TOrbistoProviderCustom {
 public:
  using TOrbistoProviderCustom::TOrbistoProviderCustom;
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestGeolocationAPI : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseGeolocationAPI : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

inline constexpr TOrbistoService kServiceGeolocationAPI{
    .Kind = TOrbistoProviderKind::GeolocationAPI,
    .Name = "GeolocationAPI",
    .ID = "#GEOLOCATIONAPI",
    .Caption = "GeolocationAPI",
    .DefaultURL = "https://api.ipgeolocationapi.com",
    .URLSetting = "ORBISTO_GEOLOCATIONAPI_URL",
    .ChecksJSON = true,
    .Make = &MakeOrbistoProvider<TOrbistoProviderGeolocationAPI>,
};

}  // namespace orbisto
