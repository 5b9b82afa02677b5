// IPStack: the address as the only path segment; errors come in a 200 answer as "success": false.
#pragma once

#include "lookup/core/framework/provider.h"

namespace orbisto {

class TOrbistoProviderIPStack : public TOrbistoProviderCustom {
 public:
  using TOrbistoProviderCustom::TOrbistoProviderCustom;
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIPStack : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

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

// The free plan only answers plain HTTP; ORBISTO_IPSTACK_URL can name an HTTPS endpoint. A bad
// key or a spent quota still comes with status 200.
inline constexpr TOrbistoService kServiceIPStack{
    .Kind = TOrbistoProviderKind::IPStack,
    .Name = "IPStack",
    .ID = "#IPSTACK",
    .Caption = "IP Stack",
    .DefaultURL = "http://api.ipstack.com",
    .URLSetting = "ORBISTO_IPSTACK_URL",
    .KeySetting = "ORBISTO_IPSTACK_KEY",
    .KeyPlacement = TOrbistoKeyPlacement::Query,
    .KeyName = "access_key",
    .DefaultLanguage = "en",
    .ChecksJSON = true,
    .AnswerCheck = TOrbistoAnswerCheck::SuccessFlag,
    .ErrorMember = "error",
    .Make = &MakeOrbistoProvider<TOrbistoProviderIPStack>,
};

}  // namespace orbisto
