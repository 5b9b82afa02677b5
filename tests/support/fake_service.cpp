#include "tests/support/fake_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "lookup/platform/text.h"

namespace orbisto {

namespace {

// The fakes listen on loopback: a proxy in the environment of whoever runs the tests
// (http_proxy, https_proxy) must not stand between them and the library.
void BypassProxiesFor(const char* pVariable) {
  const char* current = std::getenv(pVariable);
  std::string list = current != nullptr ? current : "";
  list += std::string(list.empty() ? "" : ",") + "127.0.0.1,localhost,::1";
  ::setenv(pVariable, list.c_str(), 1);
}
[[maybe_unused]] const bool kLoopbackBypassesProxies = [] {
  BypassProxiesFor("no_proxy");
  BypassProxiesFor("NO_PROXY");
  return true;
}();

constexpr int kPollStepMs = 20;

// A self-signed certificate for IP 127.0.0.1 (valid until 2126) and its key, for tests only.
constexpr const char* kTestCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBkDCCATagAwIBAgIUYw0CRynrYhLZBVilJ89YZ2J/Y04wCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIyMjAxMDQ1MVoYDzIxMjYxMTI4
MDEwNDUxWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAASmv28jBnzyrlD+UbHt7gK8bEBE56t8KPk1R6cB621ZlxvEVBPT4QaC
77EdqrgtxX+38BQ7RF3lqUElfNXLMeZDo2QwYjAdBgNVHQ4EFgQU/3hreEzGIg5m
1nDtkZTS6YXCPXUwHwYDVR0jBBgwFoAU/3hreEzGIg5m1nDtkZTS6YXCPXUwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0gAMEUC
IQDmTHJ56YHzl723Bqtl3gSDLy16CqKgQrCWCqhJOmRGgwIgfXOsz/jYJ+U7i/yp
1Q3Lcaj8iCGPY14RtLlGN8Y0QlI=
-----END CERTIFICATE-----
)";
constexpr const char* kTestPrivateKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgg7OFHUnv46XFzbn+
03TQzquXtJJgZ8EZKNW/5Vh6zAShRANCAASmv28jBnzyrlD+UbHt7gK8bEBE56t8
KPk1R6cB621ZlxvEVBPT4QaC77EdqrgtxX+38BQ7RF3lqUElfNXLMeZD
-----END PRIVATE KEY-----
)";

// The certificate and key as files (cpp-httplib loads them by path), written once per
// process into a private directory that is removed at exit.
class TTLSFiles {
 public:
  TTLSFiles() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orbisto-fake-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("The fake service could not make a directory for its key");
    }
    FDir = pattern;
    Write(CertPath(), kTestCertificate);
    Write(KeyPath(), kTestPrivateKey);
  }
  ~TTLSFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(FDir, ignored);
  }
  std::string CertPath() const { return (FDir / "cert.pem").string(); }
  std::string KeyPath() const { return (FDir / "key.pem").string(); }

  static const TTLSFiles& Get() {
    static const TTLSFiles sFiles;
    return sFiles;
  }

 private:
  static void Write(const std::string& pPath, const char* pText) {
    std::ofstream out(pPath, std::ios::binary);
    out << pText;
    if (!out) {
      throw std::runtime_error("The fake service could not write " + pPath);
    }
  }
  std::filesystem::path FDir;
};

bool PollFor(int pFd, short pEvents, int pTimeoutMs) {
  pollfd p{pFd, pEvents, 0};
  return ::poll(&p, 1, pTimeoutMs) > 0;
}

