// Whole lookups without a network: each provider's own request class, with only the exchange
// replaced by a canned answer, so URL building, the pipeline's checks, the provider's answer
// check, its mapping and the error wrapping all run as they do for real.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <orbisto/orbisto.h>
#include <orbisto/services.h>
#include "lookup/core.h"
#include "lookup/providers/geolocationapi.h"
#include "lookup/providers/geolocationio.h"
#include "lookup/providers/ip2location.h"
#include "lookup/providers/ipapi.h"
#include "lookup/providers/ipdata.h"
#include "lookup/providers/ipdig.h"
#include "lookup/providers/ipify.h"
#include "lookup/providers/ipinfo.h"
#include "lookup/providers/iplabstack.h"
#include "lookup/providers/ipstack.h"
#include "lookup/providers/iptwist.h"
#include "lookup/providers/ipwhois.h"

namespace orbisto::fuzz {

// A fuzz property that does not hold: report it the way a sanitizer would, and stop.
#define ORBISTO_FUZZ_CHECK(pCondition)                                                    \
  do {                                                                                    \
    if (!(pCondition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #pCondition); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (false)

class TCannedAnswer final : public IHTTPResponse {
 public:
  TCannedAnswer(std::int32_t pStatus, std::string pReason, std::string pBody)
      : FStatus(pStatus), FReason(std::move(pReason)), FBody(std::move(pBody)) {}

  std::int32_t StatusCode() const override { return FStatus; }
  std::string StatusText() const override { return FReason; }
  std::string Version() const override { return "HTTP/1.1"; }
  std::string HeaderValue(const std::string& pName) const override {
    return pName == "Content-Type" ? "application/json" : std::string();
  }
  const std::string& ContentAsString() const override { return FBody; }
  const std::string& ContentAsBytes() const override { return FBody; }

 private:
  std::int32_t FStatus;
  std::string FReason;
  std::string FBody;
};

// What the request would have sent, and the answer it gets instead.
struct TExchange {
  std::shared_ptr<IHTTPResponse> Answer;
  std::string Method;
  std::string URL;
  TNetHeaders Headers;
  int Sends = 0;
};

template <class TRequest>
class TOfflineRequest final : public TRequest {
 public:
  TOfflineRequest(const std::shared_ptr<IOrbistoProvider>& pParent, const std::string& pIP,
                  TExchange& pExchange)
      : TRequest(pParent, pIP), FExchange(pExchange) {}

 protected:
  std::shared_ptr<IHTTPResponse> Send() override {
    FExchange.Method = this->FHttpRequest->MethodString;
    FExchange.URL = this->FHttpRequest->URL;
    FExchange.Headers = this->FRequestHeaders;
    ++FExchange.Sends;
    return FExchange.Answer;
  }

 private:
  TExchange& FExchange;
};

using TRequestMaker = std::shared_ptr<IOrbistoRequest> (*)(const std::shared_ptr<IOrbistoProvider>&,
                                                           const std::string&, TExchange&);

template <class TRequest>
std::shared_ptr<IOrbistoRequest> MakeOffline(const std::shared_ptr<IOrbistoProvider>& pProvider,
                                             const std::string& pIP, TExchange& pExchange) {
  return std::make_shared<TOfflineRequest<TRequest>>(pProvider, pIP, pExchange);
}

// What the service table does not hold: each service's own request class, and the member of
// a 200 answer that carries its own error text, if it has one.
struct TServiceFacts {
  TOrbistoProviderKind Kind;
  TRequestMaker Make;
  const char* ErrorMember;
  bool SuccessFlag;  // the error only counts when "success" reads as false
};

inline const TServiceFacts* FindFacts(TOrbistoProviderKind pKind) {
  using enum TOrbistoProviderKind;
  static const TServiceFacts kFacts[] = {
      {IPInfo, &MakeOffline<TOrbistoRequestIPInfo>, nullptr, false},
      {GeolocationIO, &MakeOffline<TOrbistoRequestGeolocationIO>, nullptr, false},
      {IP2Location, &MakeOffline<TOrbistoRequestIP2Location>, "response", false},
      {IPApi, &MakeOffline<TOrbistoRequestIPAPI>, "error", true},
      {IPStack, &MakeOffline<TOrbistoRequestIPStack>, "error", true},
      {IPIfy, &MakeOffline<TOrbistoRequestIPIfy>, nullptr, false},
      {GeolocationAPI, &MakeOffline<TOrbistoRequestGeolocationAPI>, nullptr, false},
      {IPData, &MakeOffline<TOrbistoRequestIPData>, nullptr, false},
      {IPWhois, &MakeOffline<TOrbistoRequestIPWhois>, "message", true},
      {IPDig, &MakeOffline<TOrbistoRequestIPDig>, nullptr, false},
      {IPTwist, &MakeOffline<TOrbistoRequestIPTwist>, nullptr, false},
      {IPLabstack, &MakeOffline<TOrbistoRequestIPLabstack>, nullptr, false},
  };
  for (const TServiceFacts& facts : kFacts) {
    if (facts.Kind == pKind) {
      return &facts;
    }
  }
  return nullptr;
}

struct TProviderCase {
  TOrbistoProviderKind Kind;
  const char* ID;  // "#" and the name of its settings
  TRequestMaker Make;
  const char* ErrorMember;
  bool SuccessFlag;
  bool ChecksJSON;
};

// Every service of the table that goes to the network.
inline const std::vector<TProviderCase>& Providers() {
  static const std::vector<TProviderCase> kProviders = [] {
    static std::vector<std::string> sIDs;  // the rows' IDs as C strings, for the cases
    sIDs.reserve(OrbistoServices().size());
    std::vector<TProviderCase> cases;
    for (const TOrbistoService& service : OrbistoServices()) {
      if (service.Offline) {
        continue;
      }
      const TServiceFacts* facts = FindFacts(service.Kind);
      // A new network service needs its request class above.
      ORBISTO_FUZZ_CHECK(facts != nullptr);
      sIDs.emplace_back(service.ID);
      cases.push_back({service.Kind, sIDs.back().c_str(), facts->Make, facts->ErrorMember,
                       facts->SuccessFlag, service.ChecksJSON});
    }
    return cases;
  }();
  return kProviders;
}

// A provider of the case's kind. Its base URL is a loopback port, so that even a broken seam
// would send nothing beyond this machine.
inline std::shared_ptr<IOrbistoProvider> NewProvider(const TProviderCase& pCase) {
  const std::string setting = "ORBISTO_" + std::string(pCase.ID + 1) + "_URL";
  ::setenv(setting.c_str(), "http://127.0.0.1:9/base", 1);
  return TOrbisto::New()->SelectProvider(pCase.Kind);
}

}  // namespace orbisto::fuzz
