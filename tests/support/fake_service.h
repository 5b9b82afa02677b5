// Loopback services for tests: a scripted HTTP service that records every request, and a raw
// TCP service whose handler writes whatever bytes a fault needs.
//
//   FakeService svc;                                   // answers 200 "{}" by default
//   svc.Answer({.status = 404, .body = R"({"error":"x"})"});
//   ... send to svc.BaseURL() + "/json/8.8.8.8?token=k" ...
//   EXPECT_EQ(svc.LastRequest().query, "token=k");
//
//   RawService raw([](RawConnection& c) {
//     c.ReadRequest();
//     c.Write(RawAnswer("HTTP/1.1 503 Busy Now", {}, "{}"));
//   });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace orbisto {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// One scripted answer: {.status = 404, .body = R"({"error":"x"})"} (test executables build
// with -Wno-missing-field-initializers for this), or chained, which any target may use:
// FakeAnswer::JSON(R"({"error":"x"})", 404).Reason("Gone Away"). The fake never compresses
// on its own: a test that wants an encoded body sets Content-Encoding and gives the bytes.
struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";  // empty: no Content-Type header
  FakeHeaders headers;                           // sent in this order (HTTPS: in name order)
  std::string reason;                            // empty: the usual phrase for status
  std::chrono::milliseconds delay{0};            // before answering (or closing)
  bool close = false;                            // close the connection without writing anything

  static FakeAnswer JSON(std::string pBody, int pStatus = 200) {
    return FakeAnswer().Status(pStatus).Body(std::move(pBody));
  }
  // The first value of a scripted header (name without letter case); empty when absent.
  std::string Header(std::string_view pName) const;

  static FakeAnswer Redirect(int pStatus, std::string pLocation) {
    return FakeAnswer().Status(pStatus).Header("Location", std::move(pLocation));
  }

  FakeAnswer& Status(int pStatus) { return Set(status, pStatus); }
  FakeAnswer& Body(std::string pBody) { return Set(body, std::move(pBody)); }
  FakeAnswer& ContentType(std::string pType) { return Set(contentType, std::move(pType)); }
  FakeAnswer& Header(std::string pName, std::string pValue) {
    headers.emplace_back(std::move(pName), std::move(pValue));
    return *this;
  }
  FakeAnswer& Reason(std::string pReason) { return Set(reason, std::move(pReason)); }
  FakeAnswer& Delay(std::chrono::milliseconds pDelay) { return Set(delay, pDelay); }
  FakeAnswer& Close() { return Set(close, true); }

 private:
  template <typename T, typename V>
  FakeAnswer& Set(T& pField, V&& pValue) {
    pField = std::forward<V>(pValue);
    return *this;
  }
};

struct RecordedRequest {
  std::string method;
  std::string target;   // exactly as on the request line
  std::string path;     // target up to "?", undecoded
  std::string query;    // target after "?", undecoded, in order; empty when none
  std::string version;  // "HTTP/1.1"
  FakeHeaders headers;  // in the order and letter case received
  std::string body;     // after any chunked transfer coding
  int clientPort = 0;   // the client's side of the connection, to tell connections apart

  // The first value of a header (name without letter case); empty when absent.
  std::string Header(std::string_view pName) const;
  std::size_t HeaderCount(std::string_view pName) const;
  bool HasHeader(std::string_view pName) const { return HeaderCount(pName) > 0; }
};

enum class FakeScheme { HTTP, HTTPS };

class RawConnection;
class RawService;

// A scripted service on 127.0.0.1 with an ephemeral port, listening once constructed.
// Which answer a request gets: the next queued one, else the handler, else the one for its
// path, else the default (at first 200 with the body "{}").
//
// The HTTP form reads and writes raw bytes itself, so it records the head as sent. The HTTPS
// form presents a certificate for 127.0.0.1 issued by CAFile(); it runs cpp-httplib's own TLS
// loop, so it records headers in name order rather than as sent, cannot send a chosen reason
// phrase or close without an answer, and compresses answers for a client that accepts it.
class FakeService {
 public:
  explicit FakeService(FakeScheme pScheme = FakeScheme::HTTP);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int Port() const noexcept { return FPort; }
  std::string BaseURL() const;  // "http://127.0.0.1:<port>" or "https://..."

