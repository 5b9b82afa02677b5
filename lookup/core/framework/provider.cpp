/*
 * Carries one web lookup from a provider's settings to a finished record. Execute lets one caller
 * in and Run takes the steps in order: BuildExchange copies the settings into the thread's HTTP
 * client, PerformExchange sends and checks the answer, and ReadAnswer makes the record and hides
 * keys in it. A failure in any step is rethrown with the place it happened, and EndRun then drops
 * what the run held. The provider's key and time limits are shared between threads under a lock;
 * the client belongs to one thread or fiber. The record's JSON is written here as well.
 */
#include "lookup/core/framework/provider.h"

#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include <orbisto/masking.h>
#include <orbisto/record.h>
#include <orbisto/settings.h>

#include "lookup/platform/http.h"
#include "lookup/platform/settings.h"
#include "lookup/platform/text.h"

namespace orbisto {

// ---- Provider ----

TOrbistoProviderCustom::TOrbistoProviderCustom(const TOrbistoService& pService,
                                               const std::shared_ptr<IOrbisto>& pParent,
                                               const std::string& pIP)
    : FOrbisto(pParent), FService(pService), FIP(pIP), FID(pService.ID) {
  // A provider may be made without a facade; the language then stays empty and URL and key come
  // from the variables the row names.
  const TOrbistoSettings* settings = pParent ? pParent->Settings() : nullptr;
  if (settings != nullptr) {
    FLanguage = settings->Language;
  }
  // A local file is no URL: its provider reads its own settings.
  if (pService.Offline) {
    // The language is already taken; URL, key and fault stay empty.
    return;
  }
  // Null means "not passed". A passed key is used even when it is empty and does not fall back to
  // the variable, because the test below is on the pointer, not on the text.
  const std::string* url = nullptr;
  const std::string* key = nullptr;
  if (settings != nullptr) {
    if (const auto found = settings->URLs.find(pService.Kind); found != settings->URLs.end()) {
      url = &found->second;
    }
    if (const auto found = settings->Keys.find(pService.Kind); found != settings->Keys.end()) {
      key = &found->second;
    }
  }
  try {
    // A refusal names where the URL came from, never its value.
    FURL = url != nullptr ? CheckedBaseURL("The base URL passed for " + std::string(pService.ID),
                                           *url, pService.DefaultURL)
                          : ProviderBaseURL(pService.URLSetting, pService.DefaultURL);
  } catch (const ESettingException& e) {
    // The fault is kept instead of thrown; each web request copies it when made, and BuildExchange
    // raises it.
    FURL.clear();
    FURLFault = e.what();
  }
  if (pService.NeedsKey()) {
    FAPIKey = key != nullptr ? Trim(*key) : ProviderAPIKey(pService.KeySetting);
  }
}

std::string TOrbistoProviderCustom::GetAPIKey() const {
  const std::lock_guard lock(FLock);
  return FAPIKey;
}

std::int32_t TOrbistoProviderCustom::GetTimeout() const {
  const std::lock_guard lock(FLock);
  return FTimeout;
}

std::shared_ptr<IOrbistoProvider> TOrbistoProviderCustom::SetAPIKey(const std::string& pAPIKey) {
  std::string key = Trim(pAPIKey);
  {
    // Only the swap runs under the lock: trimming comes before it, and the old key's text is freed
    // after it is released.
    const std::lock_guard lock(FLock);
    FAPIKey.swap(key);
  }
  // Requires a provider owned by a shared_ptr, as MakeOrbistoProvider makes it; otherwise this
  // throws std::bad_weak_ptr.
  return shared_from_this();
}

std::shared_ptr<IOrbistoProvider> TOrbistoProviderCustom::SetTimeout(std::int32_t pTimeout) {
  {
    const std::lock_guard lock(FLock);
    // While no deadline is set, this moves the deadline too, since GetDeadline derives it from the
    // time-out.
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
  // A deadline of 0 or more was set explicitly and wins over the derived one.
  if (FDeadline >= 0) {
    return FDeadline;
  }
  if (FTimeout <= 0) {
    return 0;
  }
  // The default 10000 gives 30000. Multiplied in 64 bits because a time-out of 1,000,000,000 gives
  // 3,000,000,000, more than an int32 holds; the result is then capped at 2,147,483,647.
  const std::int64_t derived = 3 * static_cast<std::int64_t>(FTimeout);
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(derived, std::numeric_limits<std::int32_t>::max()));
}

// ---- One lookup ----

TOrbistoLookupCustom::TOrbistoLookupCustom(const std::shared_ptr<TOrbistoProviderCustom>& pParent,
                                           const std::string& pIP)
    : FOrbistoProvider(pParent),
      FService(pParent->Service()),
      FIP(pIP),
      FProvider(pParent->GetID()),
      FResponseLanguage(pParent->RequestLanguage()) {}

std::shared_ptr<IOrbistoRequest> TOrbistoLookupCustom::SetResponseLanguage(
    const std::string& pLanguage) {
  // Stored without a lock, unlike the provider's settings, so it belongs before Execute and not
  // beside a running one.
  FResponseLanguage = pLanguage;
  return shared_from_this();
}

std::shared_ptr<IOrbistoResponse> TOrbistoLookupCustom::Execute() {
  // A second caller must not touch the exchange, the URL or the answer of the running one.
  if (FExecuting.exchange(true, std::memory_order_acquire)) {
    // Thrown before runEnd exists, so the refused caller does not clear the flag of the run in
    // progress.
    throw UnknownRequestException(FProvider, "This request is already executing.");
  }
  struct TRunEnd {
    TOrbistoLookupCustom& Request;
    // Runs on success and on an exception alike. EndRun must come before the flag is released, or
    // the next caller could enter while this run's state is being cleared.
    ~TRunEnd() {
      Request.EndRun();
      Request.FExecuting.store(false, std::memory_order_release);
    }
  } runEnd{*this};
  return Run();
}

EOrbistoRequestException TOrbistoLookupCustom::Failure(TOrbistoExceptionKind pKind,
                                                       const std::string& pProviderID,
                                                       const std::string& pMessage,
                                                       TOrbistoTransportCause pCause) const {
  // Place is read while the error is being made, before EndRun drops the answer it reports on.
  TOrbistoRunPlace place = Place();
  EOrbistoRequestException error(pKind, pProviderID, std::move(place.URL), place.StatusCode,
                                 std::move(place.StatusText), std::move(place.Method), pMessage);
  error.SetCause(pCause);
  error.SetResponseHeaders(std::move(place.ResponseHeaders));
  return error;
}

std::shared_ptr<IOrbistoResponse> TOrbistoLookupCustom::Run() {
  // The locked pointer is held to the end of the run, so the provider cannot be destroyed in the
  // middle of it.
  const auto provider = FOrbistoProvider.lock();
  if (!provider) {
    throw Failure(orbEXCEPTION_UNKNOWN, FProvider,
                  "The provider of this request has been released.", TOrbistoTransportCause::None);
  }
  // The handlers go from the most derived class to the most general. With the first two swapped, a
  // transport failure would be caught as a plain EOrbistoException and lose its cause.
  try {
    BuildExchange(*provider);
    PerformExchange();
    return ReadAnswer();
  } catch (const EOrbistoTransportFailure& e) {
    throw Failure(e.Kind(), e.Provider(), e.what(), e.Cause());
  } catch (const EOrbistoException& e) {
    throw Failure(e.Kind(), e.Provider(), e.what(), TOrbistoTransportCause::None);
  } catch (const std::exception& e) {
    // An error from outside the lookup's own classes names no provider, so the request's own ID is
    // used.
    throw Failure(orbEXCEPTION_UNKNOWN, FProvider, e.what(), TOrbistoTransportCause::None);
  }
}

// ---- The network's stand-in ----

namespace {

thread_local TOrbistoExchangeStandIn* tStandIn = nullptr;

}  // namespace

TOrbistoExchangeStandIn::TOrbistoExchangeStandIn() : FPrevious(tStandIn) {
  tStandIn = this;
}

TOrbistoExchangeStandIn::~TOrbistoExchangeStandIn() {
  tStandIn = FPrevious;
}

// ---- Web request ----

namespace {

// A fiber of an event loop has its own: the fibers of one thread run exchanges side by side.
TNetHTTPClient& ThreadClient() {
  if (TNetHTTPClient* own = FiberHTTPClient()) {
    return *own;
  }
  // Made at the thread's first use and kept, so later requests on this thread share the client.
  thread_local TNetHTTPClient tClient;
  return tClient;
}

}  // namespace

TOrbistoRequestCustom::TOrbistoRequestCustom(const std::shared_ptr<TOrbistoProviderCustom>& pParent,
                                             const std::string& pIP)
    : TOrbistoLookupCustom(pParent, pIP),
      FHttpRequest(std::make_unique<TNetHTTPRequest>()),
      FCheckJSONValue(pParent->Service().ChecksJSON),
      FURLFault(pParent->URLFault()) {}

TOrbistoRequestCustom::~TOrbistoRequestCustom() = default;

void TOrbistoRequestCustom::BuildExchange(const IOrbistoProvider& pProvider) {
  // Chosen anew for each run, since a request may be executed on a different thread than last
  // time.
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
  // Raised here, inside Run's wrapping, so a refused setting reaches the caller as an ordinary
  // request failure.
  if (!FURLFault.empty()) {
    throw EOrbistoException(orbEXCEPTION_UNKNOWN, FProvider, FURLFault);
  }
  // Copies for this run: a key or time-out changed on the provider from here on counts for the
  // next run.
  FBaseURL = pProvider.GetURL();
  FAPIKey = pProvider.GetAPIKey();
  const std::int32_t timeout = pProvider.GetTimeout();
  FHttpRequest->ConnectionTimeout = timeout;
  FHttpRequest->ResponseTimeout = timeout;
  FHttpRequest->Deadline = pProvider.GetDeadline();
}

void TOrbistoRequestCustom::PerformExchange() {
  // The answer goes into the member before it is checked, so when a check throws, Place can still
  // give its status and headers.
  InternalExecute(FAnswer);
}

namespace {

// The mask of the keys in use, made again only when they change: a record is masked on every
// web lookup, and the keys seldom change within a thread.
const TOrbistoKeyMask& KeysInUse(const std::string& pRequestKey) {
  // One copy per thread, so no lock is needed. The returned reference holds until the next call on
  // this thread with other keys.
  thread_local std::vector<std::string> tKeys;
  thread_local TOrbistoKeyMask tMask;
  std::vector<std::string> keys = OrbistoConfiguredKeys();
  // The request's key may come from the facade's settings or SetAPIKey. If it is empty or a
  // duplicate, the mask's constructor drops it.
  keys.push_back(pRequestKey);
  if (keys != tKeys) {
    // The mask is built before tKeys is updated: if building throws, the lists still differ and
    // the next call tries again.
    tMask = TOrbistoKeyMask(keys);
    tKeys = std::move(keys);
  }
  return tMask;
}

}  // namespace

std::shared_ptr<IOrbistoResponse> TOrbistoRequestCustom::ReadAnswer() {
  // InternalExecute has already thrown for any status but 200, so this does not decide what a
  // failed lookup reports.
  if (!FAnswer || FAnswer->StatusCode() != 200) {
    return nullptr;
  }
  std::shared_ptr<IOrbistoResponse> record = GetResponse(*FAnswer);
  // A service that echoes the key into a field must not hand it to any front end.
  if (auto* fields = dynamic_cast<TOrbistoResponseCustom*>(record.get())) {
    // A null record, or one of another class, fails the cast and is returned as it is.
    if (const TOrbistoKeyMask& mask = KeysInUse(FAPIKey); !mask.Empty()) {
      fields->HideKeys(mask);
    }
  }
  return record;
}

TOrbistoRunPlace TOrbistoRequestCustom::Place() const {
  // The status stays 0 until an answer has arrived, which tells a failure to connect from an error
  // the service sent.
  TOrbistoRunPlace place{FHttpRequest->URL, FHttpRequest->MethodString, 0, {}, {}};
  if (FAnswer) {
    place.StatusCode = FAnswer->StatusCode();
    place.StatusText = FAnswer->StatusText();
    // What a caller may act on; never the whole header block.
    for (const char* name : {"Retry-After"}) {
      std::string value = FAnswer->HeaderValue(name);
      // An empty value counts as no header and adds no entry.
      if (!value.empty()) {
        place.ResponseHeaders.emplace_back(name, std::move(value));
      }
    }
  }
  return place;
}

void TOrbistoRequestCustom::EndRun() noexcept {
  // A request kept for later must not hold an answer, nor the thread's client.
  FAnswer.reset();
  FDocument.reset();
  // The next run may be on another thread, where this client must not be used; BuildExchange
  // attaches the right one.
  FHttpRequest->SetClient(nullptr);
  FHttpClient = nullptr;
}

// Besides building the URL this sets the request's headers when the key travels in one, so it has
// to be called before Send. For None and Body the key is not placed here.
TURI TOrbistoRequestCustom::ServiceURI(std::string_view pPath) {
  TURI uri(FBaseURL + std::string(pPath));
  switch (FService.KeyPlacement) {
    case TOrbistoKeyPlacement::Query:
      uri.AddParameter(FService.KeyName, FAPIKey);
      break;
    case TOrbistoKeyPlacement::Header:
      // The assignment replaces all headers set earlier, so a service's further headers must be
      // added after this call. A prefix "Bearer " and a key "abc" give the value "Bearer abc".
      FRequestHeaders = {
          {std::string(FService.KeyName), std::string(FService.KeyPrefix) + FAPIKey}};
      break;
    case TOrbistoKeyPlacement::None:
    case TOrbistoKeyPlacement::Body:
      break;
  }
  return uri;
}

std::shared_ptr<IHTTPResponse> TOrbistoRequestCustom::Send() {
  if (tStandIn != nullptr) {
    return tStandIn->Exchange(*FHttpRequest, FRequestHeaders);
  }
  return FHttpRequest->Execute(FRequestHeaders);
}

// An answer's text in a message: keys masked first, so a key the cut would split never
// leaves a prefix behind, then cut.
std::string TOrbistoRequestCustom::MessageText(std::string_view pText) const {
  // The mask is built afresh here, without KeysInUse's cache, because only failing lookups come
  // this way.
  std::vector<std::string> keys = OrbistoConfiguredKeys();
  keys.push_back(FAPIKey);
  std::string text(pText);
  TOrbistoKeyMask(keys).Apply(text);
  return CutText(text);
}

void TOrbistoRequestCustom::InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse) {
  try {
    // If Send throws, pResponse keeps its earlier value, which is empty in a normal run because
    // EndRun clears it.
    pResponse = Send();
  } catch (const ENetHTTPClientException& e) {
    // A class of its own carries the cause up to Run, which catches it ahead of the other errors.
    throw EOrbistoTransportFailure(FProvider, e.what(), e.Cause());
  } catch (const std::exception& e) {
    throw EOrbistoException(orbEXCEPTION_UNKNOWN, FProvider, e.what());
  }
  // Checked and parsed where it is: a failed lookup never copies the body.
  const std::string& body = pResponse->ContentAsString();
  // A view into the response's own text; it holds as long as the response does, which is until
  // EndRun.
  const std::string_view trimmed = TrimView(body);
  // An error status with an empty body is reported as no content, by design.
  if (trimmed.empty()) {
    throw EOrbistoException(orbEXCEPTION_NO_CONTENT, FProvider, "Without content.");
  }
  if (pResponse->StatusCode() != 200) {
    throw EOrbistoException(orbEXCEPTION_API, FProvider, MessageText(trimmed));
  }
  // Parsing comes first because CheckAnswer reads the parsed document.
  ParseAnswer(trimmed);
  CheckAnswer();
}

