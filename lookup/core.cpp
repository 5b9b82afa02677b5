/*
 * Runs one lookup from settings to record. A provider holds the key and times under a lock;
 * Execute claims the request, borrows the thread's HTTP client, copies those settings, sends,
 * checks and parses the answer, and hands the parsed document to a response that maps it in Parse.
 * Failures on that path are rethrown as one request exception carrying the URL, method and status.
 * The document belongs to the request and is dropped when the run ends, so a response may read it
 * only during Parse.
 */
#include "lookup/core.h"

#include <orbisto/services.h>

#include <limits>

#include "lookup/platform/settings.h"
#include "lookup/platform/text.h"

namespace orbisto {

// ---- JSON reads ----

bool TryReadText(const TJSONValue* pRoot, std::string_view pPath, std::string& pText) {
  pText.clear();
  const TJSONValue* value = FindValue(pRoot, pPath);
  if (value == nullptr) {
    return false;
  }
  switch (value->Kind()) {
    case TJSONKind::String:
    // A number is handed over as its own text, with no trip through floating point that could
    // change its digits.
    case TJSONKind::Number:
      pText = value->Text();
      return true;
    case TJSONKind::True:
      pText = "true";
      return true;
    case TJSONKind::False:
      pText = "false";
      return true;
    // A null member counts as found and gives empty text, while a missing one answers false.
    case TJSONKind::Null:
      return true;
    case TJSONKind::Object:
    case TJSONKind::Array:
      break;
  }
  return false;
}

bool TryReadNumber(const TJSONValue* pRoot, std::string_view pPath, long double& pNumber) {
  const TJSONValue* value = FindValue(pRoot, pPath);
  // Strings are tried as well, so a service that quotes its numbers is read the same way.
  if (value == nullptr || !(value->IsNumber() || value->IsString())) {
    return false;
  }
  return TryStrToFloat(value->Text(), pNumber);
}

bool TryReadBoolean(const TJSONValue* pRoot, std::string_view pPath, bool& pValue) {
  const TJSONValue* value = FindValue(pRoot, pPath);
  if (value == nullptr) {
    return false;
  }
  switch (value->Kind()) {
    case TJSONKind::True:
      pValue = true;
      return true;
    case TJSONKind::False:
      pValue = false;
      return true;
    // Text and numbers count only if TryStrToBool accepts them; null, objects and arrays answer
    // false and leave pValue alone.
    case TJSONKind::String:
    case TJSONKind::Number:
      return TryStrToBool(value->Text(), pValue);
    default:
      return false;
  }
}

// ---- Provider ----

TOrbistoProviderCustom::TOrbistoProviderCustom(const std::shared_ptr<IOrbisto>& pParent,
                                               const std::string& pIP)
    : FOrbisto(pParent), FIP(pIP) {}

std::string TOrbistoProviderCustom::GetAPIKey() const {
  const std::lock_guard lock(FLock);
  return FAPIKey;
}

std::int32_t TOrbistoProviderCustom::GetTimeout() const {
  const std::lock_guard lock(FLock);
  return FTimeout;
}

std::shared_ptr<IOrbistoProvider> TOrbistoProviderCustom::SetAPIKey(const std::string& pAPIKey) {
  // Trimming happens before the lock is taken, and the swap leaves the old key in this local, so
  // its memory is freed after the lock is released.
  std::string key = Trim(pAPIKey);
  {
    const std::lock_guard lock(FLock);
    FAPIKey.swap(key);
  }
  return shared_from_this();
}

std::shared_ptr<IOrbistoProvider> TOrbistoProviderCustom::SetTimeout(std::int32_t pTimeout) {
  {
    const std::lock_guard lock(FLock);
    FTimeout = pTimeout;
  }
  return shared_from_this();
}

std::shared_ptr<IOrbistoProvider> TOrbistoProviderCustom::SetDeadline(std::int32_t pDeadline) {
  {
    const std::lock_guard lock(FLock);
    FDeadline = pDeadline;
  }
  return shared_from_this();
}

std::int32_t TOrbistoProviderCustom::GetDeadline() const {
  const std::lock_guard lock(FLock);
  // A deadline that was set wins, zero included; only a negative one is derived from the time-out.
  if (FDeadline >= 0) {
    return FDeadline;
  }
  if (FTimeout <= 0) {
    return 0;
  }
  // Multiplied in 64 bits and then capped: 10000 gives 30000, while 1000000000 gives 3000000000,
  // which is cut to 2147483647 instead of overflowing.
  const std::int64_t derived = 3 * static_cast<std::int64_t>(FTimeout);
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(derived, std::numeric_limits<std::int32_t>::max()));
}

