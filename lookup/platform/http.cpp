#include "lookup/platform/http.h"

#include <sys/socket.h>
#include <unistd.h>
#include "lookup/platform/curl_loader.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <orbisto/cancel.h>
#include "lookup/platform/event_loop.h"
#include "lookup/platform/http_internal.h"
#include "lookup/platform/settings.h"
#include "lookup/platform/text.h"

namespace orbisto {

namespace {

using TClock = std::chrono::steady_clock;
using enum TOrbistoTransportCause;

struct TEasyDeleter {
  void operator()(CURL* p) const noexcept { curl_easy_cleanup(p); }
};
struct TMultiDeleter {
  void operator()(CURLM* p) const noexcept { curl_multi_cleanup(p); }
};
struct TSlistDeleter {
  void operator()(curl_slist* p) const noexcept { curl_slist_free_all(p); }
};
struct TURLDeleter {
  void operator()(CURLU* p) const noexcept { curl_url_cleanup(p); }
};
struct TCurlStringDeleter {
  void operator()(char* p) const noexcept { curl_free(p); }
};

using TEasyHandle = std::unique_ptr<CURL, TEasyDeleter>;
using TMultiHandle = std::unique_ptr<CURLM, TMultiDeleter>;
using TSlist = std::unique_ptr<curl_slist, TSlistDeleter>;
using TURLHandle = std::unique_ptr<CURLU, TURLDeleter>;
using TCurlString = std::unique_ptr<char, TCurlStringDeleter>;

// Once per process and never undone: other threads may still hold handles.
void EnsureCurlInitialised() {
  static std::once_flag sOnce;
  std::call_once(sOnce, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw ENetHTTPClientException("libcurl could not be initialised");
    }
  });
}

bool HoldsLineBreakOrNul(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// libcurl writes both onto the wire unchanged, so one stray CR LF would start a new header.
void CheckHeader(std::string_view pName, std::string_view pValue) {
  if (HoldsLineBreakOrNul(pName)) {
    throw std::invalid_argument("A header name holds a line break or NUL and was not sent");
  }
  if (HoldsLineBreakOrNul(pValue)) {
    // Never the value: it may be an access key.
    throw std::invalid_argument("Header \"" + std::string(pName) +
                                "\" holds a line break or NUL and was not sent");
  }
}

// RFC 9110 token characters; the method goes straight into the request line.
bool IsToken(std::string_view s) noexcept {
  if (s.empty()) {
    return false;
  }
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

struct TOrigin {
  std::string Scheme;
  std::string Host;
  std::string Port;
  bool operator==(const TOrigin&) const = default;
};

// Parses with libcurl's own parser, so what is checked here is what libcurl sends to.
std::optional<TOrigin> ParseOrigin(const std::string& pURL) {
  TURLHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, pURL.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&](CURLUPart pPart, unsigned int pFlags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(url.get(), pPart, &raw, pFlags) != CURLUE_OK) {
      return std::nullopt;
    }
    TCurlString owned(raw);
    return std::string(owned.get());
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) {
    return std::nullopt;
  }
  return TOrigin{LowerASCII(*scheme), LowerASCII(*host), *port};
}

// Remembers the origins of URLs parsed before, by their text up to the first "/" after
// "http://" or "https://". libcurl's parser reads scheme, host and port from that text
// alone; what follows can only make it fail by holding a byte it refuses anywhere (a
// control, a space) or by its length, and such URLs are parsed in full each time.
class TOriginCache {
 public:
  std::optional<TOrigin> Parse(const std::string& pURL) {
    const std::string_view prefix = CacheablePrefix(pURL);
    if (prefix.empty()) {
      return ParseOrigin(pURL);
    }
    for (const TEntry& entry : FEntries) {
      if (entry.Prefix == prefix) {
        return entry.Origin;
      }
    }
    std::optional<TOrigin> origin = ParseOrigin(pURL);
    if (origin) {
      TEntry entry{std::string(prefix), *origin};
      if (FEntries.size() < kEntries) {
        FEntries.push_back(std::move(entry));
      } else {
        FEntries[FNext] = std::move(entry);
        FNext = (FNext + 1) % kEntries;
      }
    }
    return origin;
  }

 private:
  // Enough for every service a thread's client talks to.
  static constexpr std::size_t kEntries = 16;
  static constexpr std::size_t kMaxURLBytes = 64 * 1024;

  struct TEntry {
    std::string Prefix;
    TOrigin Origin;
  };