void TOrbistoRequestCustom::ParseAnswer(std::string_view pText) {
  TJSONFault fault = TJSONFault::None;
  // The result is null when the text could not be parsed; fault tells the two size limits from
  // other reasons.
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
  // For a service whose answers are not checked, a null document passes on and it is left to the
  // service's reading.
  if (FCheckJSONValue && !FDocument) {
    throw EOrbistoException(orbEXCEPTION_JSON_INVALID, FProvider, "JSON invalid");
  }
}

// Null when nothing was parsed, which CheckAnswer takes as nothing to check.
const TJSONValue* TOrbistoRequestCustom::AnswerObject() const {
  if (FDocument) {
    FDocument->AsObject();
  }
  return FDocument.get();
}

// Some services report an error in the body of a 200 answer; the service's row says which form to
// look for.
void TOrbistoRequestCustom::CheckAnswer() const {
  if (FService.AnswerCheck == TOrbistoAnswerCheck::None) {
    return;
  }
  const TJSONValue* root = AnswerObject();
  if (root == nullptr) {
    return;
  }
  if (FService.AnswerCheck == TOrbistoAnswerCheck::StatusMember) {
    std::string status;
    // A missing or unreadable status passes. The comparison is exact: "ok" in lower case counts as
    // an error.
    if (TryReadText(root, FService.ErrorMember, status) && status != "OK") {
      throw EOrbistoException(orbEXCEPTION_API, FProvider, MessageText(status));
    }
    return;
  }
  // Starts as true, so an answer without a readable "success" passes.
  bool success = true;
  if (!TryReadBoolean(root, "success", success) || success) {
    return;
  }
  if (const TJSONValue* detail = root->AsObject().GetValue(FService.ErrorMember)) {
    // The detail goes into the message as JSON text, so it need not be a string.
    throw EOrbistoException(orbEXCEPTION_API, FProvider, MessageText(detail->ToJSON()));
  }
}

