// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include "cli/serve_http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cli/serve_metrics.h"
#include "cli/serve_routes.h"

namespace orbisto::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---- access log ----

TServeAccessLog::TServeAccessLog(std::string pWhere) : FWhere(std::move(pWhere)) {
  if (FWhere.empty() || FWhere == "off") {
    return;
  }
  // Standard error is borrowed: FOwned is set only for a file opened here, so the destructor does
  // not close this descriptor and Reopen does not replace it.
  if (FWhere == "stderr" || FWhere == "-") {
    FFd = STDERR_FILENO;
    return;
  }
  FFd = Open();
  FOwned = true;
}

TServeAccessLog::~TServeAccessLog() {
  if (FOwned && FFd >= 0) {
    ::close(FFd);
  }
}

// Returns a descriptor open for appending or throws, never a negative number. O_APPEND puts each
// write at the file's current end, and O_NOFOLLOW refuses a path whose last part is a symbolic
// link.
int TServeAccessLog::Open() const {
  const int fd =
      ::open(FWhere.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    throw std::runtime_error("--access-log: cannot open " + FWhere + " (" + std::strerror(errno) +
                             ")");
  }
  // Starts zeroed: if fstat fails, no file type matches and the path is refused below.
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const bool direct = S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode);
  // A regular file must belong to the effective user; a pipe, character device or socket may
  // belong to anyone.
  if ((!regular && !direct) || (regular && info.st_uid != ::geteuid())) {
    ::close(fd);
    throw std::runtime_error("--access-log: " + FWhere +
                             " is not a file of this user (nor a pipe or a device)");
  }
  return fd;
}

// Called from the worker threads. The loop finishes a partial write, and a signal's interruption
// is tried again.
void TServeAccessLog::Write(const std::string& pLine) const noexcept {
  std::size_t done = 0;
  while (FFd >= 0 && done < pLine.size()) {
    const ssize_t wrote = ::write(FFd, pLine.data() + done, pLine.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return;  // a full disk costs log lines, never answers
    }
    done += static_cast<std::size_t>(wrote);
  }
}

void TServeAccessLog::Reopen() {
  if (!FOwned) {
    return;
  }
  // Opened by name again, so after a rotation this is the new file. If it throws, FFd is untouched
  // and logging goes on in the old one.
  const int fd = Open();
  // The new file takes the old one's number, so no thread writing now sees a closed descriptor.
  ::dup3(fd, FFd, O_CLOEXEC);
  ::close(fd);
}

namespace {

// Bytes of a request text for a log line: printable ASCII, the rest as \xHH.
void AppendLoggable(std::string& pLine, std::string_view pText) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : pText) {
    const auto byte = static_cast<unsigned char>(c);
    // Quotes and backslashes are escaped too, so a request cannot end its quoted field early or
    // imitate an escape. A line feed, byte 0x0a, becomes \x0a and stays on the one log line.
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      pLine += "\\x";
      pLine += kHex[byte >> 4];
      pLine += kHex[byte & 15];
    } else {
      pLine += c;
    }
  }
}

// "[04/Jan/2027:17:20:00 +0000]", worked out once a second per thread.
const std::string& LogTime() {
  // Thread-local, so workers need no lock. The returned reference holds until this thread's next
  // call in another second.
  thread_local std::time_t second = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char buffer[40];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "[%d/%b/%Y:%H:%M:%S +0000]", &parts);
    text.assign(buffer, n);
  }
  return text;
}

// ---- listening addresses ----

tcp::endpoint ParseEndpoint(const std::string& pText) {
  std::string host;
  std::string port;
  // In "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from index 1
  // and the port starts at index 6. The brackets keep the address's own colons apart from the one
  // before the port.
  if (!pText.empty() && pText.front() == '[') {
    const std::size_t close = pText.find(']');
    if (close == std::string::npos || close + 1 >= pText.size() || pText[close + 1] != ':') {
      throw std::invalid_argument("--listen: \"" + pText + "\" is not [address]:port");
    }
    host = pText.substr(1, close - 1);
    port = pText.substr(close + 2);
  } else {
    // The last colon divides host from port, so ":8080" gives an empty host, taken below as every
    // address.
    const std::size_t colon = pText.rfind(':');
    if (colon == std::string::npos) {
      throw std::invalid_argument("--listen: \"" + pText + "\" is not address:port");
    }
    host = pText.substr(0, colon);
    port = pText.substr(colon + 1);
  }
  unsigned number = 0;
  // The whole text must be digits: from_chars stops at the "x" of "80x", and the end check refuses
  // it. Port 0 passes and lets the system choose.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc() || end != port.data() + port.size() || port.empty() || number > 65535) {
    throw std::invalid_argument("--listen: \"" + pText + "\" has no port from 0 to 65535");
  }
  boost::system::error_code failed;
  // An empty host or "*" becomes the IPv6 wildcard, which Bind opens to IPv4 as well.
  const asio::ip::address address = host.empty() || host == "*"
                                        ? asio::ip::address(asio::ip::address_v6::any())
                                        : asio::ip::make_address(host, failed);
  if (failed) {
    throw std::invalid_argument("--listen: \"" + host + "\" is not an IP address");
  }
  return {address, static_cast<unsigned short>(number)};
}

