#include "lookup/platform/http.h"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "lookup/platform/settings.h"

namespace orbisto {

namespace {

using TClock = std::chrono::steady_clock;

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

char LowerASCII(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerASCII(x) == LowerASCII(y);
         });
}

std::string LowerCopy(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), LowerASCII);
  return r;
}

std::string_view TrimBlanks(std::string_view s) noexcept {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isBlank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

bool HoldsLineBreakOrNul(std::string_view s) noexcept {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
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
  return TOrigin{LowerCopy(*scheme), LowerCopy(*host), *port};
}

bool IsHTTPScheme(const std::string& pScheme) {
  return pScheme == "http" || pScheme == "https";
}

// ---------------------------------------------------------------------------------------
// Body decoding

// The charset parameter of a Content-Type value, lower case; empty when none.
std::string CharsetOf(std::string_view pContentType) {
  std::size_t pos = pContentType.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = pContentType.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = TrimBlanks(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && EqualsNoCase(TrimBlanks(param.substr(0, eq)), "charset")) {
      std::string_view value = TrimBlanks(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return LowerCopy(TrimBlanks(value));
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

struct TIconvCloser {
  iconv_t Handle;
  ~TIconvCloser() { iconv_close(Handle); }
};

// Converts pBytes from pCharset to UTF-8; bytes invalid in pCharset become U+FFFD.
// std::nullopt when iconv does not know the charset.
std::optional<std::string> ConvertToUTF8(const std::string& pBytes, const std::string& pCharset) {
  // iconv reads suffixes such as "//TRANSLIT" from the name: accept plain names only.
  const bool plainName =
      pCharset.size() <= 40 && std::all_of(pCharset.begin(), pCharset.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == ':';
      });
  if (!plainName) {
    return std::nullopt;
  }
  iconv_t cd = iconv_open("UTF-8", pCharset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return std::nullopt;
  }
  TIconvCloser closer{cd};
  std::string out;
  out.reserve(pBytes.size());
  char* in = const_cast<char*>(pBytes.data());
  std::size_t inLeft = pBytes.size();
  char buffer[4096];
  while (true) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    // A null input flushes the shift state of stateful encodings at the end.
    const std::size_t rc = inLeft > 0 ? iconv(cd, &in, &inLeft, &outPtr, &outLeft)
                                      : iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    if (rc != static_cast<std::size_t>(-1)) {
      if (inLeft == 0) {
        break;
      }
      continue;
    }
    if (errno == E2BIG) {
      continue;
    }
    // An invalid or truncated sequence: mark it and go on with the next byte.
    out += "\xEF\xBF\xBD";
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

class TResponse final : public IHTTPResponse {
 public:
  TResponse(std::int32_t pStatusCode, std::string pStatusText, std::string pVersion,
            TNetHeaders pHeaders, std::string pBody)
      : FStatusCode(pStatusCode),
        FStatusText(std::move(pStatusText)),
        FVersion(std::move(pVersion)),
        FHeaders(std::move(pHeaders)),
        FBody(std::move(pBody)) {}

  std::int32_t StatusCode() const override { return FStatusCode; }
  std::string StatusText() const override { return FStatusText; }
  std::string Version() const override { return FVersion; }

  std::string HeaderValue(const std::string& pName) const override {
    for (const auto& header : FHeaders) {
      if (EqualsNoCase(header.Name, pName)) {
        return header.Value;
      }
    }
    return {};
  }

  std::string ContentAsString() const override {
    std::call_once(FDecodedOnce, [this] { FDecoded = Decode(); });
    return FDecoded;
  }

  const std::string& ContentAsBytes() const override { return FBody; }

 private:
  std::string Decode() const {
    const std::string charset = CharsetOf(HeaderValue("Content-Type"));
    if (charset.empty() || charset == "utf-8" || charset == "utf8") {
      return FBody;
    }
    // An unknown charset: the bytes as they came; a JSON parse then judges them.
    return ConvertToUTF8(FBody, charset).value_or(FBody);
  }

  std::int32_t FStatusCode;
  std::string FStatusText;
  std::string FVersion;
  TNetHeaders FHeaders;
  std::string FBody;
  mutable std::once_flag FDecodedOnce;
  mutable std::string FDecoded;
};

// ---------------------------------------------------------------------------------------
// One transfer (one hop of a redirect chain)

struct TTransfer {
  std::string Body;
  TNetHeaders Headers;
  std::string Version;
  std::string Reason;
  std::size_t HeaderBytes = 0;  // each kind kept under the cap on its own
  bool Overflow = false;
  bool CallbackFailed = false;
  bool Connected = false;
  bool AnyByte = false;
  TClock::time_point LastActivity;
  char Error[CURL_ERROR_SIZE] = {};

  bool Arrived(std::size_t& pCounter, std::size_t pBytes) noexcept {
    AnyByte = true;
    LastActivity = TClock::now();
    if (pBytes > kMaxResponseBytes - pCounter) {
      Overflow = true;
      return false;
    }
    pCounter += pBytes;
    return true;
  }

  void HeaderLine(std::string_view pLine) {
    while (!pLine.empty() && (pLine.back() == '\n' || pLine.back() == '\r')) {
      pLine.remove_suffix(1);
    }
    if (pLine.substr(0, 5) == "HTTP/") {
      // A new status line starts a new header block: an interim 1xx answer or the final one.
      Headers.clear();
      const std::size_t sp1 = pLine.find(' ');
      Version = std::string(pLine.substr(0, sp1));
      Reason.clear();
      if (sp1 != std::string_view::npos) {
        const std::size_t sp2 = pLine.find(' ', sp1 + 1);
        if (sp2 != std::string_view::npos) {
          Reason = std::string(TrimBlanks(pLine.substr(sp2 + 1)));
        }
      }
      return;
    }
    if (pLine.empty()) {
      return;
    }
    if ((pLine.front() == ' ' || pLine.front() == '\t') && !Headers.empty()) {
      // An obsolete folded line continues the previous value.
      Headers.back().Value += ' ';
      Headers.back().Value += TrimBlanks(pLine);
      return;
    }
    const std::size_t colon = pLine.find(':');
    if (colon == std::string_view::npos) {
      return;
    }
    Headers.push_back({std::string(TrimBlanks(pLine.substr(0, colon))),
                       std::string(TrimBlanks(pLine.substr(colon + 1)))});
  }
};

extern "C" std::size_t OnHeader(char* pData, std::size_t pSize, std::size_t pCount, void* pUser) {
  auto* t = static_cast<TTransfer*>(pUser);
  const std::size_t bytes = pSize * pCount;
  if (!t->Arrived(t->HeaderBytes, bytes)) {
    return 0;
  }
  try {
    t->HeaderLine(std::string_view(pData, bytes));
  } catch (...) {
    t->CallbackFailed = true;
    return 0;
  }
  return bytes;
}

extern "C" std::size_t OnBody(char* pData, std::size_t pSize, std::size_t pCount, void* pUser) {
  auto* t = static_cast<TTransfer*>(pUser);
  const std::size_t bytes = pSize * pCount;
  std::size_t bodyBytes = t->Body.size();
  if (!t->Arrived(bodyBytes, bytes)) {
    return 0;
  }
  try {
    t->Body.append(pData, bytes);
  } catch (...) {
    t->CallbackFailed = true;
    return 0;
  }
  return bytes;
}

// Called once the connection (TCP, TLS, proxy) is ready: from now on the answer is awaited.
extern "C" int OnConnected(void* pUser, char*, char*, int, int) {
  auto* t = static_cast<TTransfer*>(pUser);
  t->Connected = true;
  t->LastActivity = TClock::now();
  return CURL_PREREQFUNC_OK;
}

// Keeps an easy handle inside a multi handle for exactly one transfer.
// One multi handle per thread: it holds the connection cache, so lookups on a thread reuse
// connections (and TLS sessions) to the same host. It is taken on the thread that runs the
// exchange, and a handle is attached to it only for one synchronous transfer, so exchanges
// never share it across threads or overlap on it.
CURLM* ThreadMulti() {
  thread_local TMultiHandle tMulti(curl_multi_init());
  if (!tMulti) {
    throw ENetHTTPClientException("libcurl could not create a handle");
  }
  return tMulti.get();
}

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

}  // namespace

// ---------------------------------------------------------------------------------------

struct TNetHTTPClient::TImpl {
  // The multi handle owns the connection cache, so both live as long as the client.
  TEasyHandle Easy;

  struct THop {
    std::string Method;
    std::string URL;
    const std::string* Body;
    bool SendExtraHeaders;
    bool SendContentType;  // off once a redirect has turned the exchange into a bodiless GET
  };

  std::shared_ptr<IHTTPResponse> Perform(const TNetHTTPClient& pClient, const THop& pHop,
                                         const TNetHeaders& pExtra, std::int32_t pConnect,
                                         std::int32_t pResponse, std::string& pRedirectURL,
                                         long& pCode);
};

TNetHTTPClient::TNetHTTPClient() : FImpl(std::make_unique<TImpl>()) {
  EnsureCurlInitialised();
  FImpl->Easy.reset(curl_easy_init());
  if (!FImpl->Easy) {
    throw ENetHTTPClientException("libcurl could not create a handle");
  }
}

TNetHTTPClient::~TNetHTTPClient() = default;

std::shared_ptr<IHTTPResponse> TNetHTTPClient::TImpl::Perform(
    const TNetHTTPClient& pClient, const THop& pHop, const TNetHeaders& pExtra,
    std::int32_t pConnect, std::int32_t pResponse, std::string& pRedirectURL, long& pCode) {
  CURL* easy = Easy.get();
  curl_easy_reset(easy);
  // The handle keeps pointers to this frame's buffers: drop them when it ends.
  struct TResetOnExit {
    CURL* Easy;
    ~TResetOnExit() { curl_easy_reset(Easy); }
  } resetOnExit{easy};
  TTransfer t;

  // Header list: the client's fixed headers, then the caller's in order.
  TNetHeaders sent;
  const auto addFixed = [&](const char* pName, const std::string& pValue) {
    if (!pValue.empty()) {
      sent.push_back({pName, pValue});
    }
  };
  addFixed("Accept", pClient.Accept);
  addFixed("Accept-Charset", pClient.AcceptCharset);
  addFixed("User-Agent", pClient.UserAgent);
  if (pHop.SendContentType) {
    addFixed("Content-Type", pClient.ContentType);
  }
  if (pHop.SendExtraHeaders) {
    sent.insert(sent.end(), pExtra.begin(), pExtra.end());
  }
  const auto isSent = [&](std::string_view pName) {
    return std::any_of(sent.begin(), sent.end(),
                       [&](const TNameValuePair& h) { return EqualsNoCase(h.Name, pName); });
  };
  TSlist list;
  const auto append = [&](const std::string& pLine) {
    curl_slist* next = curl_slist_append(list.get(), pLine.c_str());
    if (next == nullptr) {
      throw ENetHTTPClientException("Out of memory");
    }
    (void)list.release();
    list.reset(next);
  };
  for (const auto& header : sent) {
    // "Name;" is libcurl's way to send a header with an empty value.
    append(header.Value.empty() ? header.Name + ";" : header.Name + ": " + header.Value);
  }
  // "Name:" removes a header libcurl would add of its own accord.
  if (!isSent("Accept")) {
    append("Accept:");
  }
  if (!isSent("Expect")) {
    append("Expect:");
  }
  if (!isSent("Content-Type")) {
    append("Content-Type:");  // libcurl's form type for POST
  }

  SetOption(easy, CURLOPT_URL, pHop.URL.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  SetOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  SetOption(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  SetOption(easy, CURLOPT_ERRORBUFFER, t.Error);
  SetOption(easy, CURLOPT_NOSIGNAL, 1L);
  SetOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
  SetOption(easy, CURLOPT_ACCEPT_ENCODING, "");
  SetOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  SetOption(easy, CURLOPT_HTTPHEADER, list.get());
  SetOption(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBytes));
  // libcurl reads 0 as its built-in 300 s; no limit is asked for here.
  SetOption(easy, CURLOPT_CONNECTTIMEOUT_MS,
            pConnect > 0 ? static_cast<long>(pConnect) : static_cast<long>(INT_MAX));
  SetOption(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  SetOption(easy, CURLOPT_HEADERDATA, &t);
  SetOption(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  SetOption(easy, CURLOPT_WRITEDATA, &t);
  SetOption(easy, CURLOPT_PREREQFUNCTION, &OnConnected);
  SetOption(easy, CURLOPT_PREREQDATA, &t);
  if (const std::string caFile = CAFile(); !caFile.empty()) {
    SetOption(easy, CURLOPT_CAINFO, caFile.c_str());
  }

  if (pHop.Body != nullptr) {
    SetOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(pHop.Body->size()));
    SetOption(easy, CURLOPT_POSTFIELDS, pHop.Body->data());
    if (pHop.Method != "POST") {
      SetOption(easy, CURLOPT_CUSTOMREQUEST, pHop.Method.c_str());
    }
  } else if (pHop.Method == "GET") {
    SetOption(easy, CURLOPT_HTTPGET, 1L);
  } else if (pHop.Method == "HEAD") {
    SetOption(easy, CURLOPT_NOBODY, 1L);
  } else if (pHop.Method == "POST") {
    SetOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    SetOption(easy, CURLOPT_POSTFIELDS, "");
  } else {
    SetOption(easy, CURLOPT_CUSTOMREQUEST, pHop.Method.c_str());
  }

  std::optional<CURLcode> result;
  {
    CURLM* const multi = ThreadMulti();
    TMultiAttachment attachment(multi, easy);
    curl_off_t uploaded = 0;
    while (true) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        throw ENetHTTPClientException(curl_multi_strerror(mc));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
        }
      }
      if (result) {
        break;
      }
      if (running == 0) {
        throw ENetHTTPClientException("The transfer ended without a result");
      }
      const TClock::time_point now = TClock::now();
      // A slow upload is progress too.
      curl_off_t up = 0;
      if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up) == CURLE_OK && up != uploaded) {
        uploaded = up;
        t.LastActivity = now;
      }
      long waitMs = 1000;
      if (t.Connected && pResponse > 0) {
        const TClock::time_point deadline = t.LastActivity + std::chrono::milliseconds(pResponse);
        if (now >= deadline) {
          throw ENetHTTPClientException(
              t.AnyByte ? "The answer stalled for " + std::to_string(pResponse) + " ms"
                        : "No answer within " + std::to_string(pResponse) + " ms");
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        waitMs = std::min<long>(waitMs, static_cast<long>(left));
      }
      long curlWait = -1;
      if (curl_multi_timeout(multi, &curlWait) == CURLM_OK && curlWait >= 0) {
        waitMs = std::min(waitMs, curlWait);
      }
      if (waitMs > 0) {
        const CURLMcode pc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
        if (pc != CURLM_OK) {
          throw ENetHTTPClientException(curl_multi_strerror(pc));
        }
      }
    }
  }

  if (t.Overflow || *result == CURLE_FILESIZE_EXCEEDED) {
    throw ENetHTTPClientException("Answer larger than 16 MiB");
  }
  if (t.CallbackFailed) {
    throw ENetHTTPClientException("Out of memory while receiving the answer");
  }
  if (*result == CURLE_OPERATION_TIMEDOUT && !t.Connected) {
    throw ENetHTTPClientException("Connection timed out after " + std::to_string(pConnect) + " ms");
  }
  if (*result != CURLE_OK) {
    throw ENetHTTPClientException(t.Error[0] != '\0' ? std::string(t.Error)
                                                     : std::string(curl_easy_strerror(*result)));
  }

  pCode = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &pCode);
  pRedirectURL.clear();
  char* location = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    pRedirectURL = location;
  }
  return std::make_shared<TResponse>(static_cast<std::int32_t>(pCode), std::move(t.Reason),
                                     std::move(t.Version), std::move(t.Headers), std::move(t.Body));
}