// ---- Response ----

TOrbistoResponseCustom::TOrbistoResponseCustom(std::string pJSON, std::string pIP,
                                               std::string pProvider)
    : FIP(std::move(pIP)),
      FProvider(std::move(pProvider)),
      FDateTime(Now()),
      FJSON(std::move(pJSON)) {}

void TOrbistoResponseCustom::AfterConstruction(const TJSONValue* pDocument) {
  // The document is borrowed for the length of Parse. The guard clears the pointer even when Parse
  // throws, so the record keeps none to a document its request frees in EndRun.
  FDocument = pDocument;
  struct TDocumentEnd {
    const TJSONValue*& Document;
    ~TDocumentEnd() { Document = nullptr; }
  } documentEnd{FDocument};
  // A coordinate Parse does not write stays NaN, which tells "not in the answer" from a 0 read.
  constexpr long double kUnread = std::numeric_limits<long double>::quiet_NaN();
  FLatitude = kUnread;
  FLongitude = kUnread;
  Parse();
  // NaN fails this test, so a position needs both coordinates read and in range.
  FHasPosition = IsPosition(FLatitude, FLongitude);
  if (!FHasPosition) {
    // A coordinate that is no place drops the position; one given alone keeps its value.
    const auto outside = [](long double pValue, long double pRange) {
      return std::isinf(pValue) || (std::isfinite(pValue) && std::fabs(pValue) > pRange);
    };
    // 95 and 10 become 0 and 0, since 95 is no latitude. 48.2 with no longitude becomes 48.2 and
    // 0. FHasPosition stays false in both cases, which tells them from a real position at 0.
    const bool dropped = outside(FLatitude, 90) || outside(FLongitude, 180);
    for (long double* coordinate : {&FLatitude, &FLongitude}) {
      if (dropped || !std::isfinite(*coordinate)) {
        *coordinate = 0;
      }
    }
  }
}

