// IP2Location: a fixed "v2/" path, six query parameters, and errors reported in a 200 answer.
#pragma once

#include "lookup/core/framework/provider.h"

namespace orbisto {

class TOrbistoProviderIP2Location : public TOrbistoProviderCustom {
 public:
  using TOrbistoProviderCustom::TOrbistoProviderCustom;
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIP2Location : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIP2Location : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

// The service answers 200 with "response": "OK" on success and its error text otherwise.
inline constexpr TOrbistoService kServiceIP2Location{
    .Kind = TOrbistoProviderKind::IP2Location,
    .Name = "IP2Location",
    .ID = "#IP2LOCATION",
    .Caption = "IP2Location",
    .DefaultURL = "https://api.ip2location.com",
    .URLSetting = "ORBISTO_IP2LOCATION_URL",
    .KeySetting = "ORBISTO_IP2LOCATION_KEY",
    .KeyPlacement = TOrbistoKeyPlacement::Query,
    .KeyName = "key",
    .DefaultLanguage = "en",
    .ChecksJSON = true,
    .AnswerCheck = TOrbistoAnswerCheck::StatusMember,
    .ErrorMember = "response",
    .Make = &MakeOrbistoProvider<TOrbistoProviderIP2Location>,
};

}  // namespace orbisto
