// Orbisto's HTTP layer: one synchronous exchange over libcurl.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <orbisto/types.h>
#include "lookup/platform/name_value.h"

namespace orbisto {

// The exchange was not completed: name resolution, connection, TLS, time-out, a broken or
// oversized answer, a refused redirect, a cancel. Cause() says which, without reading the text.
class ENetHTTPClientException : public std::runtime_error {
 public:
  explicit ENetHTTPClientException(const std::string& pMessage,
                                   TOrbistoTransportCause pCause = TOrbistoTransportCause::Other)
      : std::runtime_error(pMessage), FCause(pCause) {}

  TOrbistoTransportCause Cause() const noexcept { return FCause; }

 private:
  TOrbistoTransportCause FCause;
};

using TNetHeaders = std::vector<TNameValuePair>;

class IHTTPResponse {
 public:
  virtual ~IHTTPResponse() = default;
  virtual std::int32_t StatusCode() const = 0;
  // The reason phrase of the final status line ("Not Found"); empty where the protocol has none.
  virtual std::string StatusText() const = 0;
  // The protocol of the final status line, such as "HTTP/1.1".
  virtual std::string Version() const = 0;
  // The first value of a response header (name compared without letter case); empty if absent.
  virtual std::string HeaderValue(const std::string& pName) const = 0;
  // The body as UTF-8, decoded from the charset that Content-Type names (UTF-8 when none).
  // Content encodings are already undone. Bytes that are not valid in the charset stay as
  // they came for UTF-8, so a JSON parse rejects them. Decoded once and kept with the
  // response: bind it by reference to avoid a copy.
  virtual const std::string& ContentAsString() const = 0;
  // The body exactly as it arrived after content decoding.
  virtual const std::string& ContentAsBytes() const = 0;
};

// Answers larger than this, raw or once decoded to UTF-8, are refused as a transport failure.
inline constexpr std::size_t kMaxResponseBytes = 16u * 1024u * 1024u;

// The limit on the answers of this thread's exchanges: kMaxResponseBytes, or less inside a
// TAnswerLimitScope (a batch's workers, whose answers in flight share one memory budget).
std::size_t AnswerLimit() noexcept;
// "16 MiB", "512 KiB": a limit as messages name it.
std::string AnswerLimitText(std::size_t pBytes);

class TAnswerLimitScope {
 public:
  explicit TAnswerLimitScope(std::size_t pBytes) noexcept;
  ~TAnswerLimitScope();
  TAnswerLimitScope(const TAnswerLimitScope&) = delete;
  TAnswerLimitScope& operator=(const TAnswerLimitScope&) = delete;

 private:
  std::size_t FPrevious;
};

// The open connections (and their TLS sessions) that exchanges leave for the next one to the
// same host. Each thread has its own, used by every client that runs on it unless the client
// is given another; a cache is used by one thread at a time, so an engine that runs clients
// on worker threads may own one per worker. It keeps up to kMaxConnections idle connections,
// enough for every service to keep one, and closes the oldest past that.
class TNetConnectionCache {
 public:
  static constexpr long kMaxConnections = 32;

  TNetConnectionCache();
  ~TNetConnectionCache();
  TNetConnectionCache(const TNetConnectionCache&) = delete;
  TNetConnectionCache& operator=(const TNetConnectionCache&) = delete;

  // The calling thread's cache, made on first use and closed when the thread ends.
  static TNetConnectionCache& ForThisThread();

 private:
  friend class TNetHTTPClient;
  friend void* ThreadMulti();  // libcurl's CURLM is void
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Carries the fixed headers and performs exchanges, one at a time; connections stay in the
// connection cache for reuse.
class TNetHTTPClient {
 public:
  TNetHTTPClient();
  ~TNetHTTPClient();
  TNetHTTPClient(const TNetHTTPClient&) = delete;
  TNetHTTPClient& operator=(const TNetHTTPClient&) = delete;