// Usable while Parse runs; before and after that it returns null.
const TJSONValue* TOrbistoResponseCustom::Document() const {
  if (FDocument != nullptr) {
    FDocument->AsObject();
  }
  return FDocument;
}

void TOrbistoResponseCustom::HideKeys(const TOrbistoKeyMask& pMask) {
  for (const TOrbistoFieldInfo& info : kOrbistoFields) {
    // TextField gives null for the time stamp and the coordinates, which are thereby passed over.
    if (std::string* text = TextField(info.Field)) {
      pMask.ApplyToRecord(*text);
    }
  }
}

// "48.2,16.37" gives latitude 48.2 and longitude 16.37. Without a comma neither coordinate is
// touched, and both stay unread.
void TOrbistoResponseCustom::ReadCoordinates(std::string_view pLocation) {
  const std::size_t comma = pLocation.find(',');
  if (comma == std::string_view::npos) {
    return;
  }
  const std::string_view rest = pLocation.substr(comma + 1);
  TryStrToFloat(pLocation.substr(0, comma), FLatitude);
  // Anything from a second comma on is ignored; without one, find returns npos and substr takes
  // the whole rest.
  TryStrToFloat(rest.substr(0, rest.find(',')), FLongitude);
}

std::string* TOrbistoResponseCustom::TextField(TOrbistoField pField) noexcept {
  // Casting const away is allowed because this overload is called on a record that is not const.
  // It keeps the field list in one switch.
  return const_cast<std::string*>(std::as_const(*this).TextField(pField));
}