  static std::string_view CacheablePrefix(std::string_view pURL) noexcept {
    std::size_t start = 0;
    if (pURL.starts_with("http://")) {
      start = 7;
    } else if (pURL.starts_with("https://")) {
      start = 8;
    } else {
      return {};
    }
    const bool refused = std::any_of(pURL.begin(), pURL.end(), [](char c) {
      return static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
    });
    const std::size_t slash = pURL.find('/', start);
    if (refused || pURL.size() > kMaxURLBytes || slash == std::string_view::npos) {
      return {};
    }
    return pURL.substr(0, slash + 1);
  }

  std::vector<TEntry> FEntries;
  std::size_t FNext = 0;
};

bool IsHTTPScheme(const std::string& pScheme) {
  return pScheme == "http" || pScheme == "https";
}

// ---------------------------------------------------------------------------------------
// One transfer (one hop of a redirect chain)

struct TTransfer {
  // The client's sink while one is set; its 200 bodies go there.
  const std::function<bool(std::string_view, std::int64_t)>* Sink = nullptr;
  std::uint64_t SinkCap = 0;
  std::uint64_t SinkBytes = 0;
  std::int64_t ContentLength = -1;
  int Status = 0;
  bool SinkOverflow = false;
  bool SinkRefused = false;
  std::string Body;
  TNetHeaders Headers;
  std::string Version;
  std::string Reason;
  std::size_t HeaderBytes = 0;  // each kind kept under the cap on its own
  bool Overflow = false;
  bool CallbackFailed = false;
  bool Resolved = false;
  bool Connected = false;
  bool AnyByte = false;
  bool Interim = false;  // the header block being read belongs to a 1xx answer
  bool HeadComplete = false;
  TClock::time_point LastActivity;
  char Error[CURL_ERROR_SIZE] = {};

  // Ready for the next hop; the strings of the last one were moved into its response.
  void Restart() {
    Body = std::string();
    Headers.clear();
    Headers.reserve(16);
    Version.clear();
    Reason.clear();
    HeaderBytes = 0;
    SinkBytes = 0;
    ContentLength = -1;
    Status = 0;
    SinkOverflow = SinkRefused = false;
    Overflow = CallbackFailed = Resolved = Connected = AnyByte = Interim = HeadComplete = false;
    Error[0] = '\0';
  }

  void Arrived() noexcept {
    AnyByte = true;
    LastActivity = TNetEventLoop::Now();
  }

  void StatusLine(std::string_view pLine) {
    // A new status line starts a new header block: an interim 1xx answer or the final one.
    Headers.clear();
    const std::size_t sp1 = pLine.find(' ');
    Version.assign(pLine.substr(0, sp1));
    Reason.clear();
    Interim = false;
    Status = 0;
    if (sp1 != std::string_view::npos) {
      Interim = pLine.substr(sp1 + 1, 1) == "1";
      const std::string_view code = pLine.substr(sp1 + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), Status);
      const std::size_t sp2 = pLine.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) {
        Reason.assign(TrimView(pLine.substr(sp2 + 1)));
      }
    }
  }

  void HeaderLine(std::string_view pLine) {
    while (!pLine.empty() && (pLine.back() == '\n' || pLine.back() == '\r')) {
      pLine.remove_suffix(1);
    }
    if (pLine.substr(0, 5) == "HTTP/") {
      StatusLine(pLine);
      return;
    }
    if (pLine.empty()) {
      HeadComplete = HeadComplete || !Interim;
      return;
    }
    if ((pLine.front() == ' ' || pLine.front() == '\t') && !Headers.empty()) {
      // An obsolete folded line continues the previous value.
      Headers.back().Value += ' ';
      Headers.back().Value += TrimView(pLine);
      return;
    }
    const std::size_t colon = pLine.find(':');
    if (colon == std::string_view::npos) {
      return;
    }
    TNameValuePair& header = Headers.emplace_back();
    header.Name.assign(TrimView(pLine.substr(0, colon)));
    header.Value.assign(TrimView(pLine.substr(colon + 1)));
  }
};

std::size_t OnHeader(char* pData, std::size_t pSize, std::size_t pCount, void* pUser) {
  auto* t = static_cast<TTransfer*>(pUser);
  const std::size_t bytes = pSize * pCount;
  t->Arrived();
  const std::size_t limit = AnswerLimit();
  if (t->HeaderBytes > limit || bytes > limit - t->HeaderBytes) {
    t->Overflow = true;
    return 0;
  }
  t->HeaderBytes += bytes;
  try {
    t->HeaderLine(std::string_view(pData, bytes));
  } catch (...) {
    t->CallbackFailed = true;
    return 0;
  }
  return bytes;
}