std::string EndpointText(const tcp::endpoint& pEndpoint) {
  const asio::ip::address address = pEndpoint.address();
  return address.is_v6() ? "[" + address.to_string() + "]:" + std::to_string(pEndpoint.port())
                         : address.to_string() + ":" + std::to_string(pEndpoint.port());
}

std::string PeerText(const tcp::endpoint& pEndpoint) {
  asio::ip::address address = pEndpoint.address();
  // A listener serving both families sees IPv4 clients as ::ffff: addresses. Unwrapped, a client
  // has one text form whichever listener it came through, in the log and when matched against the
  // trusted blocks.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// Copies nothing: the view is good only while the request's fields are.
std::string_view View(beast::string_view pText) {
  return {pText.data(), pText.size()};
}

struct TWorker;

}  // namespace

// ---- the server ----

struct TServeServer::TImpl {
  TImpl(const TServeOptions& pOptions, TServeRouter& pRouter, TServeMetrics& pMetrics,
        const TServeAccessLog& pLog)
      : Options(pOptions), Router(pRouter), Metrics(pMetrics), Log(pLog) {
    // Parsed once here rather than for each request.
    for (const std::string& block : pOptions.TrustProxy) {
      Trusted.push_back(TServeNetwork::Parse(block));
    }
  }

  void Accept(tcp::acceptor& pAcceptor);
  void Drain();

  // References to the caller's objects, which must outlive the server.
  const TServeOptions& Options;
  TServeRouter& Router;
  TServeMetrics& Metrics;
  const TServeAccessLog& Log;
  std::vector<TServeNetwork> Trusted;

  // Before the workers: their sessions count themselves out as they go.
  std::atomic<std::int64_t> Open{0};
  // Atomic because it is set on the main loop's thread and read by the workers when they answer.
  std::atomic<bool> Draining{false};
  // Runs accepting, signals and the shutdown watch, on the thread that calls Run.
  asio::io_context Main{1};
  // A list, since pending accepts hold references to its elements and those must not move.
  std::list<tcp::acceptor> Acceptors;
  std::optional<asio::steady_timer> RetryAccept;
  std::size_t NextWorker = 0;
  std::vector<std::unique_ptr<TWorker>> Workers;
};

namespace {

class TSession;

// One thread and its own event loop; its sessions live and die on it.
struct TWorker {
  asio::io_context Context{1};
  // Keeps the loop running while the worker has no session; without it run() could return for want
  // of work.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Work{
      asio::make_work_guard(Context)};
  // Weak, so the list does not keep sessions alive. Each lives by the shared pointer its pending
  // operation's handler holds, and is destroyed when the last handler lets go.
  std::list<std::weak_ptr<TSession>> Sessions;  // touched on this thread only
  std::array<char, 4096> Dropped{};             // what lingering connections still send
  std::optional<asio::steady_timer> Sweeper;    // cuts what has outlived its time-out
  std::thread Thread;
};

constexpr std::size_t kReadPiece = 4096;
// A refused request's unread rest is read and dropped for this long at most, so the client
// gets the answer rather than a reset.
constexpr std::chrono::milliseconds kLinger{1000};
constexpr std::size_t kLingerBytes = 256 * 1024;

// One client connection, serving its requests one after another: wait, read the header, screen,
// read the body, dispatch, answer, then wait again or close. Each step starts one asynchronous
// operation whose handler takes the next step, so everything but the arrival of a web answer
// happens on the worker's thread, without locks. Buffers given to an operation are members because
// they must outlast the call that started it.
class TSession : public std::enable_shared_from_this<TSession> {
 public:
  TSession(TServeServer::TImpl& pServer, TWorker& pWorker, tcp::socket pSocket)
      : FServer(pServer), FWorker(pWorker), FStream(std::move(pSocket)) {
    // A client may be gone already; the error is swallowed here and the first read will meet it.
    boost::system::error_code ignored;
    const tcp::endpoint peer = FStream.socket().remote_endpoint(ignored);
    FPeer = PeerText(peer);
  }
  ~TSession() {
    // Pairs with the increment in Accept. Run watches this count to learn when a drain is
    // complete.
    FServer.Open.fetch_sub(1, std::memory_order_relaxed);
    FServer.Metrics.SetConnections(FServer.Open.load(std::memory_order_relaxed));
  }
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // Apart from the constructor because shared_from_this works only once a shared pointer owns the
  // session.
  void Start(std::list<std::weak_ptr<TSession>>::iterator pPlace) {
    FPlace = pPlace;
    boost::system::error_code ignored;
    FStream.socket().set_option(tcp::no_delay(true), ignored);
    WaitForRequest();
  }