const std::string* TOrbistoResponseCustom::TextField(TOrbistoField pField) const noexcept {
  // There is no default branch, so a compiler that checks switches over enums can point out a
  // field added later.
  switch (pField) {
    case TOrbistoField::IP:
      return &FIP;
    case TOrbistoField::Provider:
      return &FProvider;
    case TOrbistoField::HostName:
      return &FHostName;
    case TOrbistoField::CountryCode:
      return &FCountryCode;
    case TOrbistoField::CountryCode3:
      return &FCountryCode3;
    case TOrbistoField::CountryName:
      return &FCountryName;
    case TOrbistoField::CountryFlag:
      return &FCountryFlag;
    case TOrbistoField::State:
      return &FState;
    case TOrbistoField::City:
      return &FCity;
    case TOrbistoField::ZipCode:
      return &FZipCode;
    case TOrbistoField::TimeZoneName:
      return &FTimeZoneName;
    case TOrbistoField::TimeZoneOffset:
      return &FTimeZoneOffset;
    case TOrbistoField::ISP:
      return &FISP;
    case TOrbistoField::DateTime:
    case TOrbistoField::Latitude:
    case TOrbistoField::Longitude:
      break;
  }
  return nullptr;
}

long double* TOrbistoResponseCustom::NumberField(TOrbistoField pField) noexcept {
  return pField == TOrbistoField::Latitude    ? &FLatitude
         : pField == TOrbistoField::Longitude ? &FLongitude
                                              : nullptr;
}