bool SinkBody(TTransfer& pTransfer, std::string_view pChunk) {
  if (pTransfer.SinkBytes == 0 && pTransfer.ContentLength < 0) {
    for (const TNameValuePair& header : pTransfer.Headers) {
      if (SameText(header.Name, "Content-Length")) {
        std::int64_t length = -1;
        const auto [end, error] =
            std::from_chars(header.Value.data(), header.Value.data() + header.Value.size(), length);
        if (error == std::errc() && end == header.Value.data() + header.Value.size()) {
          pTransfer.ContentLength = length;
        }
        break;
      }
    }
  }
  pTransfer.SinkBytes += pChunk.size();
  if (pTransfer.SinkCap != 0 && pTransfer.SinkBytes > pTransfer.SinkCap) {
    pTransfer.SinkOverflow = true;
    return false;
  }
  try {
    if ((*pTransfer.Sink)(pChunk, pTransfer.ContentLength)) {
      return true;
    }
  } catch (...) {
  }
  pTransfer.SinkRefused = true;
  return false;
}

std::size_t OnBody(char* pData, std::size_t pSize, std::size_t pCount, void* pUser) {
  auto* t = static_cast<TTransfer*>(pUser);
  const std::size_t bytes = pSize * pCount;
  t->Arrived();
  if (t->Sink != nullptr && t->Status == 200) {
    return SinkBody(*t, std::string_view(pData, bytes)) ? bytes : 0;
  }
  try {
    if (!AppendWithinCap(t->Body, std::string_view(pData, bytes))) {
      t->Overflow = true;
      return 0;
    }
  } catch (...) {
    t->CallbackFailed = true;
    return 0;
  }
  return bytes;
}

// Called for each socket before it connects: the name (the host's or the proxy's) has been
// resolved by then.
int OnSocket(void* pUser, curl_socket_t, curlsocktype) {
  static_cast<TTransfer*>(pUser)->Resolved = true;
  return CURL_SOCKOPT_OK;
}

// A connection's socket, opened as libcurl would; the event loop of this thread, if one
// runs, keeps it registered between transfers and so must hear of its close.
curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* pAddress) {
  const curl_socket_t socket = ::socket(pAddress->family, pAddress->socktype, pAddress->protocol);
  if (socket != CURL_SOCKET_BAD) {
    TNetEventLoop::SocketOpened(socket);
  }
  return socket;
}

int OnCloseSocket(void*, curl_socket_t pSocket) {
  TNetEventLoop::SocketClosing(pSocket);
  return ::close(pSocket);
}

// Called once the connection (TCP, TLS, proxy) is ready: from now on the answer is awaited.
int OnConnected(void* pUser, char*, char*, int, int) {
  auto* t = static_cast<TTransfer*>(pUser);
  t->Resolved = true;  // a reused connection opens no socket
  t->Connected = true;
  t->LastActivity = TNetEventLoop::Now();
  return CURL_PREREQFUNC_OK;
}

template <typename T>
void SetOption(CURL* pEasy, CURLoption pOption, T pValue) {
  const CURLcode rc = curl_easy_setopt(pEasy, pOption, pValue);
  if (rc != CURLE_OK) {
    throw ENetHTTPClientException(curl_easy_strerror(rc));
  }
}

bool IsFollowedRedirect(long pCode) {
  return pCode == 301 || pCode == 302 || pCode == 303 || pCode == 307 || pCode == 308;
}