  // The server ends: an idle connection closes now, a busy one after its answer.
  void Drain() {
    FClosing = true;
    // Cancelling the idle read brings its handler back with an error, and that closes the session.
    // A busy one is left alone: Answer turns keep-alive off while draining.
    if (FIdle) {
      FStream.cancel();
    }
  }

 private:
  const TServeLimits& Limits() const { return FServer.Options.Limits; }

  // Waits for a request's first byte (the idle time-out), then reads its header (the header
  // time-out, however slowly the bytes come).
  void WaitForRequest() {
    if (FClosing) {
      return Close();
    }
    if (FBuffer.size() > 0) {  // a pipelined request is already here
      return ReadHeader();
    }
    FIdle = true;
    Expect(Limits().IdleTimeout);
    // Only the first bytes are awaited here, so a quiet connection gets the idle time-out and a
    // request that has begun gets the header's. What arrives stays in FBuffer for the parser.
    FStream.async_read_some(
        FBuffer.prepare(kReadPiece),
        [self = shared_from_this()](beast::error_code pError, std::size_t pBytes) {
          self->FIdle = false;
          if (pError) {
            return self->Close();
          }
          self->FBuffer.commit(pBytes);
          self->ReadHeader();
        });
  }

  void ReadHeader() {
    // A parser serves a single message, so each request gets a new one, with its limits set before
    // any byte is read.
    FParser.emplace();
    FParser->header_limit(static_cast<std::uint32_t>(Limits().HeaderBytes));
    FParser->body_limit(Limits().BodyBytes);
    Expect(Limits().HeaderTimeout);
    http::async_read_header(FStream, FBuffer, *FParser,
                            [self = shared_from_this()](beast::error_code pError, std::size_t) {
                              // Lifted before the next step, so the sweep does not cancel an
                              // operation started later under an old deadline.
                              self->Expect(std::chrono::milliseconds::max());
                              self->OnHeader(pError);
                            });
  }

  // Until when the operation under way may take: the worker's sweep cancels it after that
  // (the stream's own time-outs would cost a timer set and cancelled at every step, and
  // close the socket before the client hears why).
  void Expect(std::chrono::milliseconds pWithin) {
    // Lifting the deadline leaves FTimedOut as it was: the read handlers lift it first and
    // RefuseBroken asks for the flag afterwards.
    if (pWithin != std::chrono::milliseconds::max()) {
      FTimedOut = false;
    }
    FDeadlineAt = pWithin == std::chrono::milliseconds::max()
                      ? std::chrono::steady_clock::time_point::max()
                      : std::chrono::steady_clock::now() + pWithin;
  }

 public:
  // The sweep's call: the operation under way is cancelled once past its time.
  void Sweep(std::chrono::steady_clock::time_point pNow) {
    if (pNow >= FDeadlineAt) {
      // Cleared so that one expiry cancels once. The cancelled operation's handler sees
      // operation_aborted, and FTimedOut tells it that time ran out rather than that the server is
      // draining.
      FDeadlineAt = std::chrono::steady_clock::time_point::max();
      FTimedOut = true;
      boost::system::error_code ignored;
      FStream.socket().cancel(ignored);
    }
  }

