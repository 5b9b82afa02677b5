// What each request is answered with: routes, the token, the per-client rate, the client's
// address behind a trusted proxy. Knows nothing of sockets, so tests call it directly.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <orbisto/masking.h>
#include <orbisto/record.h>

#include "cli/serve.h"
#include "cli/serve_metrics.h"

namespace orbisto::cli {

class TServeLookup;

// A body written as it comes: Next hands over the next piece, on any thread, once ready.
class TServeStream {
 public:
  virtual ~TServeStream() = default;
  // pReady(piece, last) exactly once per call; Next is called again only after pReady ran.
  virtual void Next(std::function<void(std::string pPiece, bool pLast)> pReady) = 0;
};

struct TServeRequest {
  std::string Method;
  std::string Target;
  std::string Authorization;
  std::string Accept;
  std::string Client;  // the client's address, as ClientAddress found it
  std::string Body;
};

struct TServeReply {
  unsigned Status = 200;
  std::string ContentType = "application/json";
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::shared_ptr<TServeStream> Stream;  // set: the body is this, written in chunks
  TServeRoute Route = TServeRoute::Other;
};

// {"error":{"kind":…,"message":…}} with its status.
TServeReply ServeFailure(unsigned pStatus, std::string_view pKind, std::string_view pMessage);

// An address block ("10.0.0.0/8", "::1", "2001:db8::/32").
struct TServeNetwork {
  bool IPv6 = false;
  std::array<unsigned char, 16> Bytes{};
  unsigned Prefix = 0;
  // Raises std::invalid_argument for a text that is no block.
  static TServeNetwork Parse(std::string_view pText);
  bool Holds(std::string_view pAddress) const noexcept;
};

// The client of a request from pPeer: pPeer itself unless it lies in pTrusted, else the
// nearest address of Forwarded (or else X-Forwarded-For) not in pTrusted, read from the right.
std::string ClientAddress(std::string_view pPeer, std::string_view pForwarded,
                          std::string_view pForwardedFor,
                          const std::vector<TServeNetwork>& pTrusted);

// Whether pGiven equals pSecret, in a time that depends on pGiven's length only.
bool SameSecret(std::string_view pGiven, std::string_view pSecret) noexcept;

// Requests a second per client address: a token bucket each, forgotten once full again.
class TServeRateLimit {
 public:
  TServeRateLimit(double pRate, double pBurst);
  // False: the client is over its rate; pWait says when one more would pass.
  bool Admit(const std::string& pClient, std::chrono::steady_clock::time_point pNow,
             std::chrono::milliseconds& pWait);

 private:
  struct TBucket {
    double Tokens = 0;
    std::chrono::steady_clock::time_point Filled{};
  };
  struct TShard {
    std::mutex Lock;
    std::unordered_map<std::string, TBucket> Buckets;
  };
  double FRate;
  double FBurst;
  std::array<TShard, 16> FShards;
};

class TServeRouter {
 public:
  TServeRouter(TServeLookup& pLookup, TServeMetrics& pMetrics, const TServeOptions& pOptions);

  // A request Screen let through. pDone runs exactly once, on this thread or (a web chain's
  // answer) on another.
  void Handle(TServeRequest&& pRequest, std::function<void(TServeReply&&)> pDone);
  // What a request is refused with before its body is read (unknown route, method, token,
  // rate); nothing when it may go on.
  std::optional<TServeReply> Screen(const TServeRequest& pRequest);
  // The route a target names, for counting.
  static TServeRoute RouteOf(std::string_view pTarget) noexcept;

  void SetDraining() noexcept { FDraining = true; }
  // Hides the services' keys and the token in text that leaves the service.
  const TOrbistoKeyMask& Mask() const noexcept { return FMask; }

 private:
  void LookUpOne(const std::string& pText, const std::string& pQuery, TServeRoute pRoute,
                 const std::string& pField, std::function<void(TServeReply&&)> pDone);
  void Batch(TServeRequest&& pRequest, const std::string& pQuery,
             const std::function<void(TServeReply&&)>& pDone);
  TServeReply Health();
  TServeReply Metrics();

  TServeLookup& FLookup;
  TServeMetrics& FMetrics;
  const TServeOptions& FOptions;
  TOrbistoKeyMask FMask;
  std::unique_ptr<TServeRateLimit> FRateLimit;
  std::atomic<bool> FDraining{false};
};

// A record's JSON, or the subset of its fields asked for ("ip,city"), masked as record text.
std::string ServeRecordJSON(const IOrbistoResponse& pRecord,
                            const std::vector<TOrbistoField>& pFields,
                            const TOrbistoKeyMask& pMask);

}  // namespace orbisto::cli