// The method and body of a hop; libcurl adds Content-Length for a body.
void SetMethod(CURL* pEasy, const std::string& pMethod, const std::string* pBody) {
  if (pBody != nullptr) {
    SetOption(pEasy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(pBody->size()));
    SetOption(pEasy, CURLOPT_POSTFIELDS, pBody->data());
    if (pMethod != "POST") {
      SetOption(pEasy, CURLOPT_CUSTOMREQUEST, pMethod.c_str());
    }
  } else if (pMethod == "GET") {
    SetOption(pEasy, CURLOPT_HTTPGET, 1L);
  } else if (pMethod == "HEAD") {
    SetOption(pEasy, CURLOPT_NOBODY, 1L);
  } else if (pMethod == "POST") {
    SetOption(pEasy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    SetOption(pEasy, CURLOPT_POSTFIELDS, "");
  } else {
    SetOption(pEasy, CURLOPT_CUSTOMREQUEST, pMethod.c_str());
  }
}

// Keeps an easy handle inside a multi handle for exactly one transfer.
class TMultiAttachment {
 public:
  TMultiAttachment(CURLM* pMulti, CURL* pEasy) : FMulti(pMulti), FEasy(pEasy) {
    const CURLMcode rc = curl_multi_add_handle(FMulti, FEasy);
    if (rc != CURLM_OK) {
      throw ENetHTTPClientException(curl_multi_strerror(rc));
    }
  }
  ~TMultiAttachment() { curl_multi_remove_handle(FMulti, FEasy); }
  TMultiAttachment(const TMultiAttachment&) = delete;
  TMultiAttachment& operator=(const TMultiAttachment&) = delete;

 private:
  CURLM* FMulti;
  CURL* FEasy;
};

// What bounds the exchange as a whole, the same for every hop.
struct TLimits {
  std::int32_t Connect = 0;
  std::int32_t Response = 0;
  std::int32_t DeadlineMs = 0;
  std::optional<TClock::time_point> Deadline;
  const TOrbistoCancelToken* Cancel = nullptr;
};

// While a cancel token is bound, the wait is cut into slices this long to look at it.
constexpr long kCancelSliceMs = 20;

// Raises the failure when a limit has passed; otherwise the milliseconds the wait may last
// before one can.
long CheckLimits(const TTransfer& pTransfer, const TLimits& pLimits, TClock::time_point pNow) {
  if (pLimits.Cancel != nullptr && pLimits.Cancel->Cancelled()) {
    throw NetFailure("Operation cancelled", Cancelled);
  }
  long waitMs = pLimits.Cancel != nullptr ? kCancelSliceMs : 1000;
  const auto until = [&](TClock::time_point pLimit) {
    waitMs = std::min<long>(
        waitMs,
        static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(pLimit - pNow).count()));
  };
  if (pLimits.Deadline) {
    if (pNow >= *pLimits.Deadline) {
      throw NetFailure(
          "Operation exceeded the deadline of " + std::to_string(pLimits.DeadlineMs) + " ms",
          Deadline);
    }
    until(*pLimits.Deadline);
  }
  if (pTransfer.Connected && pLimits.Response > 0) {
    const TClock::time_point stall =
        pTransfer.LastActivity + std::chrono::milliseconds(pLimits.Response);
    if (pNow >= stall) {
      throw NetFailure(pTransfer.AnyByte
                           ? "The answer stalled for " + std::to_string(pLimits.Response) + " ms"
                           : "No answer within " + std::to_string(pLimits.Response) + " ms",
                       ReceiveStall);
    }
    until(stall);
  }
  return waitMs;
}

// A slow upload is progress too.
void NoteUpload(CURL* pEasy, TTransfer& pTransfer, curl_off_t& pUploaded, TClock::time_point pNow) {
  curl_off_t up = 0;
  if (curl_easy_getinfo(pEasy, CURLINFO_SIZE_UPLOAD_T, &up) == CURLE_OK && up != pUploaded) {
    pUploaded = up;
    pTransfer.LastActivity = pNow;
  }
}

// In a fiber, the loop drives the transfer with all the others on its thread; this one only
// looks at its limits whenever it wakes.
CURLcode WaitInLoop(TNetEventLoop& pLoop, CURL* pEasy, TTransfer& pTransfer,
                    const TLimits& pLimits) {
  pLoop.Watch(pEasy);
  struct TUnwatch {
    TNetEventLoop& Loop;
    CURL* Easy;
    ~TUnwatch() { Loop.Unwatch(Easy); }
  } unwatch{pLoop, pEasy};
  curl_off_t uploaded = 0;
  while (true) {
    if (const std::optional<CURLcode> result = pLoop.Result(pEasy)) {
      return *result;
    }
    const TClock::time_point now = TClock::now();
    NoteUpload(pEasy, pTransfer, uploaded, now);
    const long waitMs = CheckLimits(pTransfer, pLimits, now);
    pLoop.AwaitTransfer(now + std::chrono::milliseconds(waitMs));
  }
}

