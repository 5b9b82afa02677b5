// IPData: the address as the only path segment, the key in the "api-key" query parameter.
#pragma once

#include "lookup/core/framework/provider.h"

namespace orbisto {

class TOrbistoProviderIPData : public TOrbistoProviderCustom {
 public:
  using TOrbistoProviderCustom::TOrbistoProviderCustom;
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIPData : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIPData : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

inline constexpr TOrbistoService kServiceIPData{
    .Kind = TOrbistoProviderKind::IPData,
    .Name = "IPData",
    .ID = "#IPDATA",
    .Caption = "IPData",
    .DefaultURL = "https://api.ipdata.co",
    .URLSetting = "ORBISTO_IPDATA_URL",
    .KeySetting = "ORBISTO_IPDATA_KEY",
    .KeyPlacement = TOrbistoKeyPlacement::Query,
    .KeyName = "api-key",
    .ChecksJSON = true,
    .Make = &MakeOrbistoProvider<TOrbistoProviderIPData>,
};

}  // namespace orbisto
