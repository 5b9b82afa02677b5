// IPIfy: a base URL that ends in "/api", a fixed "v1/" path, key and address in the query.
#pragma once

#include "lookup/core/framework/provider.h"

namespace orbisto {

class TOrbistoProviderIPIfy : public TOrbistoProviderCustom {
 public:
  using TOrbistoProviderCustom::TOrbistoProviderCustom;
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

inline constexpr TOrbistoService kServiceIPIfy{
    .Kind = TOrbistoProviderKind::IPIfy,
    .Name = "IPIfy",
    .ID = "#IPIFY",
    .Caption = "IP Ify",
    .DefaultURL = "https://geo.ipify.org/api",
    .URLSetting = "ORBISTO_IPIFY_URL",
    .KeySetting = "ORBISTO_IPIFY_KEY",
    .KeyPlacement = TOrbistoKeyPlacement::Query,
    .KeyName = "apiKey",
    .ChecksJSON = true,
    .Make = &MakeOrbistoProvider<TOrbistoProviderIPIfy>,
};

}  // namespace orbisto