std::string TOrbistoResponseCustom::DateTimeText() const {
  // A stored text wins and is returned unchanged, so a stored time is not written anew in this
  // process's zone.
  return FStoredDateTime.empty() ? DateToISO8601(FDateTime) : FStoredDateTime;
}

std::string TOrbistoResponseCustom::ToJSON() const {
  TOrbistoRecordTexts texts;
  for (const TOrbistoFieldInfo& field : kOrbistoFields) {
    if (const std::string* text = TextField(field.Field)) {
      // Filled by the enum's value but read by position in kOrbistoFields, so the two orders must
      // agree. The views point into this record and are used only for the call below.
      texts[static_cast<std::size_t>(field.Field)] = *text;
    }
  }
  return OrbistoRecordJSON(texts, FDateTime, FStoredDateTime, FLatitude, FLongitude);
}

// Works in two passes over the same table: the first adds up the most room each member can need,
// the second writes without checking bounds. A change to what a member writes must therefore be
// made in both.
std::string OrbistoRecordJSON(const TOrbistoRecordTexts& pTexts, TDateTime pDateTime,
                              std::string_view pDateTimeText, long double pLatitude,
                              long double pLongitude) {
  // Each member's opening ({"ip": then ,"provider": and so on), made once, in slots of a fixed
  // size so that each is copied whole in one move.
  constexpr std::size_t kSlot = 24;
  struct TOpenings {
    std::array<std::array<char, kSlot>, kOrbistoFields.size()> Text{};
    std::array<std::size_t, kOrbistoFields.size()> Size{};
  };
  static const TOpenings sOpenings = [] {
    TOpenings openings;
    for (std::size_t i = 0; i < kOrbistoFields.size(); ++i) {
      const std::string text =
          (i == 0 ? "{\"" : ",\"") + std::string(kOrbistoFields[i].Key) + "\":";
      // The copy is not checked against the slot: quotes, colon and comma take 4 of the 24 bytes,
      // so a key may have at most 20.
      std::memcpy(openings.Text[i].data(), text.data(), text.size());
      openings.Size[i] = text.size();
    }
    return openings;
  }();
  // Written into a buffer sized for the longest text the values can give, then copied once:
  // appending to a string piece by piece costs more than the text itself.
  std::size_t room = 1 + kSlot;  // a whole slot may be copied past the last opening's end
  for (std::size_t i = 0; i < kOrbistoFields.size(); ++i) {
    room += sOpenings.Size[i];
    switch (kOrbistoFields[i].Kind) {
      case TOrbistoFieldKind::Text:
        room += JSONStringRoom(pTexts[i].size());
        break;
      case TOrbistoFieldKind::DateTime:
        // The 2 are the quotes, which JSONStringRoom is not asked for in this case.
        room += pDateTimeText.empty() ? kMostDateBytes + 2 : JSONStringRoom(pDateTimeText.size());
        break;
      case TOrbistoFieldKind::Number:
        room += kMostFloatBytes;
        break;
    }
  }
  char onStack[2048];
  std::string large;
  // Up to 2048 bytes the text is built on the stack. Beyond that large is resized first and then
  // written into; whether it is empty later tells which buffer was used.
  char* const start = room <= sizeof onStack ? onStack : (large.resize(room), large.data());
  char* at = start;
  for (std::size_t i = 0; i < kOrbistoFields.size(); ++i) {
    const TOrbistoFieldInfo& field = kOrbistoFields[i];
    // Copies all 24 bytes but advances only by the opening's length: {"ip": moves on by 6, and the
    // value overwrites the surplus.
    std::memcpy(at, sOpenings.Text[i].data(), kSlot);
    at += sOpenings.Size[i];
    switch (field.Kind) {
      case TOrbistoFieldKind::Text:
        at = WriteJSONString(at, pTexts[i]);
        break;
      case TOrbistoFieldKind::DateTime:
        if (pDateTimeText.empty()) {
          // Digits, signs, T, Z and colons: nothing to escape.
          *at++ = '"';
          at = WriteISO8601(at, pDateTime);
          *at++ = '"';
        } else {
          at = WriteJSONString(at, pDateTimeText);
        }
        break;
      case TOrbistoFieldKind::Number:
        // A number field other than the latitude gets the longitude, so a third one would need a
        // case of its own.
        at = WriteFloat(at, field.Field == TOrbistoField::Latitude ? pLatitude : pLongitude);
        break;
    }
  }
  *at++ = '}';
  if (large.empty()) {
    return std::string(start, at);
  }
  // Cuts the reserved room down to what was written.
  large.resize(static_cast<std::size_t>(at - start));
  return large;
}

}  // namespace orbisto