void TOrbistoProviderCustom::Configure(TOrbistoProviderKind pKind) {
  const TOrbistoService* service = FindOrbistoService(pKind);
  if (service == nullptr) {
    throw std::logic_error("a provider without a row in the service table");
  }
  FID = std::string(service->ID);
  const std::string_view name = service->SettingName();
  // A refused URL setting is kept as text rather than raised here; TakeSettings raises it when a
  // request runs.
  try {
    FURL = ProviderBaseURL(name, service->DefaultURL);
  } catch (const ESettingException& e) {
    FURL.clear();
    FURLFault = e.what();
  }
  FAPIKey = service->NeedsKey() ? ProviderAPIKey(name) : std::string();
}

// ---- Request ----

TOrbistoRequestCustom::TOrbistoRequestCustom(const std::shared_ptr<IOrbistoProvider>& pParent,
                                             const std::string& pIP)
    : FOrbistoProvider(pParent),
      FIP(pIP),
      FProvider(pParent->GetID()),
      FHttpRequest(std::make_unique<TNetHTTPRequest>()) {}

TOrbistoRequestCustom::~TOrbistoRequestCustom() = default;

namespace {

// One client per thread, made on first use and kept until the thread ends. It outlives the
// requests that borrow it, so its fields still hold what the previous one set.
TNetHTTPClient& ThreadClient() {
  thread_local TNetHTTPClient tClient;
  return tClient;
}

}  // namespace

TOrbistoRequestCustom::TOrbistoRequestCustom(const std::shared_ptr<IOrbistoProvider>& pParent,
                                             const std::string& pIP, TNoTransport)
    : FOrbistoProvider(pParent), FIP(pIP), FProvider(pParent->GetID()) {}