// Head and body go out in separate writes; Nagle's algorithm would hold the second back
// until the client's delayed acknowledgement.
void SetNoDelay(int pFd) {
  const int on = 1;
  ::setsockopt(pFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void AddressOf(int pFd, bool pPeer, std::string& pIP, int& pPort) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int rc = pPeer ? ::getpeername(pFd, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(pFd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.sin_family != AF_INET) {
    return;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  pIP = text;
  pPort = ntohs(addr.sin_port);
}

// The request head as it came: request line and headers in order and letter case.
void ParseHead(std::string_view pRaw, RecordedRequest& pRequest) {
  const std::size_t end = pRaw.find("\r\n\r\n");
  std::string_view head = pRaw.substr(0, end);
  bool first = true;
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    if (first) {
      first = false;
      const std::size_t sp1 = line.find(' ');
      const std::size_t sp2 = line.rfind(' ');
      pRequest.method = std::string(line.substr(0, sp1));
      if (sp1 != std::string_view::npos && sp2 > sp1) {
        pRequest.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        pRequest.version = std::string(line.substr(sp2 + 1));
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      pRequest.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(TrimView(line.substr(colon + 1))));
    }
  }
}

// The usual reason phrase of a status; the fake writes its own status lines.
const char* ReasonPhrase(int pStatus) {
  switch (pStatus) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Internal Server Error";
  }
}

bool HasHeader(const FakeHeaders& pHeaders, std::string_view pName) {
  return std::any_of(pHeaders.begin(), pHeaders.end(),
                     [&](const auto& pHeader) { return SameText(pHeader.first, pName); });
}

// The bytes of a scripted answer: its headers in the order given, then Content-Type,
// Content-Length and Connection unless the script set its own.
std::string AnswerBytes(const FakeAnswer& pAnswer, bool pHead, bool pClose) {
  FakeHeaders headers = pAnswer.headers;
  if (!pAnswer.contentType.empty() && !HasHeader(headers, "Content-Type")) {
    headers.emplace_back("Content-Type", pAnswer.contentType);
  }
  if (!HasHeader(headers, "Content-Length") && !HasHeader(headers, "Transfer-Encoding")) {
    headers.emplace_back("Content-Length", std::to_string(pAnswer.body.size()));
  }
  if (!HasHeader(headers, "Connection")) {
    headers.emplace_back("Connection", pClose ? "close" : "Keep-Alive");
  }
  std::string out = "HTTP/1.1 " + std::to_string(pAnswer.status) + " " +
                    (pAnswer.reason.empty() ? ReasonPhrase(pAnswer.status) : pAnswer.reason) +
                    "\r\n";
  for (const auto& [name, value] : headers) {
    out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
  if (!pHead) {
    out += pAnswer.body;
  }
  return out;
}

// Requests off one kept connection, read as they come: head, then a Content-Length or
// chunked body, with the interim 100 answer a client that expects one waits for.
class TRequestReader {
 public:
  explicit TRequestReader(RawConnection& pConnection) : FConnection(pConnection) {}

  // False when the peer closed, the service stops or the request cannot be read. Bytes that
  // cannot start a request line (a TLS hello, say) get a 400 answer, as a real server gives.
  bool Read(RecordedRequest& pRequest) {
    std::size_t headEnd;
    while ((headEnd = FBuffer.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) {
        return false;
      }
      if (!(FBuffer.front() >= 'A' && FBuffer.front() <= 'Z')) {
        FConnection.Write(
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        return false;
      }
    }
    ParseHead(std::string_view(FBuffer).substr(0, headEnd + 4), pRequest);
    FBuffer.erase(0, headEnd + 4);
    if (SameText(pRequest.Header("Expect"), "100-continue") &&
        !FConnection.Write("HTTP/1.1 100 Continue\r\n\r\n")) {
      return false;
    }
    if (SameText(pRequest.Header("Transfer-Encoding"), "chunked")) {
      return ReadChunked(pRequest.body);
    }
    const std::string length = pRequest.Header("Content-Length");
    return Take(length.empty() ? 0 : std::stoul(length), pRequest.body);
  }

 private:
  bool Fill() {
    const std::string more = FConnection.ReadSome();
    FBuffer += more;
    return !more.empty();
  }

  bool Take(std::size_t pCount, std::string& pOut) {
    while (FBuffer.size() < pCount) {
      if (!Fill()) {
        return false;
      }
    }
    pOut.append(FBuffer, 0, pCount);
    FBuffer.erase(0, pCount);
    return true;
  }

  bool Line(std::string& pLine) {
    std::size_t eol;
    while ((eol = FBuffer.find("\r\n")) == std::string::npos) {
      if (!Fill()) {
        return false;
      }
    }
    pLine = FBuffer.substr(0, eol);
    FBuffer.erase(0, eol + 2);
    return true;
  }

  bool ReadChunked(std::string& pBody) {
    for (std::string line;;) {
      if (!Line(line)) {
        return false;
      }
      const std::size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        break;
      }
      std::string crlf;
      if (!Take(size, pBody) || !Take(2, crlf)) {
        return false;
      }
    }
    for (std::string trailer; Line(trailer);) {
      if (trailer.empty()) {
        return true;
      }
    }
    return false;
  }

  RawConnection& FConnection;
  std::string FBuffer;
};

}  // namespace

std::string FakeAnswer::Header(std::string_view pName) const {
  for (const auto& [name, value] : headers) {
    if (SameText(name, pName)) {
      return value;
    }
  }
  return {};
}

std::string RecordedRequest::Header(std::string_view pName) const {
  for (const auto& [name, value] : headers) {
    if (SameText(name, pName)) {
      return value;
    }
  }
  return {};
}

std::size_t RecordedRequest::HeaderCount(std::string_view pName) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return SameText(h.first, pName); }));
}