// Runs the attached transfer to its end; libcurl's result, or a failure of the limits.
CURLcode WaitForTransfer(CURLM* pMulti, CURL* pEasy, TTransfer& pTransfer, const TLimits& pLimits) {
  // A token cancelled (or a deadline passed) before this hop: nothing is sent.
  CheckLimits(pTransfer, pLimits, TClock::now());
  if (TNetEventLoop* loop = TNetEventLoop::InFiber(); loop != nullptr && loop->Multi() == pMulti) {
    return WaitInLoop(*loop, pEasy, pTransfer, pLimits);
  }
  curl_off_t uploaded = 0;
  while (true) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(pMulti, &running);
    if (mc != CURLM_OK) {
      throw ENetHTTPClientException(curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(pMulti, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == pEasy) {
        return msg->data.result;
      }
    }
    if (running == 0) {
      throw ENetHTTPClientException("The transfer ended without a result");
    }
    const TClock::time_point now = TClock::now();
    NoteUpload(pEasy, pTransfer, uploaded, now);
    long waitMs = CheckLimits(pTransfer, pLimits, now);
    long curlWait = -1;
    if (curl_multi_timeout(pMulti, &curlWait) == CURLM_OK && curlWait >= 0) {
      waitMs = std::min(waitMs, curlWait);
    }
    if (waitMs > 0) {
      const CURLMcode pc = curl_multi_poll(pMulti, nullptr, 0, static_cast<int>(waitMs), nullptr);
      if (pc != CURLM_OK) {
        throw ENetHTTPClientException(curl_multi_strerror(pc));
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The connection cache

// libcurl keeps idle connections in the multi handle that ran their transfers.
struct TNetConnectionCache::TImpl {
  TMultiHandle Multi;
};

TNetConnectionCache::TNetConnectionCache() : FImpl(std::make_unique<TImpl>()) {
  EnsureCurlInitialised();
  FImpl->Multi.reset(curl_multi_init());
  if (!FImpl->Multi) {
    throw ENetHTTPClientException("libcurl could not create a handle");
  }
  // Left alone, libcurl keeps four per easy handle attached, and one is attached at a time.
  curl_multi_setopt(FImpl->Multi.get(), CURLMOPT_MAXCONNECTS, kMaxConnections);
}

TNetConnectionCache::~TNetConnectionCache() = default;

TNetConnectionCache& TNetConnectionCache::ForThisThread() {
  thread_local TNetConnectionCache tCache;
  return tCache;
}

CURLM* ThreadMulti() {
  return TNetConnectionCache::ForThisThread().FImpl->Multi.get();
}

namespace {

struct TFiberClient final : TNetEventLoop::TFiberLocal {
  TNetHTTPClient Client;
};

}  // namespace

TNetHTTPClient* FiberHTTPClient() {
  std::unique_ptr<TNetEventLoop::TFiberLocal>* local = TNetEventLoop::FiberLocal();
  if (local == nullptr) {
    return nullptr;
  }
  if (!*local) {
    *local = std::make_unique<TFiberClient>();
  }
  return &static_cast<TFiberClient&>(**local).Client;
}

std::unique_ptr<TNetEventLoop> MakeThreadEventLoop() {
  return std::make_unique<TNetEventLoop>(ThreadMulti(), TNetConnectionCache::kMaxConnections);
}

// ---------------------------------------------------------------------------------------
// The client

struct TNetHTTPClient::TImpl {
  // The handle points into it for good, so it is declared first and outlives the handle.
  TTransfer Transfer;
  // Reused for every hop; its connections live in the connection cache, not here.
  TEasyHandle Easy;

  // What decides which options a hop leaves behind that the next one does not set again.
  struct TSticky {
    std::string Method;
    bool HasBody = false;
    std::string CAFile;
    bool operator==(const TSticky&) const = default;
  };
  std::optional<TSticky> Sticky;  // empty: the handle has to be reset first
  bool SinkOptionsSet = false;    // the handle carries a download's limits, not the defaults

  // The header list of the last hop and what it was built from.
  TSlist Headers;
  TNetHeaders HeadersSent;
  std::vector<std::pair<std::string_view, std::string_view>> HeadersWanted;

  TOriginCache Origins;

  struct THop {
    std::string Method;
    std::string URL;
    const std::string* Body;
    bool SendExtraHeaders;
    bool SendContentType;  // off once a redirect has turned the exchange into a bodiless GET
    TOrigin Origin;
  };

  // What a completed hop answered; the rest is in Transfer.
  struct TAnswer {
    long Code = 0;
    std::string RedirectURL;
  };

  curl_slist* HeaderList(const TNetHTTPClient& pClient, const THop& pHop,
                         const TNetHeaders& pExtra);
  void BuildHeaderList();
  void SetFixedOptions();
  void SetOptions(const THop& pHop, curl_slist* pHeaders, std::int32_t pConnect);
  void CheckOutcome(CURLcode pResult, const THop& pHop, std::int32_t pConnect) const;
  void Perform(CURLM* pMulti, const TNetHTTPClient& pClient, const THop& pHop,
               const TNetHeaders& pExtra, const TLimits& pLimits, TAnswer& pAnswer);
};

TNetHTTPClient::TNetHTTPClient() : FImpl(std::make_unique<TImpl>()) {
  EnsureCurlInitialised();
  FImpl->Easy.reset(curl_easy_init());
  if (!FImpl->Easy) {
    throw ENetHTTPClientException("libcurl could not create a handle");
  }
}

TNetHTTPClient::~TNetHTTPClient() = default;

// The client's fixed headers, then the caller's in order, into HeadersWanted; the list of
// the last hop is kept and used again while they are the same.
curl_slist* TNetHTTPClient::TImpl::HeaderList(const TNetHTTPClient& pClient, const THop& pHop,
                                              const TNetHeaders& pExtra) {
  auto& wanted = HeadersWanted;
  wanted.clear();
  const auto addFixed = [&](std::string_view pName, const std::string& pValue) {
    if (!pValue.empty()) {
      wanted.emplace_back(pName, pValue);
    }
  };
  addFixed("Accept", pClient.Accept);
  addFixed("Accept-Charset", pClient.AcceptCharset);
  addFixed("User-Agent", pClient.UserAgent);
  if (pHop.SendContentType) {
    addFixed("Content-Type", pClient.ContentType);
  }
  if (pHop.SendExtraHeaders) {
    for (const auto& header : pExtra) {
      wanted.emplace_back(header.Name, header.Value);
    }
  }
  if (!Headers || !std::equal(wanted.begin(), wanted.end(), HeadersSent.begin(), HeadersSent.end(),
                              [](const auto& w, const TNameValuePair& h) {
                                return w.first == h.Name && w.second == h.Value;
                              })) {
    BuildHeaderList();
  }
  return Headers.get();
}

// Headers and HeadersSent from HeadersWanted.
void TNetHTTPClient::TImpl::BuildHeaderList() {
  const auto& wanted = HeadersWanted;
  Headers.reset();
  HeadersSent.clear();
  const auto isSent = [&](std::string_view pName) {
    return std::any_of(wanted.begin(), wanted.end(),
                       [&](const auto& h) { return SameText(h.first, pName); });
  };
  TSlist list;
  std::string line;
  const auto append = [&](std::string_view pName, std::string_view pSeparator,
                          std::string_view pValue) {
    line.assign(pName).append(pSeparator).append(pValue);
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) {
      throw ENetHTTPClientException("Out of memory");
    }
    (void)list.release();
    list.reset(next);
  };
  for (const auto& [name, value] : wanted) {
    // "Name;" is libcurl's way to send a header with an empty value.
    append(name, value.empty() ? ";" : ": ", value);
  }
  // "Name:" removes a header libcurl would add of its own accord.
  if (!isSent("Accept")) {
    append("Accept", ":", {});
  }
  if (!isSent("Expect")) {
    append("Expect", ":", {});
  }
  if (!isSent("Content-Type")) {
    append("Content-Type", ":", {});  // libcurl's form type for POST
  }
  for (const auto& [name, value] : wanted) {
    HeadersSent.push_back({std::string(name), std::string(value)});
  }
  Headers = std::move(list);
}

// The options every hop sets alike, set again only after a reset.
void TNetHTTPClient::TImpl::SetFixedOptions() {
  CURL* easy = Easy.get();
#if LIBCURL_VERSION_NUM >= 0x075500
  SetOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  SetOption(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  SetOption(easy, CURLOPT_ERRORBUFFER, Transfer.Error);
  SetOption(easy, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // Otherwise ending a transfer waits for a resolver thread that may never hear back.
  SetOption(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
  SetOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
  SetOption(easy, CURLOPT_ACCEPT_ENCODING, "");
  SetOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  SetOption(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  SetOption(easy, CURLOPT_HEADERDATA, &Transfer);
  SetOption(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  SetOption(easy, CURLOPT_WRITEDATA, &Transfer);
  SetOption(easy, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
  SetOption(easy, CURLOPT_SOCKOPTDATA, &Transfer);
  SetOption(easy, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  SetOption(easy, CURLOPT_CLOSESOCKETFUNCTION, &OnCloseSocket);
  SetOption(easy, CURLOPT_PREREQFUNCTION, &OnConnected);
  SetOption(easy, CURLOPT_PREREQDATA, &Transfer);
}

// A hop with the method, body kind and CA file of the last one sets only what may differ;
// any other starts from a reset handle, so nothing of the last hop's options stays behind.
void TNetHTTPClient::TImpl::SetOptions(const THop& pHop, curl_slist* pHeaders,
                                       std::int32_t pConnect) {
  CURL* easy = Easy.get();
  TSticky sticky{pHop.Method, pHop.Body != nullptr, CAFile()};
  if (Sticky != sticky) {
    Sticky.reset();
    curl_easy_reset(easy);
    SinkOptionsSet = false;
    SetFixedOptions();
    if (!sticky.CAFile.empty()) {
      // In place of the store, not beside it: the built-in CA directory goes too.
      SetOption(easy, CURLOPT_CAINFO, sticky.CAFile.c_str());
      SetOption(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
  }
  SetOption(easy, CURLOPT_URL, pHop.URL.c_str());
  SetOption(easy, CURLOPT_HTTPHEADER, pHeaders);
  SetOption(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(AnswerLimit()));
  // libcurl reads 0 as its built-in 300 s; no limit is asked for here.
  SetOption(easy, CURLOPT_CONNECTTIMEOUT_MS,
            pConnect > 0 ? static_cast<long>(pConnect) : static_cast<long>(INT_MAX));
  SetMethod(easy, pHop.Method, pHop.Body);
  Sticky = std::move(sticky);
}

void TNetHTTPClient::TImpl::CheckOutcome(CURLcode pResult, const THop& pHop,
                                         std::int32_t pConnect) const {
  if (Transfer.SinkOverflow || (Transfer.Sink != nullptr && pResult == CURLE_FILESIZE_EXCEEDED)) {
    throw NetFailure("Download larger than " + std::to_string(Transfer.SinkCap) + " bytes",
                     TooLarge);
  }
  if (Transfer.SinkRefused) {
    throw NetFailure("Download stopped by its receiver", Other);
  }
  if (Transfer.Overflow || pResult == CURLE_FILESIZE_EXCEEDED) {
    throw NetFailure("Answer larger than " + AnswerLimitText(AnswerLimit()), TooLarge);
  }
  if (Transfer.CallbackFailed) {
    throw NetFailure("Out of memory while receiving the answer", Other);
  }
  if (pResult != CURLE_OK) {
    throw NetTransferFailure({.Result = pResult,
                              .ErrorText = Transfer.Error,
                              .Resolved = Transfer.Resolved,
                              .Connected = Transfer.Connected,
                              .HeadComplete = Transfer.HeadComplete,
                              .ViaProxy = ProxyInUse(pHop.Origin.Scheme, pHop.Origin.Host),
                              .ConnectTimeout = pConnect});
  }
}

void TNetHTTPClient::TImpl::Perform(CURLM* pMulti, const TNetHTTPClient& pClient, const THop& pHop,
                                    const TNetHeaders& pExtra, const TLimits& pLimits,
                                    TAnswer& pAnswer) {
  CURL* easy = Easy.get();
  Transfer.Restart();
  SetOptions(pHop, HeaderList(pClient, pHop, pExtra), pLimits.Connect);
  // Downloads lift the answer cap (to the sink's own) and watch their speed instead.
  const bool sink = static_cast<bool>(pClient.BodySink);
  Transfer.Sink = sink ? &pClient.BodySink : nullptr;
  Transfer.SinkCap = sink ? pClient.MaxSinkBytes : 0;
  if (sink || SinkOptionsSet) {
    SetOption(easy, CURLOPT_MAXFILESIZE_LARGE,
              static_cast<curl_off_t>(sink ? pClient.MaxSinkBytes : kMaxResponseBytes));
    SetOption(easy, CURLOPT_LOW_SPEED_LIMIT, sink ? pClient.LowSpeedBytes : 0L);
    SetOption(easy, CURLOPT_LOW_SPEED_TIME, sink ? pClient.LowSpeedSeconds : 0L);
    SinkOptionsSet = sink;
  }

  CURLcode result;
  {
    TMultiAttachment attachment(pMulti, easy);
    result = WaitForTransfer(pMulti, easy, Transfer, pLimits);
  }
  CheckOutcome(result, pHop, pLimits.Connect);

  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &pAnswer.Code);
  char* location = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    pAnswer.RedirectURL = location;
  }
}

namespace {

void CheckArguments(const TNetHTTPClient& pClient, const std::string& pMethod,
                    const TNetHeaders& pHeaders, std::int32_t pConnect, std::int32_t pResponse,
                    std::int32_t pDeadline) {
  if (pConnect < 0 || pResponse < 0 || pDeadline < 0) {
    throw std::invalid_argument(
        "Invalid timeout: " + std::to_string(std::min({pConnect, pResponse, pDeadline})) + " ms");
  }
  if (!IsToken(pMethod)) {
    throw std::invalid_argument("Invalid HTTP method");
  }
  CheckHeader("Accept", pClient.Accept);
  CheckHeader("Accept-Charset", pClient.AcceptCharset);
  CheckHeader("User-Agent", pClient.UserAgent);
  CheckHeader("Content-Type", pClient.ContentType);
  for (const auto& header : pHeaders) {
    CheckHeader(header.Name, header.Value);
  }
}

// The origin of pURL, which must be http or https.
TOrigin CheckedOrigin(TOriginCache& pCache, const std::string& pURL) {
  // The URL may carry a key in its query, so it stays out of the message.
  std::optional<TOrigin> origin = pCache.Parse(pURL);
  if (!origin) {
    throw std::invalid_argument("Malformed URL");
  }
  if (!IsHTTPScheme(origin->Scheme)) {
    throw std::invalid_argument("Unsupported URL scheme \"" + origin->Scheme +
                                "\": only http and https are allowed");
  }
  return std::move(*origin);
}

// Clears the flag of a running exchange when it ends, however it ends.
struct TExecutingFlag {
  std::atomic<bool>& Flag;
  ~TExecutingFlag() { Flag.store(false, std::memory_order_release); }
};

}  // namespace

std::shared_ptr<IHTTPResponse> TNetHTTPClient::Execute(
    const std::string& pMethod, const std::string& pURL, const TNetHeaders& pHeaders,
    const std::string* pBody, std::int32_t pConnectionTimeout, std::int32_t pResponseTimeout,
    std::int32_t pDeadline) {
  // The easy handle and its buffers serve one exchange at a time.
  if (FExecuting.exchange(true, std::memory_order_acq_rel)) {
    throw std::logic_error("The HTTP client is already executing an exchange");
  }
  const TExecutingFlag executing{FExecuting};
  TLimits limits{pConnectionTimeout, pResponseTimeout, pDeadline, std::nullopt,
                 TOrbistoCancelScope::Current()};
  if (pDeadline > 0) {
    limits.Deadline = TClock::now() + std::chrono::milliseconds(pDeadline);
  }
  CheckArguments(*this, pMethod, pHeaders, pConnectionTimeout, pResponseTimeout, pDeadline);
  CURLM* const multi =
      (FCache != nullptr ? *FCache : TNetConnectionCache::ForThisThread()).FImpl->Multi.get();

  TImpl::THop hop{pMethod, pURL, pBody, true, true, CheckedOrigin(FImpl->Origins, pURL)};
  for (int redirects = 0;; ++redirects) {
    TImpl::TAnswer answer;
    FImpl->Perform(multi, *this, hop, pHeaders, limits, answer);
    if (!HandleRedirects || !IsFollowedRedirect(answer.Code) || answer.RedirectURL.empty()) {
      TTransfer& t = FImpl->Transfer;
      return MakeNetResponse(static_cast<std::int32_t>(answer.Code), std::move(t.Reason),
                             std::move(t.Version), std::move(t.Headers), std::move(t.Body));
    }
    if (redirects >= MaxRedirects) {
      throw NetFailure("Too many redirects", RedirectRefused);
    }
    std::optional<TOrigin> next = FImpl->Origins.Parse(answer.RedirectURL);
    if (!next || !IsHTTPScheme(next->Scheme)) {
      throw NetFailure("Redirect to a URL that is not http or https refused", RedirectRefused);
    }
    if (hop.Origin.Scheme == "https" && next->Scheme == "http") {
      throw NetFailure("Redirect from https to http refused", RedirectRefused);
    }
    // The caller's headers may hold keys meant for the first host only; once dropped, they
    // stay dropped for the rest of the chain.
    if (!(*next == hop.Origin)) {
      hop.SendExtraHeaders = false;
    }
    if ((answer.Code == 303 && hop.Method != "HEAD") ||
        ((answer.Code == 301 || answer.Code == 302) && hop.Method == "POST")) {
      hop.Method = "GET";
      hop.Body = nullptr;
      hop.SendContentType = false;
    }
    hop.URL = std::move(answer.RedirectURL);
    hop.Origin = std::move(*next);
  }
}

std::shared_ptr<IHTTPResponse> TNetHTTPRequest::Execute(const TNetHeaders& pHeaders) {
  if (FClient == nullptr) {
    throw std::logic_error("The HTTP request is not linked to a client");
  }
  return FClient->Execute(MethodString, URL, pHeaders, FHasBody ? &FBody : nullptr,
                          ConnectionTimeout, ResponseTimeout, Deadline);
}

}  // namespace orbisto
