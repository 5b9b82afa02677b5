// IPInfo: the address as the only path segment, the token in a Bearer header.
#pragma once

#include "lookup/core/framework/provider.h"

namespace orbisto {

class TOrbistoProviderIPInfo : public TOrbistoProviderCustom {
 public:
  using TOrbistoProviderCustom::TOrbistoProviderCustom;
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIPInfo : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIPInfo : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

inline constexpr TOrbistoService kServiceIPInfo{
    .Kind = TOrbistoProviderKind::IPInfo,
    .Name = "IPInfo",
    .ID = "#IPINFO",
    .Caption = "IP Info",
    .DefaultURL = "https://ipinfo.io",
    .URLSetting = "ORBISTO_IPINFO_URL",
    .KeySetting = "ORBISTO_IPINFO_KEY",
    .KeyPlacement = TOrbistoKeyPlacement::Header,
    .KeyName = "Authorization",
    .KeyPrefix = "Bearer ",
    .ChecksJSON = true,
    .Make = &MakeOrbistoProvider<TOrbistoProviderIPInfo>,
};

}  // namespace orbisto