 private:
  void OnHeader(beast::error_code pError) {
    FStarted = std::chrono::steady_clock::now();
    if (pError) {
      return RefuseBroken(pError);
    }
    auto& request = FParser->get();
    // Copied out of the parser, which Dispatch discards, because the method and target are still
    // needed for the answer and its log line.
    FMethod = std::string(request.method_string());
    FTarget = std::string(request.target());
    FVersion = request.version();
    // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
    if (FVersion != 10 && FVersion != 11) {
      return Refuse(ServeFailure(505, "http_version", "only HTTP/1.0 and HTTP/1.1 are spoken"));
    }
    if (FTarget.size() > Limits().TargetBytes) {
      // Cut before refusing, so an overlong target does not fill the log; 64 characters still show
      // what was asked.
      FTarget.resize(64);
      return Refuse(ServeFailure(
          414, "uri_too_long",
          "the request target is longer than " + std::to_string(Limits().TargetBytes) + " bytes"));
    }
    FRequest = TServeRequest{};
    FRequest.Method = FMethod;
    FRequest.Target = FTarget;
    FRequest.Authorization = std::string(request[http::field::authorization]);
    FRequest.Accept = std::string(request[http::field::accept]);
    // The forwarding headers are consulted only when trusted blocks are configured. Otherwise any
    // client could name an address of its choice, and the peer's own is used.
    FRequest.Client = FServer.Trusted.empty()
                          ? FPeer
                          : ClientAddress(FPeer, View(request["Forwarded"]),
                                          View(request["X-Forwarded-For"]), FServer.Trusted);
    FClient = FRequest.Client;
    // Screened before the body is read, so a refused client does not get its body stored first.
    if (std::optional<TServeReply> refused = FServer.Router.Screen(FRequest)) {
      return Refuse(std::move(*refused));
    }
    if (FParser->is_done()) {
      return Dispatch();
    }
    // Such a client holds its body back until told to go on, so the interim answer must be fully
    // written before the body is read.
    if (beast::iequals(request[http::field::expect], "100-continue")) {
      FContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Expect(Limits().WriteTimeout);
      asio::async_write(FStream, asio::buffer(FContinue),
                        [self = shared_from_this()](beast::error_code pFailed, std::size_t) {
                          if (pFailed) {
                            return self->Close();
                          }
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    Expect(Limits().BodyTimeout);
    http::async_read(FStream, FBuffer, *FParser,
                     [self = shared_from_this()](beast::error_code pError, std::size_t) {
                       self->Expect(std::chrono::milliseconds::max());
                       if (pError) {
                         return self->RefuseBroken(pError);
                       }
                       self->Dispatch();
                     });
  }

  // A request that could not be read whole: answered when there is something to say, closed.
  void RefuseBroken(beast::error_code pError) {
    // Comes before the check for operation_aborted, since a read cancelled by the sweep reports
    // that very error and would otherwise be closed without the 408.
    if (FTimedOut) {
      FTimedOut = false;
      if (FMethod.empty()) {
        FMethod = "-";
      }
      return Refuse(ServeFailure(408, "request_timeout", "the request did not arrive in time"));
    }
    // The client has gone or the read was cancelled for another reason, so there is nobody to
    // answer.
    if (pError == http::error::end_of_stream || pError == asio::error::operation_aborted ||
        pError == asio::error::connection_reset || pError == asio::error::eof) {
      return Close();
    }
    if (FMethod.empty()) {
      FMethod = "-";
    }
    if (pError == http::error::header_limit) {
      return Refuse(ServeFailure(431, "header_too_large",
                                 "the request's header is larger than " +
                                     std::to_string(Limits().HeaderBytes) + " bytes"));
    }
    if (pError == http::error::body_limit) {
      return Refuse(
          ServeFailure(413, "body_too_large",
                       "the body is larger than " + std::to_string(Limits().BodyBytes) + " bytes"));
    }
    return Refuse(ServeFailure(400, "bad_request", "malformed request: " + pError.message()));
  }

  // Answers, then closes: what is left of the request is not read as the next one.
  void Refuse(TServeReply pReply) {
    // Bytes of the refused request may still be arriving and would be taken for a new one. With
    // keep-alive off, Answered goes on to Linger and closes.
    FKeepAlive = false;
    if (pReply.Route == TServeRoute::Other) {
      pReply.Route = TServeRouter::RouteOf(FTarget);
    }
    if (FStarted == std::chrono::steady_clock::time_point{}) {
      FStarted = std::chrono::steady_clock::now();
    }
    Answer(std::move(pReply));
  }

  void Dispatch() {
    auto& request = FParser->get();
    // Both the keep-alive wish and the body are taken before the parser that holds them is reset.
    FKeepAlive = request.keep_alive() && !FClosing;
    FRequest.Body = std::move(request.body());
    FParser.reset();
    Expect(std::chrono::milliseconds::max());
    // An offline answer comes back before Handle returns; only one from another thread is
    // posted back here.
    FHandling = true;
    FServer.Router.Handle(std::move(FRequest), [self = shared_from_this()](TServeReply&& pReply) {
      // Both tests matter: another thread may answer while Handle is still running here, and only
      // the thread check tells that from a direct call. Such an answer is posted, because session
      // state belongs to the worker's thread.
      if (self->FHandling && self->FThread == std::this_thread::get_id()) {
        self->FReady = std::move(pReply);
        return;
      }
      asio::post(self->FStream.get_executor(),
                 [self, reply = std::move(pReply)]() mutable { self->Answer(std::move(reply)); });
    });
    FHandling = false;
    // The direct answer is sent only now, after Handle has returned, not from inside its callback.
    if (FReady) {
      TServeReply reply = std::move(*FReady);
      FReady.reset();
      Answer(std::move(reply));
    }
  }

  void Answer(TServeReply pReply) {
    // Checked at answer time, so a request taken in before the drain began also ends its
    // connection.
    if (FServer.Draining) {
      FKeepAlive = false;
    }
    FStatus = pReply.Status;
    FRoute = pReply.Route;
    if (pReply.Stream) {
      if (FVersion == 11) {
        return AnswerInPieces(std::move(pReply));
      }
      // HTTP/1.0 has no chunks: the pieces are gathered first.
      return Gather(std::move(pReply));
    }
    // Kept in a member, as async_write refers to the response until its handler runs.
    FResponse.emplace();
    auto& response = *FResponse;
    response.version(FVersion);
    response.result(pReply.Status);
    response.set(http::field::server, "orbisto");
    response.set(http::field::content_type, pReply.ContentType);
    for (const auto& [name, value] : pReply.Headers) {
      response.set(name, value);
    }
    response.keep_alive(FKeepAlive);
    FBytes = pReply.Body.size();
    // HEAD announces the length the body would have but sends none, so zero bytes are logged.
    if (FMethod == "HEAD") {
      response.content_length(pReply.Body.size());
      FBytes = 0;
    } else {
      response.body() = std::move(pReply.Body);
      response.prepare_payload();
    }
    Expect(Limits().WriteTimeout);
    http::async_write(FStream, response,
                      [self = shared_from_this()](beast::error_code pError, std::size_t) {
                        self->Answered(pError);
                      });
  }

  void Gather(TServeReply pReply) {
    auto stream = pReply.Stream;
    // Taken out of the reply so that Answer, called again with the gathered body, finds no stream
    // once the last piece is in.
    pReply.Stream = nullptr;
    stream->Next([self = shared_from_this(), stream, reply = std::move(pReply)](
                     std::string pPiece, bool pLast) mutable {
      asio::post(self->FStream.get_executor(), [self, stream, reply = std::move(reply),
                                                piece = std::move(pPiece), pLast]() mutable {
        // Pieces "ab" and "cd" take two rounds: the body is "ab" with the stream put back, Answer
        // returns to Gather, and then "abcd" goes out as an ordinary response with a length.
        reply.Body += piece;
        if (!pLast) {
          reply.Stream = stream;
        }
        self->Answer(std::move(reply));
      });
    });
  }

  // Sends the header alone, marked as chunked because the length is not yet known. The header and
  // its serializer are members and stay until the last piece, or an error, releases them.
  void AnswerInPieces(TServeReply pReply) {
    FPieces = std::move(pReply.Stream);
    FHead.emplace();
    auto& head = *FHead;
    head.version(11);
    head.result(pReply.Status);
    head.set(http::field::server, "orbisto");
    head.set(http::field::content_type, pReply.ContentType);
    head.keep_alive(FKeepAlive);
    head.chunked(true);
    FHeadWriter.emplace(head);
    FBytes = 0;
    Expect(Limits().WriteTimeout);
    http::async_write_header(FStream, *FHeadWriter,
                             [self = shared_from_this()](beast::error_code pError, std::size_t) {
                               if (pError) {
                                 return self->Answered(pError);
                               }
                               self->NextPiece();
                             });
  }

  // Asks for one piece at a time, and only once the one before it is written, so a slow client
  // holds back the stream instead of piling pieces up in memory. The piece may come on another
  // thread and is posted back to the worker.
  void NextPiece() {
    Expect(std::chrono::milliseconds::max());  // a web service's answer may take its time
    FPieces->Next([self = shared_from_this()](std::string pPiece, bool pLast) {
      asio::post(self->FStream.get_executor(), [self, piece = std::move(pPiece), pLast]() mutable {
        self->WritePiece(std::move(piece), pLast);
      });
    });
  }

  void WritePiece(std::string pPiece, bool pLast) {
    // The chunk refers to this member's bytes, so it may change only after the previous write's
    // handler has run.
    FPiece = std::move(pPiece);
    FBytes += FPiece.size();
    if (FPiece.empty() && !pLast) {
      return NextPiece();  // an empty chunk would end the body
    }
    Expect(Limits().WriteTimeout);
    const auto after = [self = shared_from_this(), pLast](beast::error_code pError, std::size_t) {
      if (pError || pLast) {
        self->FPieces.reset();
        self->FHeadWriter.reset();
        self->FHead.reset();
        return self->Answered(pError);
      }
      self->NextPiece();
    };
    // A last piece without text sends just the closing chunk. With text, its chunk and the closing
    // one go in a single write, and any earlier piece goes as a chunk by itself.
    if (FPiece.empty()) {
      asio::async_write(FStream, http::make_chunk_last(), after);
    } else if (pLast) {
      asio::async_write(
          FStream,
          beast::buffers_cat(http::make_chunk(asio::buffer(FPiece)), http::make_chunk_last()),
          after);
    } else {
      asio::async_write(FStream, http::make_chunk(asio::buffer(FPiece)), after);
    }
  }

  // Every answer ends here, sent or failed: it is counted and logged, then the state of the
  // request is cleared. The time taken runs from the end of reading the header, so it includes the
  // body's arrival.
  void Answered(beast::error_code pError) {
    const auto took = std::chrono::steady_clock::now() - FStarted;
    FServer.Metrics.CountRequest(FRoute, FStatus, took);
    if (FServer.Log.On()) {
      WriteLogLine(took);
    }
    FResponse.reset();
    FMethod.clear();
    FTarget.clear();
    FStarted = {};
    // After a failed write there is nothing left to deliver, so the session closes without
    // lingering.
    if (pError) {
      return Close();
    }
    if (!FKeepAlive) {
      return Linger();
    }
    WaitForRequest();
  }

  void WriteLogLine(std::chrono::steady_clock::duration pTook) {
    std::string line;
    line.reserve(128 + FTarget.size());
    line += FClient.empty() ? FPeer : FClient;
    line += ' ';
    line += LogTime();
    line += " \"";
    AppendLoggable(line, FMethod);
    line += ' ';
    std::string target = FTarget.empty() ? std::string("-") : FTarget;
    // Masked before escaping, since escapes could break up the text the mask looks for. It works
    // on a copy; FTarget keeps its value.
    FServer.Router.Mask().Apply(target);
    AppendLoggable(line, target);
    line += FVersion == 10 ? " HTTP/1.0\" " : " HTTP/1.1\" ";
    line += std::to_string(FStatus);
    line += ' ';
    line += std::to_string(FBytes);
    line += ' ';
    char seconds[32];
    // Six decimals of a second: 12.3 ms is written as 0.012300. If the conversion fails, the field
    // is left empty.
    const auto [end, error] =
        std::to_chars(seconds, seconds + sizeof seconds,
                      std::chrono::duration<double>(pTook).count(), std::chars_format::fixed, 6);
    line.append(seconds, error == std::errc() ? end : seconds);
    line += '\n';
    FServer.Log.Write(line);
  }

  // Stops sending, reads and drops what the client still sends for a moment, then closes.
  void Linger() {
    boost::system::error_code ignored;
    // The client sees the end of the answer at once, while this side can still read. Closing with
    // unread input could reset the connection and lose the answer on its way.
    FStream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    FLingerUntil = std::chrono::steady_clock::now() + kLinger;
    FLingered = 0;
    DropInput();
  }

  void DropInput() {
    // The same end time on each round, so a client that keeps sending cannot extend it. When it
    // passes, the sweep cancels the read and the handler closes.
    FDeadlineAt = FLingerUntil;
    FStream.async_read_some(
        asio::buffer(FWorker.Dropped),
        [self = shared_from_this()](beast::error_code pError, std::size_t pBytes) {
          self->FLingered += pBytes;
          if (pError || self->FLingered > kLingerBytes) {
            return self->Close();
          }
          self->DropInput();
        });
  }

  void Close() {
    boost::system::error_code ignored;
    FStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    FStream.close();
    // The place is forgotten once erased, so a second Close cannot erase it again. The session
    // itself lives on until the handler that called this returns.
    if (FPlace) {
      FWorker.Sessions.erase(*FPlace);
      FPlace.reset();
    }
  }

  TServeServer::TImpl& FServer;
  TWorker& FWorker;
  beast::tcp_stream FStream;
  std::chrono::steady_clock::time_point FDeadlineAt = std::chrono::steady_clock::time_point::max();
  bool FTimedOut = false;
  // Outlives a single request: bytes read past the end of one are the start of the next.
  beast::flat_buffer FBuffer;
  std::string FPeer;
  std::string FClient;  // the peer, or the client a trusted proxy names
  std::optional<std::list<std::weak_ptr<TSession>>::iterator> FPlace;
  // The session is constructed in a task on its worker's loop, so this is the worker's thread.
  std::thread::id FThread = std::this_thread::get_id();

  std::optional<http::request_parser<http::string_body>> FParser;
  TServeRequest FRequest;
  std::string FMethod;
  std::string FTarget;
  unsigned FVersion = 11;
  std::string FContinue;
  bool FKeepAlive = true;
  bool FClosing = false;
  bool FIdle = false;
  std::atomic<bool> FHandling{false};  // read by the thread a web answer comes on
  std::optional<TServeReply> FReady;

  std::optional<http::response<http::string_body>> FResponse;
  std::optional<http::response<http::empty_body>> FHead;
  std::optional<http::response_serializer<http::empty_body>> FHeadWriter;
  std::shared_ptr<TServeStream> FPieces;
  std::string FPiece;

  unsigned FStatus = 0;
  TServeRoute FRoute = TServeRoute::Other;
  std::size_t FBytes = 0;
  std::chrono::steady_clock::time_point FStarted{};

  std::chrono::steady_clock::time_point FLingerUntil{};
  std::size_t FLingered = 0;
};

// Four times a second: every session past its deadline has its operation cancelled.
constexpr std::chrono::milliseconds kSweepEvery{250};

// Re-arms itself after each round, so a single timer serves all the worker's sessions. A deadline
// is thus acted on up to about 250 ms late.
void Sweep(TWorker& pWorker) {
  pWorker.Sweeper->expires_after(kSweepEvery);
  pWorker.Sweeper->async_wait([&pWorker](beast::error_code pError) {
    if (pError) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Sessions may be cancelled during the walk because their handlers run later, from the loop;
    // the list does not change underneath it.
    for (auto session = pWorker.Sessions.begin(); session != pWorker.Sessions.end();) {
      if (auto alive = session->lock()) {
        alive->Sweep(now);
        ++session;
      } else {
        session = pWorker.Sessions.erase(session);
      }
    }
    Sweep(pWorker);
  });
}

}  // namespace

void TServeServer::TImpl::Accept(tcp::acceptor& pAcceptor) {
  // Workers take connections in turn. The socket is created on the chosen worker's loop, so its
  // operations complete on that thread, while this accept handler runs on the main one.
  TWorker& worker = *Workers[NextWorker];
  NextWorker = (NextWorker + 1) % Workers.size();
  pAcceptor.async_accept(
      worker.Context, [this, &pAcceptor, &worker](beast::error_code pError, tcp::socket pSocket) {
        if (pError == asio::error::operation_aborted || Draining) {
          return;
        }
        if (pError) {
          // Out of descriptors, most likely: wait a little rather than spin.
          RetryAccept.emplace(Main, std::chrono::milliseconds(50));
          RetryAccept->async_wait([this, &pAcceptor](beast::error_code pFailed) {
            if (!pFailed && !Draining) {
              Accept(pAcceptor);
            }
          });
          return;
        }
        // Over the limit the connection is closed without an answer, and accepting goes on so that
        // later clients get in once others leave.
        if (static_cast<std::size_t>(Open.load(std::memory_order_relaxed)) >=
            Options.Limits.Connections) {
          Metrics.CountRefused();
          boost::system::error_code ignored;
          pSocket.close(ignored);
        } else {
          // Counted before the session exists, so sockets still waiting for their worker count
          // against the limit too.
          Open.fetch_add(1, std::memory_order_relaxed);
          Metrics.SetConnections(Open.load(std::memory_order_relaxed));
          // Posted because the list of sessions may be touched only on the worker's own thread.
          asio::post(worker.Context, [this, &worker, socket = std::move(pSocket)]() mutable {
            // The local pointer ends with this task; from then on the read begun by Start holds
            // the session.
            auto session = std::make_shared<TSession>(*this, worker, std::move(socket));
            worker.Sessions.push_front(session);
            session->Start(worker.Sessions.begin());
          });
        }
        Accept(pAcceptor);
      });
}

void TServeServer::TImpl::Drain() {
  // Set before the acceptors close, so an accept that completes meanwhile is dropped and not
  // followed by another.
  Draining = true;
  Router.SetDraining();
  for (tcp::acceptor& acceptor : Acceptors) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  for (auto& worker : Workers) {
    // Each worker drains its own sessions, on its own thread. Cancelling an idle read does not
    // close it on the spot, so the list stays whole during the loop.
    asio::post(worker->Context, [&worker] {
      for (auto& weak : worker->Sessions) {
        if (auto session = weak.lock()) {
          session->Drain();
        }
      }
    });
  }
}

TServeServer::TServeServer(const TServeOptions& pOptions, TServeRouter& pRouter,
                           TServeMetrics& pMetrics, const TServeAccessLog& pLog)
    : FImpl(std::make_unique<TImpl>(pOptions, pRouter, pMetrics, pLog)) {}

// Defined here, where TImpl is complete, as the unique pointer needs for deleting it.
TServeServer::~TServeServer() = default;

// Opens all the listeners or throws; call it before Endpoints and Run. Text that is no address
// raises std::invalid_argument, a failure of the system std::runtime_error.
void TServeServer::Bind() {
  std::vector<std::string> listen = FImpl->Options.Listen;
  if (listen.empty()) {
    listen.emplace_back("127.0.0.1:8080");
  }
  for (const std::string& text : listen) {
    const tcp::endpoint endpoint = ParseEndpoint(text);
    tcp::acceptor& acceptor = FImpl->Acceptors.emplace_back(FImpl->Main);
    boost::system::error_code error;
    // Each step runs only if those before it succeeded, so the error reported is that of the first
    // failure.
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
      acceptor.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error && endpoint.address().is_v6()) {
      // "[::]:8080" takes IPv4 too; a specific IPv6 address only itself.
      acceptor.set_option(asio::ip::v6_only(!endpoint.address().is_unspecified()), error);
    }
    if (!error) {
      acceptor.bind(endpoint, error);
    }
    if (!error) {
      acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
      throw std::runtime_error("cannot listen on " + text + ": " + error.message());
    }
  }
}

std::vector<std::string> TServeServer::Endpoints() const {
  std::vector<std::string> endpoints;
  for (const tcp::acceptor& acceptor : FImpl->Acceptors) {
    boost::system::error_code error;
    // Taken from the socket, not the option's text, so a port chosen by the system appears.
    endpoints.push_back(EndpointText(acceptor.local_endpoint(error)));
  }
  return endpoints;
}

// Serves until a signal or Stop drains the server, then returns with all workers joined. The
// calling thread runs the main loop, and pHangUp is called on it.
void TServeServer::Run(bool pSignals, const std::function<void()>& pHangUp) {
  TImpl& impl = *FImpl;
  // hardware_concurrency may return 0 when it cannot tell; at least one worker is made.
  unsigned threads = impl.Options.Threads > 0 ? static_cast<unsigned>(impl.Options.Threads)
                                              : std::max(1u, std::thread::hardware_concurrency());
  // All are created before a thread starts: the threads hold references to elements of this
  // vector, which must not grow afterwards, and Accept takes turns by its size.
  for (unsigned i = 0; i < threads; ++i) {
    impl.Workers.push_back(std::make_unique<TWorker>());
  }
  for (auto& worker : impl.Workers) {
    worker->Sweeper.emplace(worker->Context);
    // Armed before the thread starts, so the timer is not touched from two threads.
    Sweep(*worker);
    worker->Thread = std::thread([&worker] { worker->Context.run(); });
  }
  for (tcp::acceptor& acceptor : impl.Acceptors) {
    impl.Accept(acceptor);
  }
  std::optional<asio::signal_set> signals;
  std::function<void()> waitForSignal;
  if (pSignals) {
    signals.emplace(impl.Main, SIGTERM, SIGINT, SIGHUP);
    waitForSignal = [&] {
      signals->async_wait([&](beast::error_code pError, int pSignal) {
        if (pError) {
          return;
        }
        if (pSignal == SIGHUP) {
          if (pHangUp) {
            pHangUp();
          }
          // Only SIGHUP is waited for again; after SIGTERM or SIGINT the drain is under way and a
          // further signal adds nothing.
          waitForSignal();
          return;
        }
        impl.Drain();
      });
    };
    waitForSignal();
  }
  // Once draining, the loop ends when every connection has closed or the deadline passes.
  asio::steady_timer watch(impl.Main);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Looks every 20 ms, which also keeps the main loop alive until the drain is over.
  std::function<void()> check = [&] {
    watch.expires_after(std::chrono::milliseconds(20));
    watch.async_wait([&](beast::error_code pError) {
      if (pError) {
        return;
      }
      // The drain time starts at the first look after draining began, at most about 20 ms late.
      if (impl.Draining && !deadline) {
        deadline = std::chrono::steady_clock::now() + impl.Options.DrainTimeout;
      }
      if (deadline && (impl.Open.load() == 0 || std::chrono::steady_clock::now() >= *deadline)) {
        if (signals) {
          // A drain begun by Stop leaves the wait for a signal pending, and that alone would keep
          // the main loop from returning.
          signals->cancel();
        }
        return;
      }
      check();
    });
  };
  check();
  impl.Main.run();
  for (auto& worker : impl.Workers) {
    worker->Work.reset();
    // Stops the loops at once, so connections still open when the deadline passed are cut off
    // here.
    worker->Context.stop();
  }
  // Joined before returning, since the sessions use the router, metrics and log that the caller
  // destroys afterwards.
  for (auto& worker : impl.Workers) {
    worker->Thread.join();
  }
}

void TServeServer::Stop() {
  // Posted, so that Drain runs on the main loop's thread, which owns the acceptors. This returns
  // at once; the end of the drain shows in Run returning.
  asio::post(FImpl->Main, [this] { FImpl->Drain(); });
}

}  // namespace orbisto::cli