  // A PEM file holding the certificate that the HTTPS form presents (for ORBISTO_CA_FILE).
  static std::string CAFile();

  void Answer(FakeAnswer pAnswer);                         // the default
  void AnswerPath(std::string pPath, FakeAnswer pAnswer);  // exact path, as on the wire
  void Enqueue(FakeAnswer pAnswer);                        // used once, in order
  void AnswerWith(std::function<FakeAnswer(const RecordedRequest&)> pHandler);

  std::vector<RecordedRequest> Requests() const;
  // The latest request; records a test failure and returns an empty one when there is none.
  RecordedRequest LastRequest() const;
  std::size_t RequestCount() const;
  bool WaitForRequests(std::size_t pCount,
                       std::chrono::milliseconds pTimeout = std::chrono::seconds(5)) const;
  void ClearRequests();

 private:
  class TEngine;
  struct TScript;

  FakeAnswer Record(RecordedRequest pRequest);
  bool SleepUnlessStopping(std::chrono::milliseconds pDelay);
  void Serve(RawConnection& pConnection);  // one kept connection of the HTTP form

  std::unique_ptr<RawService> FRaw;          // the HTTP form
  std::unique_ptr<httplib::Server> FServer;  // the HTTPS form
  std::thread FThread;
  FakeScheme FScheme;
  int FPort = 0;

  mutable std::mutex FMutex;
  mutable std::condition_variable FChanged;
  bool FStopping = false;
  std::vector<RecordedRequest> FRequests;
  std::unique_ptr<TScript> FScript;
};

// The full bytes of an HTTP/1.1 answer: status line, headers, Content-Length, body.
std::string RawAnswer(std::string_view pStatusLine, const FakeHeaders& pHeaders,
                      std::string_view pBody);

// One accepted connection of a RawService; the service closes it when the handler returns.
class RawConnection {
 public:
  RawConnection(int pFd, const bool& pStopping, std::mutex& pMutex,
                std::condition_variable& pChanged);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int Fd() const noexcept { return FFd; }
  // One request: its head up to the blank line and a Content-Length body. Empty when the
  // peer closed first or the service is stopping.
  std::string ReadRequest();
  // What the peer has sent so far, after waiting for it; empty once the peer closed or the
  // service is stopping.
  std::string ReadSome();
  // All of pBytes; false once the peer is gone or the service is stopping.
  bool Write(std::string_view pBytes);
  // Closes with a TCP reset (RST) instead of an orderly close.
  void Reset();
  // Waits until the service stops, answering nothing; false if the service stopped first.
  bool Sleep(std::chrono::milliseconds pDelay);
  void Stall() { Sleep(std::chrono::hours(24)); }
  bool Stopping() const;

 private:
  bool WaitFor(short pEvents);
  int FFd;
  const bool& FStopping;
  std::mutex& FMutex;
  std::condition_variable& FChanged;
};

// A TCP service on 127.0.0.1 that runs pHandler on its own thread for each connection.
class RawService {
 public:
  using THandler = std::function<void(RawConnection&)>;
  explicit RawService(THandler pHandler);
  ~RawService();
  RawService(const RawService&) = delete;
  RawService& operator=(const RawService&) = delete;

  int Port() const noexcept { return FPort; }
  std::string BaseURL() const;  // "http://127.0.0.1:<port>"
  std::size_t Connections() const;

 private:
  void AcceptLoop();

  THandler FHandler;
  int FListenFd = -1;
  int FPort = 0;
  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  bool FStopping = false;
  std::size_t FConnections = 0;
  std::vector<std::thread> FWorkers;
  std::thread FAcceptor;
};

}  // namespace orbisto
