// IPWhois: keyless, plain HTTP on the free plan; a 200 answer may still report a failure.
#pragma once

#include "lookup/core/framework/provider.h"

namespace orbisto {

class TOrbistoProviderIPWhois : public TOrbistoProviderCustom {
 public:
  using TOrbistoProviderCustom::TOrbistoProviderCustom;
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIPWhois : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIPWhois : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

// The free plan only answers plain HTTP; ORBISTO_IPWHOIS_URL can name an HTTPS endpoint. Failures
// such as an invalid address or a spent quota still come with status 200.
inline constexpr TOrbistoService kServiceIPWhois{
    .Kind = TOrbistoProviderKind::IPWhois,
    .Name = "IPWhois",
    .ID = "#IPWHOIS",
    .Caption = "IPWhois",
    .DefaultURL = "http://ipwhois.app",
    .URLSetting = "ORBISTO_IPWHOIS_URL",
    .DefaultLanguage = "pt-BR",
    .ChecksJSON = true,
    .AnswerCheck = TOrbistoAnswerCheck::SuccessFlag,
    .ErrorMember = "message",
    .Make = &MakeOrbistoProvider<TOrbistoProviderIPWhois>,
};

}  // namespace orbisto