std::shared_ptr<IHTTPResponse> TNetHTTPClient::Execute(
    const std::string& pMethod, const std::string& pURL, const TNetHeaders& pHeaders,
    const std::string* pBody, std::int32_t pConnectionTimeout, std::int32_t pResponseTimeout) {
  if (pConnectionTimeout < 0 || pResponseTimeout < 0) {
    throw std::invalid_argument(
        "Invalid timeout: " + std::to_string(std::min(pConnectionTimeout, pResponseTimeout)) +
        " ms");
  }
  if (!IsToken(pMethod)) {
    throw std::invalid_argument("Invalid HTTP method");
  }
  CheckHeader("Accept", Accept);
  CheckHeader("Accept-Charset", AcceptCharset);
  CheckHeader("User-Agent", UserAgent);
  CheckHeader("Content-Type", ContentType);
  for (const auto& header : pHeaders) {
    CheckHeader(header.Name, header.Value);
  }
  // The URL may carry a key in its query, so it stays out of the message.
  const std::optional<TOrigin> origin = ParseOrigin(pURL);
  if (!origin) {
    throw std::invalid_argument("Malformed URL");
  }
  if (!IsHTTPScheme(origin->Scheme)) {
    throw std::invalid_argument("Unsupported URL scheme \"" + origin->Scheme +
                                "\": only http and https are allowed");
  }

  TImpl::THop hop{pMethod, pURL, pBody, true, true};
  TOrigin current = *origin;
  for (int redirects = 0;; ++redirects) {
    std::string redirectURL;
    long code = 0;
    auto response = FImpl->Perform(*this, hop, pHeaders, pConnectionTimeout, pResponseTimeout,
                                   redirectURL, code);
    if (!HandleRedirects || !IsFollowedRedirect(code) || redirectURL.empty()) {
      return response;
    }
    if (redirects >= MaxRedirects) {
      throw ENetHTTPClientException("Too many redirects");
    }
    const std::optional<TOrigin> next = ParseOrigin(redirectURL);
    if (!next || !IsHTTPScheme(next->Scheme)) {
      throw ENetHTTPClientException("Redirect to a URL that is not http or https refused");
    }
    if (current.Scheme == "https" && next->Scheme == "http") {
      throw ENetHTTPClientException("Redirect from https to http refused");
    }
    // The caller's headers may hold keys meant for the first host only; once dropped, they
    // stay dropped for the rest of the chain.
    if (!(*next == current)) {
      hop.SendExtraHeaders = false;
    }
    if ((code == 303 && hop.Method != "HEAD") ||
        ((code == 301 || code == 302) && hop.Method == "POST")) {
      hop.Method = "GET";
      hop.Body = nullptr;
      hop.SendContentType = false;
    }
    hop.URL = std::move(redirectURL);
    current = *next;
  }
}

std::shared_ptr<IHTTPResponse> TNetHTTPRequest::Execute(const TNetHeaders& pHeaders) {
  if (FClient == nullptr) {
    throw std::logic_error("The HTTP request is not linked to a client");
  }
  return FClient->Execute(MethodString, URL, pHeaders, FHasBody ? &FBody : nullptr,
                          ConnectionTimeout, ResponseTimeout);
}

}  // namespace orbisto