// ---------------------------------------------------------------------------------------

struct FakeService::TScript {
  FakeAnswer Default;
  std::map<std::string, FakeAnswer> ByPath;
  std::deque<FakeAnswer> Queue;
  std::function<FakeAnswer(const RecordedRequest&)> Handler;
};

FakeService::FakeService(FakeScheme pScheme)
    : FScheme(pScheme), FScript(std::make_unique<TScript>()) {
  FScript->Default = FakeAnswer::JSON("{}");
  if (FScheme == FakeScheme::HTTP) {
    // Raw sockets: the head as sent, a chosen reason phrase and a close without an answer are
    // beyond what cpp-httplib's public interface offers.
    FRaw = std::make_unique<RawService>([this](RawConnection& pConnection) { Serve(pConnection); });
    FPort = FRaw->Port();
    return;
  }
  const TTLSFiles& files = TTLSFiles::Get();
  FServer = std::make_unique<httplib::SSLServer>(files.CertPath().c_str(), files.KeyPath().c_str());
  if (!FServer->is_valid()) {
    throw std::runtime_error("The fake service could not load its certificate");
  }
  const auto serve = [this](const httplib::Request& pReq, httplib::Response& pRes) {
    RecordedRequest request;
    request.method = pReq.method;
    request.body = pReq.body;
    request.clientPort = pReq.remote_port;
    request.target = pReq.target;
    request.version = pReq.version;
    for (const auto& [name, value] : pReq.headers) {
      if (name != "LOCAL_ADDR" && name != "LOCAL_PORT" && name != "REMOTE_ADDR" &&
          name != "REMOTE_PORT") {
        request.headers.emplace_back(name, value);
      }
    }
    FakeAnswer answer = Record(std::move(request));
    if (!SleepUnlessStopping(answer.delay) || answer.close || !answer.reason.empty()) {
      ADD_FAILURE() << "The HTTPS fake can neither close without an answer nor send a chosen "
                       "reason phrase";
    }
    pRes.status = answer.status;
    for (const auto& [name, value] : answer.headers) {
      pRes.set_header(name, value);
    }
    if (answer.contentType.empty()) {
      pRes.body = std::move(answer.body);
    } else {
      pRes.set_content(answer.body, answer.contentType);
    }
  };
  const std::string any = ".*";
  FServer->Get(any, serve);
  FServer->Post(any, serve);
  FServer->Put(any, serve);
  FServer->Patch(any, serve);
  FServer->Delete(any, serve);
  FServer->Options(any, serve);

  FPort = FServer->bind_to_any_port("127.0.0.1");
  if (FPort <= 0) {
    throw std::runtime_error("The fake service could not bind a port");
  }
  FThread = std::thread([this] { FServer->listen_after_bind(); });
  while (!FServer->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(FMutex);
    FStopping = true;
  }
  FChanged.notify_all();
  if (FServer) {
    FServer->stop();
    FThread.join();
  }
  FRaw.reset();
}