  std::string Accept;         // empty: no Accept header
  std::string AcceptCharset;  // empty: no Accept-Charset header
  std::string UserAgent;      // empty: no User-Agent header
  std::string ContentType;    // empty: no Content-Type header
  bool HandleRedirects = true;
  int MaxRedirects = 5;

  // Downloads larger than kMaxResponseBytes: the body of a 200 answer goes here as it arrives
  // instead of into the response, whose body then stays empty; other answers (redirects,
  // errors) keep theirs. pContentLength is the announced size, -1 when none. Returning false
  // (or raising) stops the exchange as a transport failure.
  std::function<bool(std::string_view pChunk, std::int64_t pContentLength)> BodySink;
  std::uint64_t MaxSinkBytes = 0;  // 0: no cap but the sink's own
  // With a sink: a transfer slower than LowSpeedBytes a second for LowSpeedSeconds fails, so
  // a server that drips cannot hold a download forever (0: no such check).
  long LowSpeedBytes = 0;
  long LowSpeedSeconds = 0;

  // Where exchanges find and leave connections; nullptr (the default) is the cache of the
  // thread that runs the exchange. The cache must outlive its use here.
  void SetConnectionCache(TNetConnectionCache* pCache) noexcept { FCache = pCache; }

  // One exchange. pConnectionTimeout limits connecting (name resolution included),
  // pResponseTimeout each wait for more of the answer once connected, and pDeadline the whole
  // exchange, every redirect hop included (milliseconds; 0 means no limit). It also ends
  // soon after the cancel token bound to this thread (TOrbistoCancelScope) is cancelled.
  // pBody, when not null, is the body.
  // pHeaders go out after the fixed headers, in order; a name present in both goes out twice.
  // Redirects, when handled, are followed up to MaxRedirects; pHeaders are not sent to a
  // host, port or scheme other than the one redirected from, and https never leads to http.
  // Raises ENetHTTPClientException when the exchange is not completed and
  // std::invalid_argument, before anything is sent, for a negative time-out, a header
  // name or value holding CR, LF or NUL, or a URL that is not http or https; and
  // std::logic_error, at once, while the client is executing on another thread.
  std::shared_ptr<IHTTPResponse> Execute(const std::string& pMethod, const std::string& pURL,
                                         const TNetHeaders& pHeaders, const std::string* pBody,
                                         std::int32_t pConnectionTimeout,
                                         std::int32_t pResponseTimeout, std::int32_t pDeadline = 0);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  TNetConnectionCache* FCache = nullptr;
  std::atomic<bool> FExecuting{false};
};

// The running fiber's own client, made on first use, so that the fibers of one event loop
// never share an easy handle; nullptr outside a fiber.
TNetHTTPClient* FiberHTTPClient();

class TNetEventLoop;

// An event loop whose fibers' exchanges share this thread's connection cache
// (lookup/platform/event_loop.h).
std::unique_ptr<TNetEventLoop> MakeThreadEventLoop();

// What to send: URL, method, time-outs and body; sent through the client it is linked to.
class TNetHTTPRequest {
 public:
  TNetHTTPRequest() = default;

  void SetClient(TNetHTTPClient* pClient) noexcept { FClient = pClient; }
  TNetHTTPClient* Client() const noexcept { return FClient; }

  std::string URL;
  std::string MethodString = "GET";
  std::int32_t ConnectionTimeout = 60000;
  std::int32_t ResponseTimeout = 60000;
  // The whole exchange, every redirect hop included (milliseconds; 0 means no limit).
  std::int32_t Deadline = 0;

  void SetSourceStream(std::string pBody) {
    FBody = std::move(pBody);
    FHasBody = true;
  }
  void ClearSourceStream() noexcept {
    FBody.clear();
    FHasBody = false;
  }

  // Raises std::logic_error when no client is linked; otherwise as TNetHTTPClient::Execute.
  std::shared_ptr<IHTTPResponse> Execute(const TNetHeaders& pHeaders = {});

 private:
  TNetHTTPClient* FClient = nullptr;
  std::string FBody;
  bool FHasBody = false;
};

}  // namespace orbisto
