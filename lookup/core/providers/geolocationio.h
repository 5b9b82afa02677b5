// GeolocationIO: a fixed "ipgeo" path; key, address and language in the query.
#pragma once

#include "lookup/core/framework/provider.h"

namespace orbisto {

class TOrbistoProviderGeolocationIO : public TOrbistoProviderCustom {
 public:
  using TOrbistoProviderCustom::TOrbistoProviderCustom;
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestGeolocationIO : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseGeolocationIO : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

inline constexpr TOrbistoService kServiceGeolocationIO{
    .Kind = TOrbistoProviderKind::GeolocationIO,
    .Name = "GeolocationIO",
    .ID = "#GEOLOCATIONIO",
    .Caption = "GeolocationIO",
    .DefaultURL = "https://api.ipgeolocation.io",
    .URLSetting = "ORBISTO_GEOLOCATIONIO_URL",
    .KeySetting = "ORBISTO_GEOLOCATIONIO_KEY",
    .KeyPlacement = TOrbistoKeyPlacement::Query,
    .KeyName = "apiKey",
    .DefaultLanguage = "en",
    .ChecksJSON = true,
    .Make = &MakeOrbistoProvider<TOrbistoProviderGeolocationIO>,
};

}  // namespace orbisto