void FakeService::Serve(RawConnection& pConnection) {
  TRequestReader reader(pConnection);
  std::string ip;
  int port = 0;
  AddressOf(pConnection.Fd(), true, ip, port);
  for (;;) {
    RecordedRequest request;
    if (!reader.Read(request)) {
      return;
    }
    request.clientPort = port;
    const std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) {
      request.query = request.target.substr(question + 1);
    }
    const bool head = request.method == "HEAD";
    const bool clientCloses = SameText(request.Header("Connection"), "close");
    const FakeAnswer answer = Record(std::move(request));
    if (!SleepUnlessStopping(answer.delay) || answer.close) {
      return;  // the connection closes without an answer
    }
    const bool close = clientCloses || SameText(answer.Header("Connection"), "close");
    if (!pConnection.Write(AnswerBytes(answer, head, close)) || close) {
      return;
    }
  }
}

std::string FakeService::BaseURL() const {
  return (FScheme == FakeScheme::HTTPS ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(FPort);
}

std::string FakeService::CAFile() {
  return TTLSFiles::Get().CertPath();
}

void FakeService::Answer(FakeAnswer pAnswer) {
  std::lock_guard lock(FMutex);
  FScript->Default = std::move(pAnswer);
}

void FakeService::AnswerPath(std::string pPath, FakeAnswer pAnswer) {
  std::lock_guard lock(FMutex);
  FScript->ByPath[std::move(pPath)] = std::move(pAnswer);
}

void FakeService::Enqueue(FakeAnswer pAnswer) {
  std::lock_guard lock(FMutex);
  FScript->Queue.push_back(std::move(pAnswer));
}

void FakeService::AnswerWith(std::function<FakeAnswer(const RecordedRequest&)> pHandler) {
  std::lock_guard lock(FMutex);
  FScript->Handler = std::move(pHandler);
}

FakeAnswer FakeService::Record(RecordedRequest pRequest) {
  FakeAnswer answer;
  std::function<FakeAnswer(const RecordedRequest&)> handler;
  {
    std::lock_guard lock(FMutex);
    if (!FScript->Queue.empty()) {
      answer = std::move(FScript->Queue.front());
      FScript->Queue.pop_front();
    } else if (FScript->Handler) {
      handler = FScript->Handler;
    } else if (auto it = FScript->ByPath.find(pRequest.path); it != FScript->ByPath.end()) {
      answer = it->second;
    } else {
      answer = FScript->Default;
    }
    if (!handler) {
      FRequests.push_back(std::move(pRequest));
    }
  }
  if (handler) {
    // Outside the lock, so a handler may use the service's own accessors. The request was
    // moved above only when there is no handler.
    answer = handler(pRequest);  // NOLINT(bugprone-use-after-move)
    std::lock_guard lock(FMutex);
    FRequests.push_back(std::move(pRequest));
  }
  FChanged.notify_all();
  return answer;
}

bool FakeService::SleepUnlessStopping(std::chrono::milliseconds pDelay) {
  std::unique_lock lock(FMutex);
  if (pDelay.count() > 0) {
    FChanged.wait_for(lock, pDelay, [this] { return FStopping; });
  }
  return !FStopping;
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(FMutex);
  return FRequests;
}

RecordedRequest FakeService::LastRequest() const {
  std::lock_guard lock(FMutex);
  if (FRequests.empty()) {
    ADD_FAILURE() << "The fake service has received no request";
    return {};
  }
  return FRequests.back();
}

std::size_t FakeService::RequestCount() const {
  std::lock_guard lock(FMutex);
  return FRequests.size();
}

bool FakeService::WaitForRequests(std::size_t pCount, std::chrono::milliseconds pTimeout) const {
  std::unique_lock lock(FMutex);
  return FChanged.wait_for(lock, pTimeout, [&] { return FRequests.size() >= pCount; });
}

void FakeService::ClearRequests() {
  std::lock_guard lock(FMutex);
  FRequests.clear();
}

// ---------------------------------------------------------------------------------------

std::string RawAnswer(std::string_view pStatusLine, const FakeHeaders& pHeaders,
                      std::string_view pBody) {
  std::string out(pStatusLine);
  out += "\r\n";
  for (const auto& [name, value] : pHeaders) {
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(pBody.size()) + "\r\n\r\n";
  out += pBody;
  return out;
}

RawConnection::RawConnection(int pFd, const bool& pStopping, std::mutex& pMutex,
                             std::condition_variable& pChanged)
    : FFd(pFd), FStopping(pStopping), FMutex(pMutex), FChanged(pChanged) {}

RawConnection::~RawConnection() {
  if (FFd >= 0) {
    ::close(FFd);
  }
}

bool RawConnection::Stopping() const {
  std::lock_guard lock(FMutex);
  return FStopping;
}

bool RawConnection::WaitFor(short pEvents) {
  while (FFd >= 0 && !Stopping()) {
    if (PollFor(FFd, pEvents, kPollStepMs)) {
      return true;
    }
  }
  return false;
}

std::string RawConnection::ReadRequest() {
  std::string data;
  std::size_t headEnd = std::string::npos;
  std::size_t total = std::string::npos;
  char buffer[4096];
  while (total == std::string::npos || data.size() < total) {
    if (!WaitFor(POLLIN)) {
      return {};
    }
    const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return {};
    }
    data.append(buffer, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      std::size_t length = 0;
      RecordedRequest head;
      ParseHead(data, head);
      if (const std::string value = head.Header("Content-Length"); !value.empty()) {
        length = std::stoul(value);
      }
      total = headEnd + 4 + length;
    }
  }
  return data;
}

std::string RawConnection::ReadSome() {
  if (!WaitFor(POLLIN)) {
    return {};
  }
  std::string data(16 * 1024, '\0');
  const ssize_t n = ::recv(FFd, data.data(), data.size(), 0);
  data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return data;
}

bool RawConnection::Write(std::string_view pBytes) {
  while (!pBytes.empty()) {
    if (!WaitFor(POLLOUT)) {
      return false;
    }
    const ssize_t n = ::send(FFd, pBytes.data(), pBytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        continue;
      }
      return false;
    }
    pBytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::Reset() {
  if (FFd < 0) {
    return;
  }
  linger option{1, 0};
  ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(FFd);
  FFd = -1;
}

bool RawConnection::Sleep(std::chrono::milliseconds pDelay) {
  std::unique_lock lock(FMutex);
  return !FChanged.wait_for(lock, pDelay, [this] { return FStopping; });
}

RawService::RawService(THandler pHandler) : FHandler(std::move(pHandler)) {
  FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListenFd < 0) {
    throw std::runtime_error("The raw service could not open a socket");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(FListenFd, 16) != 0 ||
      ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(FListenFd);
    throw std::runtime_error("The raw service could not listen");
  }
  FPort = ntohs(addr.sin_port);
  FAcceptor = std::thread([this] { AcceptLoop(); });
}

RawService::~RawService() {
  {
    std::lock_guard lock(FMutex);
    FStopping = true;
  }
  FChanged.notify_all();
  FAcceptor.join();
  for (auto& worker : FWorkers) {
    worker.join();
  }
  ::close(FListenFd);
}

std::string RawService::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(FPort);
}

std::size_t RawService::Connections() const {
  std::lock_guard lock(FMutex);
  return FConnections;
}

void RawService::AcceptLoop() {
  while (true) {
    {
      std::lock_guard lock(FMutex);
      if (FStopping) {
        return;
      }
    }
    if (!PollFor(FListenFd, POLLIN, kPollStepMs)) {
      continue;
    }
    const int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    SetNoDelay(fd);
    std::lock_guard lock(FMutex);
    ++FConnections;
    // Workers are joined only by the destructor, after the acceptor has ended.
    FWorkers.emplace_back([this, fd] {
      RawConnection connection(fd, FStopping, FMutex, FChanged);
      try {
        FHandler(connection);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "Raw service handler failed: " << e.what();
      }
    });
  }
}

}  // namespace orbisto
