// IPDig: keyless; a 200 answer that is not JSON gives a record without location data.
#pragma once

#include "lookup/core/framework/provider.h"

namespace orbisto {

class TOrbistoProviderIPDig : public TOrbistoProviderCustom {
 public:
  using TOrbistoProviderCustom::TOrbistoProviderCustom;
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
};

class TOrbistoRequestIPDig : public TOrbistoRequestCustom {
 public:
  using TOrbistoRequestCustom::TOrbistoRequestCustom;

 protected:
  void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) override;
  std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) override;
};

class TOrbistoResponseIPDig : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;

 protected:
  void Parse() override;
};

// The service may answer 200 with plain text; that gives an empty record, not an error.
inline constexpr TOrbistoService kServiceIPDig{
    .Kind = TOrbistoProviderKind::IPDig,
    .Name = "IPDig",
    .ID = "#IPDIG",
    .Caption = "IPDig",
    .DefaultURL = "https://ipdig.io",
    .URLSetting = "ORBISTO_IPDIG_URL",
    .ChecksJSON = false,
    .Make = &MakeOrbistoProvider<TOrbistoProviderIPDig>,
};

}  // namespace orbisto
