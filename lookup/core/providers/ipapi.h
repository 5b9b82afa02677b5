// IPAPI: the address after a fixed "api" segment; errors come in a 200 answer as "success": false.
#pragma once

#include "lookup/core/framework/provider.h"

namespace orbisto {

class TOrbistoProviderIPAPI : public TOrbistoProviderCustom {
 public:
  using TOrbistoProviderCustom::TOrbistoProviderCustom;
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIPAPI : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIPAPI : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

// The free plan only answers plain HTTP; ORBISTO_IPAPI_URL can name an HTTPS endpoint. A bad key
// or a spent quota still comes with status 200.
inline constexpr TOrbistoService kServiceIPAPI{
    .Kind = TOrbistoProviderKind::IPApi,
    .Name = "IPApi",
    .ID = "#IPAPI",
    .Caption = "IP API",
    .DefaultURL = "http://api.ipapi.com",
    .URLSetting = "ORBISTO_IPAPI_URL",
    .KeySetting = "ORBISTO_IPAPI_KEY",
    .KeyPlacement = TOrbistoKeyPlacement::Query,
    .KeyName = "access_key",
    .DefaultLanguage = "en",
    .ChecksJSON = true,
    .AnswerCheck = TOrbistoAnswerCheck::SuccessFlag,
    .ErrorMember = "error",
    .Make = &MakeOrbistoProvider<TOrbistoProviderIPAPI>,
};

}  // namespace orbisto
