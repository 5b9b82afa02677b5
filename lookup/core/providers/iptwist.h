// IPTwist: a POST to the base URL with the address in a JSON body, the key in its own header.
#pragma once

#include "lookup/core/framework/provider.h"

namespace orbisto {

class TOrbistoProviderIPTwist : public TOrbistoProviderCustom {
 public:
  using TOrbistoProviderCustom::TOrbistoProviderCustom;
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIPTwist : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIPTwist : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

inline constexpr TOrbistoService kServiceIPTwist{
    .Kind = TOrbistoProviderKind::IPTwist,
    .Name = "IPTwist",
    .ID = "#IPTWIST",
    .Caption = "IPTwist",
    .DefaultURL = "https://iptwist.com",
    .URLSetting = "ORBISTO_IPTWIST_URL",
    .KeySetting = "ORBISTO_IPTWIST_KEY",
    .KeyPlacement = TOrbistoKeyPlacement::Header,
    .KeyName = "X-IPTWIST-TOKEN",
    .ChecksJSON = true,
    .Make = &MakeOrbistoProvider<TOrbistoProviderIPTwist>,
};

}  // namespace orbisto