std::shared_ptr<IOrbistoRequest> TOrbistoRequestCustom::SetResponseLanguage(
    const std::string& pLanguage) {
  FResponseLanguage = pLanguage;
  return shared_from_this();
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestCustom::Execute() {
  // A second caller must not touch the exchange, the URL or the answer of the running one.
  if (FExecuting.exchange(true, std::memory_order_acquire)) {
    throw EOrbistoRequestException(orbEXCEPTION_UNKNOWN, FProvider, {}, 0, {}, {},
                                   "This request is already executing.");
  }
  // The destructor ends the run on a normal return and on an exception alike; without it one
  // failed lookup would leave the request marked as executing for good.
  struct TRunEnd {
    TOrbistoRequestCustom& Request;
    ~TRunEnd() { Request.EndRun(); }
  } runEnd{*this};
  return Run();
}

void TOrbistoRequestCustom::EndRun() noexcept {
  // A request kept for later must not hold an answer, nor the thread's client.
  FDocument.reset();
  FHttpRequest->SetClient(nullptr);
  FHttpClient = nullptr;
  // Released last: the store pairs with the acquire in Execute, so a thread that claims the
  // request next sees the document and client already cleared.
  FExecuting.store(false, std::memory_order_release);
}

void TOrbistoRequestCustom::TakeSettings(const IOrbistoProvider& pProvider) {
  // The fault text is not part of the provider interface, hence the cast; a provider of another
  // class skips this check.
  if (const auto* custom = dynamic_cast<const TOrbistoProviderCustom*>(&pProvider);
      custom != nullptr && !custom->URLFault().empty()) {
    throw EOrbistoException(orbEXCEPTION_UNKNOWN, FProvider, custom->URLFault());
  }
  // Copied into the request, so a key or time-out changed during the exchange takes effect from
  // the next run.
  FBaseURL = pProvider.GetURL();
  FAPIKey = pProvider.GetAPIKey();
  const std::int32_t timeout = pProvider.GetTimeout();
  // The same time-out limits connecting and waiting for the answer separately; the deadline is a
  // value of its own.
  FHttpRequest->ConnectionTimeout = timeout;
  FHttpRequest->ResponseTimeout = timeout;
  FHttpRequest->Deadline = pProvider.GetDeadline();
}

void TOrbistoRequestCustom::TakeThreadClient() {
  FHttpClient = &ThreadClient();
  FHttpRequest->SetClient(FHttpClient);
  // Every field, since the last request on this thread may have been another service's.
  FHttpRequest->MethodString = "GET";
  FHttpRequest->ClearSourceStream();
  FHttpClient->Accept = "application/json";
  FHttpClient->AcceptCharset.clear();
  FHttpClient->UserAgent = "Orbisto";
  FHttpClient->ContentType.clear();
  FHttpClient->HandleRedirects = true;
  FHttpClient->MaxRedirects = 5;
}

EOrbistoRequestException TOrbistoRequestCustom::Failure(TOrbistoExceptionKind pKind,
                                                        const std::string& pProviderID,
                                                        const std::string& pMessage,
                                                        TOrbistoTransportCause pCause,
                                                        const IHTTPResponse* pResponse) const {
  // The URL and method are read from the transport as they stand now, so a failure before the URL
  // is set reports the earlier value. Without a response the status is 0 and its text empty.
  EOrbistoRequestException error(
      pKind, pProviderID, FHttpRequest->URL, pResponse ? pResponse->StatusCode() : 0,
      pResponse ? pResponse->StatusText() : std::string(), FHttpRequest->MethodString, pMessage);
  error.SetCause(pCause);
  if (pResponse) {
    // What a caller may act on; never the whole header block.
    TOrbistoHeaders headers;
    for (const char* name : {"Retry-After"}) {
      std::string value = pResponse->HeaderValue(name);
      // An absent or empty header is left out, so callers never see a blank entry.
      if (!value.empty()) {
        headers.emplace_back(name, std::move(value));
      }
    }
    error.SetResponseHeaders(std::move(headers));
  }
  return error;
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestCustom::Run() {
  // The request holds its provider weakly; this lock keeps it alive for the whole run, or fails if
  // its last owner has let go.
  const auto provider = FOrbistoProvider.lock();
  if (!provider) {
    throw EOrbistoRequestException(orbEXCEPTION_UNKNOWN, FProvider, FHttpRequest->URL, 0, {},
                                   FHttpRequest->MethodString,
                                   "The provider of this request has been released.");
  }
  TakeThreadClient();
  // Declared outside the try so that the handlers can still report the status of an answer that
  // arrived but was rejected.
  std::shared_ptr<IHTTPResponse> response;
  try {
    // Inside the try, so that a refused URL setting is reported in the same form as a failed
    // exchange.
    TakeSettings(*provider);
    InternalExecute(response);
    if (response && response->StatusCode() == 200) {
      return GetResponse(*response);
    }
    // Reached when an InternalExecute override returns without a response or with a status other
    // than 200; the base version raises for the latter.
    return nullptr;
  } catch (const EOrbistoTransportFailure& e) {
    // This handler must stay ahead of the base class one, which would match too and lose the
    // transport cause.
    throw Failure(e.Kind(), e.Provider(), e.what(), e.Cause(), response.get());
  } catch (const EOrbistoException& e) {
    throw Failure(e.Kind(), e.Provider(), e.what(), TOrbistoTransportCause::None, response.get());
  } catch (const std::exception& e) {
    throw Failure(orbEXCEPTION_UNKNOWN, FProvider, e.what(), TOrbistoTransportCause::None,
                  response.get());
  }
}

std::shared_ptr<IHTTPResponse> TOrbistoRequestCustom::Send() {
  return FHttpRequest->Execute(FRequestHeaders);
}

void TOrbistoRequestCustom::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  try {
    // Stored through the reference before any check, so Run still has the response when a check
    // below raises.
    pResponse = Send();
  } catch (const ENetHTTPClientException& e) {
    throw EOrbistoTransportFailure(FProvider, e.what(), e.Cause());
  } catch (const std::exception& e) {
    throw EOrbistoException(orbEXCEPTION_UNKNOWN, FProvider, e.what());
  }
  // Checked and parsed where it is: a failed lookup never copies the body.
  const std::string& body = pResponse->ContentAsString();
  // A view into body, not a copy, so body must stay unchanged until parsing is done.
  const std::string_view trimmed = TrimView(body);
  // An error status with an empty body is reported as no content, by design.
  if (trimmed.empty()) {
    throw EOrbistoException(orbEXCEPTION_NO_CONTENT, FProvider, "Without content.");
  }
  // Tested after the empty check: a 503 with a blank body is reported as no content, a 404 with
  // text as an API error quoting that text, cut by CutText.
  if (pResponse->StatusCode() != 200) {
    throw EOrbistoException(orbEXCEPTION_API, FProvider, CutText(trimmed));
  }
  ParseAnswer(trimmed);
}

void TOrbistoRequestCustom::ParseAnswer(std::string_view pText) {
  TJSONFault fault = TJSONFault::None;
  FDocument = ParseJSONValue(pText, &fault);
  // Refused whether or not the service's answers are checked: no geolocation is that large.
  if (fault == TJSONFault::TooManyValues) {
    throw EOrbistoException(
        orbEXCEPTION_JSON_INVALID, FProvider,
        "JSON invalid: the answer has more than " + std::to_string(kMaxJSONValues) + " values");
  }
  if (fault == TJSONFault::TooMuchText) {
    throw EOrbistoException(orbEXCEPTION_JSON_INVALID, FProvider,
                            "JSON invalid: the answer has more than " +
                                std::to_string(kMaxJSONTextBytes) + " bytes of text");
  }
  // With the check switched off, an answer that is no JSON leaves FDocument null: CheckSuccessFlag
  // then passes and the response is built from a null document.
  if (FCheckJSONValue && !FDocument) {
    throw EOrbistoException(orbEXCEPTION_JSON_INVALID, FProvider, "JSON invalid");
  }
}

const TJSONValue* TOrbistoRequestCustom::AnswerObject() const {
  if (FDocument) {
    // Called only for the exception it raises on other kinds of JSON; the result is not used.
    FDocument->AsObject();
  }
  return FDocument.get();
}

void TOrbistoRequestCustom::CheckSuccessFlag(std::string_view pMember) const {
  const TJSONValue* root = AnswerObject();
  // Starts as true, and a missing or unreadable flag also passes, so only an explicit false goes
  // on. With pMember "error", {"success":false,"error":{"code":7}} raises with {"code":7}.
  bool success = true;
  if (root == nullptr || !TryReadBoolean(root, "success", success) || success) {
    return;
  }
  if (const TJSONValue* detail = root->AsObject().GetValue(pMember)) {
    throw EOrbistoException(orbEXCEPTION_API, FProvider, CutText(detail->ToJSON()));
  }
}

// ---- Response ----

TOrbistoResponseCustom::TOrbistoResponseCustom(std::string pJSON, std::string pIP,
                                               std::string pProvider)
    : FIP(std::move(pIP)),
      FProvider(std::move(pProvider)),
      FDateTime(Now()),
      FJSON(std::move(pJSON)) {}

// Runs after the constructor because Parse is virtual: called from the base constructor, it would
// not reach the override of the finished class.
void TOrbistoResponseCustom::AfterConstruction(const TJSONValue* pDocument) {
  FDocument = pDocument;
  // Clears the pointer even if Parse raises, since the document is owned elsewhere and may be gone
  // soon after.
  struct TDocumentEnd {
    const TJSONValue*& Document;
    ~TDocumentEnd() { Document = nullptr; }
  } documentEnd{FDocument};
  Parse();
}

const TJSONValue* TOrbistoResponseCustom::Document() const {
  if (FDocument != nullptr) {
    FDocument->AsObject();
  }
  return FDocument;
}

void TOrbistoResponseCustom::ReadCoordinates(std::string_view pLocation) {
  const std::size_t comma = pLocation.find(',');
  if (comma == std::string_view::npos) {
    return;
  }
  const std::string_view rest = pLocation.substr(comma + 1);
  // For "52.5,13.4,7" the comma is at 4, so the latitude is read from "52.5" and the longitude
  // from "13.4", up to the second comma. With no second comma, find gives npos and substr takes
  // all that is left.
  TryStrToFloat(pLocation.substr(0, comma), FLatitude);
  TryStrToFloat(rest.substr(0, rest.find(',')), FLongitude);
}

std::string TOrbistoResponseCustom::ToJSON() const {
  std::string out;
  out.reserve(512);
  bool first = true;
  // The first member also writes the opening brace, so at least one must be added before the
  // closing one. Keys go out unescaped and must be plain names; pJSONValue must already be valid
  // JSON.
  auto member = [&](std::string_view pKey, std::string_view pJSONValue) {
    out += first ? "{\"" : ",\"";
    first = false;
    out += pKey;
    out += "\":";
    out += pJSONValue;
  };
  auto text = [&](std::string_view pKey, const std::string& pValue) {
    member(pKey, EscapeJSONString(pValue));
  };
  // Each member is written even when empty, in this fixed order, so unset text shows as an empty
  // string and unset coordinates as zero.
  text("ip", FIP);
  text("provider", FProvider);
  text("datetime", DateToISO8601(FDateTime));
  text("hostname", FHostName);
  text("country_code", FCountryCode);
  text("country_code3", FCountryCode3);
  text("country_name", FCountryName);
  text("country_flag", FCountryFlag);
  text("state", FState);
  text("city", FCity);
  text("zip_code", FZipCode);
  member("latitude", FormatFloat(FLatitude));
  member("longitude", FormatFloat(FLongitude));
  text("timezone_name", FTimeZoneName);
  text("timezone_offset", FTimeZoneOffset);
  text("isp", FISP);
  out += '}';
  return out;
}

}  // namespace orbisto
