// Whole lookups without a network: each service's own provider and request, with only the
// exchange replaced by a canned answer, so URL building, the pipeline's checks, the service's
// answer check, its mapping and the error wrapping all run as they do for real. The services
// and their facts come from the service table's rows.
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
#include "lookup/core/framework/provider.h"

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

// While it lives, every exchange on this thread is recorded into pExchange and answered with
// its Answer instead of being sent.
class TCannedExchange final : public TOrbistoExchangeStandIn {
 public:
  explicit TCannedExchange(TExchange& pExchange) : FExchange(pExchange) {}

  std::shared_ptr<IHTTPResponse> Exchange(const TNetHTTPRequest& pRequest,
                                          const TNetHeaders& pHeaders) override {
    FExchange.Method = pRequest.MethodString;
    FExchange.URL = pRequest.URL;
    FExchange.Headers = pHeaders;
    ++FExchange.Sends;
    return FExchange.Answer;
  }

 private:
  TExchange& FExchange;
};

// pRequest executed with pExchange standing in for the network.
inline std::shared_ptr<IOrbistoResponse> ExecuteOffline(IOrbistoRequest& pRequest,
                                                        TExchange& pExchange) {
  const TCannedExchange standIn(pExchange);
  return pRequest.Execute();
}

// Every row of the service table that goes to the network.
inline const std::vector<const TOrbistoService*>& Providers() {
  static const std::vector<const TOrbistoService*> kProviders = [] {
    std::vector<const TOrbistoService*> rows;
    for (const TOrbistoService& service : OrbistoServices()) {
      if (!service.Offline) {
        rows.push_back(&service);
      }
    }
    return rows;
  }();
  return kProviders;
}

// A provider of the row's service for pIP. Its base URL is a loopback port, so that even a
// broken stand-in would send nothing beyond this machine.
inline std::shared_ptr<IOrbistoProvider> NewProvider(const TOrbistoService& pService,
                                                     const std::string& pIP) {
  ::setenv(std::string(pService.URLSetting).c_str(), "http://127.0.0.1:9/base", 1);
  return TOrbisto::New()->SetIP(pIP)->SelectProvider(pService.Kind);
}

}  // namespace orbisto::fuzz
