#include "lookup/platform/http.h"

#include "lookup/platform/curl_loader.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <orbisto/cancel.h>
#include "lookup/platform/event_loop.h"
#include "lookup/platform/http_connections.h"
#include "lookup/platform/http_handles.h"
#include "lookup/platform/http_internal.h"
#include "lookup/platform/http_origin.h"
#include "lookup/platform/http_transfer.h"
#include "lookup/platform/settings.h"
#include "lookup/platform/text.h"

namespace orbisto {

void EnsureCurlInitialised() {
  static std::once_flag sOnce;
  std::call_once(sOnce, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw ENetHTTPClientException("libcurl could not be initialised");
    }
  });
}

namespace {

using enum TOrbistoTransportCause;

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

bool IsHTTPScheme(const std::string& pScheme) {
  return pScheme == "http" || pScheme == "https";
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

}  // namespace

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
