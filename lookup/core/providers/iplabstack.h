// IPLabstack: the address after "api/v1", the key as a Bearer token.
#pragma once

#include "lookup/core/framework/provider.h"

namespace orbisto {

class TOrbistoProviderIPLabstack : public TOrbistoProviderCustom {
 public:
  using TOrbistoProviderCustom::TOrbistoProviderCustom;
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIPLabstack : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIPLabstack : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

inline constexpr TOrbistoService kServiceIPLabstack{
    .Kind = TOrbistoProviderKind::IPLabstack,
    .Name = "IPLabstack",
    .ID = "#IPLABSTACK",
    .Caption = "IPLabstack",
    .DefaultURL = "https://ip.labstack.com",
    .URLSetting = "ORBISTO_IPLABSTACK_URL",
    .KeySetting = "ORBISTO_IPLABSTACK_KEY",
    .KeyPlacement = TOrbistoKeyPlacement::Header,
    .KeyName = "Authorization",
    .KeyPrefix = "Bearer ",
    .ChecksJSON = true,
    .Make = &MakeOrbistoProvider<TOrbistoProviderIPLabstack>,
};

}  // namespace orbisto
