// The provider framework: the abstract provider, request and response every service builds on.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <orbisto/interfaces.h>
#include <orbisto/record.h>
#include <orbisto/services.h>
#include "lookup/platform/clock.h"
#include "lookup/platform/http.h"
#include "lookup/platform/json.h"
#include "lookup/platform/text.h"
#include "lookup/platform/uri.h"

namespace orbisto {

class TOrbistoKeyMask;

// Coordinates that name a place: both finite, the latitude within ±90, the longitude ±180.
inline bool IsPosition(long double pLatitude, long double pLongitude) noexcept {
  return std::isfinite(pLatitude) && std::isfinite(pLongitude) && std::fabs(pLatitude) <= 90 &&
         std::fabs(pLongitude) <= 180;
}

class TOrbistoProviderCustom : public IOrbistoProvider,
                               public std::enable_shared_from_this<TOrbistoProviderCustom> {
 public:
  // Takes the ID from the service's row and, for a web service, the base URL and access key
  // from the facade's settings (pParent's), else from the variables the row names. A keyless
  // service never takes a key.
  TOrbistoProviderCustom(const TOrbistoService& pService, const std::shared_ptr<IOrbisto>& pParent,
                         const std::string& pIP);

  // A request may be running on another thread while these are called: the key, time-out
  // and deadline are read and written under a lock, and a request copies them as it starts.
  std::string GetID() const override { return FID; }
  std::string GetURL() const override { return FURL; }
  std::string GetAPIKey() const override;
  std::int32_t GetTimeout() const override;
  std::int32_t GetDeadline() const override;
  std::shared_ptr<IOrbistoProvider> SetAPIKey(const std::string& pAPIKey) override;
  std::shared_ptr<IOrbistoProvider> SetTimeout(std::int32_t pTimeout) override;
  std::shared_ptr<IOrbistoProvider> SetDeadline(std::int32_t pDeadline) override;

  const TOrbistoService& Service() const noexcept { return FService; }
  const std::string& IP() const noexcept { return FIP; }
  // Why the base URL setting was refused; empty when it was not. A request of this provider
  // fails with it, so choosing a provider never raises for a setting.
  const std::string& URLFault() const noexcept { return FURLFault; }
  // The language a new request starts with: the settings', else the service's default.
  std::string_view RequestLanguage() const noexcept {
    return FLanguage.empty() ? FService.DefaultLanguage : std::string_view(FLanguage);
  }

 protected:
  // A new request of the provider's own class for the provider's address.
  template <class TRequest, class... TArgs>
  std::shared_ptr<IOrbistoRequest> NewRequest(TArgs&&... pArgs) {
    return std::make_shared<TRequest>(shared_from_this(), FIP, std::forward<TArgs>(pArgs)...);
  }

  std::weak_ptr<IOrbisto> FOrbisto;
  const TOrbistoService& FService;
  std::string FIP;
  std::string FID;
  std::string FURL;
  std::string FURLFault;
  std::string FLanguage;  // the settings' language; empty: the service's default

 private:
  mutable std::mutex FLock;  // guards the three below
  std::string FAPIKey;
  std::int32_t FTimeout = 10000;
  std::int32_t FDeadline = -1;  // negative: three times the time-out
};

// The maker a service's row points at.
template <class TProvider>
std::shared_ptr<IOrbistoProvider> MakeOrbistoProvider(const TOrbistoService& pService,
                                                      const std::shared_ptr<IOrbisto>& pOrbisto,
                                                      const std::string& pIP) {
  return std::make_shared<TProvider>(pService, pOrbisto, pIP);
}

// A transport failure on its way to the request's wrapper, keeping the transport's cause.
class EOrbistoTransportFailure : public EOrbistoException {
 public:
  EOrbistoTransportFailure(std::string pProvider, const std::string& pMessage,
                           TOrbistoTransportCause pCause)
      : EOrbistoException(orbEXCEPTION_HTTP, std::move(pProvider), pMessage), FCause(pCause) {}
  TOrbistoTransportCause Cause() const noexcept { return FCause; }

 private:
  TOrbistoTransportCause FCause;
};

// Where a run stood when it failed, for the wrapped error.
struct TOrbistoRunPlace {
  std::string URL;  // the URL, or the file a local database reads
  std::string Method;
  std::int32_t StatusCode = 0;
  std::string StatusText;
  TOrbistoHeaders ResponseHeaders;
};

// One lookup, whatever answers it: Execute keeps a second caller out, refuses a request
// whose provider is gone and turns every failure into one EOrbistoRequestException, the same
// for every service. A service says only how it builds, performs and reads its exchange.
class TOrbistoLookupCustom : public IOrbistoRequest,
                             public std::enable_shared_from_this<TOrbistoLookupCustom> {
 public:
  TOrbistoLookupCustom(const std::shared_ptr<TOrbistoProviderCustom>& pParent,
                       const std::string& pIP);

  std::shared_ptr<IOrbistoResponse> Execute() final;
  std::shared_ptr<IOrbistoRequest> SetResponseLanguage(const std::string& pLanguage) override;

 protected:
  // The steps of one run, in this order, inside the error wrapping.
  // Building the exchange from the provider's settings as they stand now.
  virtual void BuildExchange(const IOrbistoProvider& pProvider) = 0;
  // Performing it, with every check of the answer.
  virtual void PerformExchange() = 0;
  // Reading the answer into the provider's record.
  virtual std::shared_ptr<IOrbistoResponse> ReadAnswer() = 0;
  // Where the run stands, for a failure.
  virtual TOrbistoRunPlace Place() const = 0;
  // After every run, whatever its outcome.
  virtual void EndRun() noexcept {}

  std::weak_ptr<IOrbistoProvider> FOrbistoProvider;
  const TOrbistoService& FService;
  std::string FIP;
  std::string FProvider;
  std::string FResponseLanguage;

 private:
  std::shared_ptr<IOrbistoResponse> Run();
  EOrbistoRequestException Failure(TOrbistoExceptionKind pKind, const std::string& pProviderID,
                                   const std::string& pMessage,
                                   TOrbistoTransportCause pCause) const;

  std::atomic<bool> FExecuting{false};
};

// A stand-in for the network on the thread that makes it, while it lives: every exchange a
// request performs there is handed to it instead of being sent. For the fuzz targets, which
// run whole lookups, every check and mapping included, without a network.
class TOrbistoExchangeStandIn {
 public:
  TOrbistoExchangeStandIn();
  virtual ~TOrbistoExchangeStandIn();
  TOrbistoExchangeStandIn(const TOrbistoExchangeStandIn&) = delete;
  TOrbistoExchangeStandIn& operator=(const TOrbistoExchangeStandIn&) = delete;

  virtual std::shared_ptr<IHTTPResponse> Exchange(const TNetHTTPRequest& pRequest,
                                                  const TNetHeaders& pHeaders) = 0;

 private:
  friend class TOrbistoRequestCustom;
  TOrbistoExchangeStandIn* FPrevious;
};

// A web service: one HTTP exchange, checked, its JSON parsed once and mapped.
class TOrbistoRequestCustom : public TOrbistoLookupCustom {
 public:
  TOrbistoRequestCustom(const std::shared_ptr<TOrbistoProviderCustom>& pParent,
                        const std::string& pIP);
  ~TOrbistoRequestCustom() override;
  TOrbistoRequestCustom(const TOrbistoRequestCustom&) = delete;
  TOrbistoRequestCustom& operator=(const TOrbistoRequestCustom&) = delete;

 protected:
  // Overrides set the URL and headers from FBaseURL and FAPIKey (ServiceURI places the key
  // where the row says), then call this, which sends, checks the answer, parses it once
  // (FDocument) and runs the row's answer check.
  virtual void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse);
  virtual std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) = 0;

  // FBaseURL followed by pPath, with the access key as the row places it: the first query
  // parameter, or its header (FRequestHeaders, replaced so that no run sends it twice).
  TURI ServiceURI(std::string_view pPath);

  // Builds the provider's response class from the answer's text and its parsed document.
  template <class TResponse>
  std::shared_ptr<IOrbistoResponse> NewResponse(const IHTTPResponse& pResponse) const;

  // The parsed answer as a JSON object: nullptr when it is not JSON, EInvalidCast when it is
  // JSON of another kind. Owned by the request until the response is built.
  const TJSONValue* AnswerObject() const;

  std::string FBaseURL;  // the provider's settings as they were when this run started
  std::string FAPIKey;
  TNetHeaders FRequestHeaders;
  std::unique_ptr<TNetHTTPRequest> FHttpRequest;
  // The running thread's client, set for each run: its handle, and so its connection, serves
  // every request on the thread, and a new request costs no handle of its own.
  TNetHTTPClient* FHttpClient = nullptr;
  bool FCheckJSONValue = true;
  std::unique_ptr<TJSONValue> FDocument;  // the answer parsed; nullptr when it is no JSON

 private:
  void BuildExchange(const IOrbistoProvider& pProvider) final;
  void PerformExchange() final;
  std::shared_ptr<IOrbistoResponse> ReadAnswer() final;
  TOrbistoRunPlace Place() const final;
  void EndRun() noexcept final;

  std::shared_ptr<IHTTPResponse> Send();
  void ParseAnswer(std::string_view pText);
  void CheckAnswer() const;
  std::string MessageText(std::string_view pText) const;

  std::string FURLFault;
  std::shared_ptr<IHTTPResponse> FAnswer;  // this run's answer
};

// A record's text fields by field position; the time stamp's and the coordinates' places
// stay empty.
using TOrbistoRecordTexts = std::array<std::string_view, kOrbistoFields.size()>;

// The JSON text of a record (what ToJSON writes) from its fields' values: the time stamp as
// pDateTimeText when that is not empty, else from pDateTime in this process's zone.
std::string OrbistoRecordJSON(const TOrbistoRecordTexts& pTexts, TDateTime pDateTime,
                              std::string_view pDateTimeText, long double pLatitude,
                              long double pLongitude);

// A record's JSON as the cache stores it: pRecordJSON (ToJSON's text) with null for both
// coordinates, which tells a record without a position from one at 0,0.
std::string OrbistoStoredRecordText(const std::string& pRecordJSON);

class TOrbistoResponseCustom : public IOrbistoResponse,
                               public std::enable_shared_from_this<TOrbistoResponseCustom> {
 public:
  TOrbistoResponseCustom(std::string pJSON, std::string pIP, std::string pProvider);

  // Every text field with the keys of pMask hidden, as record text keeps them.
  void HideKeys(const TOrbistoKeyMask& pMask);

  // Constructs a response of class TResponse and runs its Parse on pDocument, the parsed
  // form of pJSON (nullptr when pJSON is no JSON); constructing is parsing.
  template <class TResponse>
  static std::shared_ptr<IOrbistoResponse> Create(std::string pJSON, const TJSONValue* pDocument,
                                                  std::string pIP, std::string pProvider) {
    auto response =
        std::make_shared<TResponse>(std::move(pJSON), std::move(pIP), std::move(pProvider));
    static_cast<TOrbistoResponseCustom&>(*response).AfterConstruction(pDocument);
    return response;
  }

  // As above, parsing pJSON itself.
  template <class TResponse>
  static std::shared_ptr<IOrbistoResponse> Create(std::string pJSON, std::string pIP,
                                                  std::string pProvider) {
    const auto document = ParseJSONValue(TrimView(pJSON));
    return Create<TResponse>(std::move(pJSON), document.get(), std::move(pIP),
                             std::move(pProvider));
  }

  std::string GetIP() const override { return FIP; }
  std::string GetProvider() const override { return FProvider; }
  TDateTime GetDateTime() const override { return FDateTime; }
  std::string GetHostName() const override { return FHostName; }
  std::string GetCountryCode() const override { return FCountryCode; }
  std::string GetCountryCode3() const override { return FCountryCode3; }
  std::string GetCountryName() const override { return FCountryName; }
  std::string GetCountryFlag() const override { return FCountryFlag; }
  std::string GetState() const override { return FState; }
  std::string GetCity() const override { return FCity; }
  std::string GetZipCode() const override { return FZipCode; }
  long double GetLatitude() const override { return FLatitude; }
  long double GetLongitude() const override { return FLongitude; }
  std::string GetTimeZoneName() const override { return FTimeZoneName; }
  std::string GetTimeZoneOffset() const override { return FTimeZoneOffset; }
  std::string GetISP() const override { return FISP; }
  std::string ToJSON() const override;
  bool HasPosition() const override { return FHasPosition; }

  // The time stamp as ToJSON writes it.
  std::string DateTimeText() const;
  // For an engine that sent a service another form of the caller's text: the record keeps
  // the caller's. Only before the record is handed out.
  void ReplaceIP(std::string pIP) { FIP = std::move(pIP); }

 protected:
  // Fills FHostName to FISP from Document().
  virtual void Parse() = 0;

  // FJSON's document, valid during Parse: nullptr when FJSON is not JSON (the record stays
  // empty), EInvalidCast when it is JSON but not an object.
  const TJSONValue* Document() const;

  // Coordinates written as one "lat,lng" text, read with "." as separator whatever the
  // locale. Fewer than two parts leave both at 0; a part that does not convert leaves its
  // coordinate at 0; parts after the second are ignored.
  void ReadCoordinates(std::string_view pLocation);

  // The member that holds a text field; nullptr for the time stamp and the coordinates.
  std::string* TextField(TOrbistoField pField) noexcept;
  const std::string* TextField(TOrbistoField pField) const noexcept;
  // The member that holds a coordinate; nullptr for every other field.
  long double* NumberField(TOrbistoField pField) noexcept;

  std::string FIP;
  std::string FProvider;
  TDateTime FDateTime;
  std::string FHostName;
  std::string FCountryCode;
  std::string FCountryCode3;
  std::string FCountryName;
  std::string FCountryFlag;
  std::string FState;
  std::string FCity;
  std::string FZipCode;
  long double FLatitude = 0;
  long double FLongitude = 0;
  std::string FTimeZoneName;
  std::string FTimeZoneOffset;
  std::string FISP;
  std::string FJSON;
  // The time stamp's text as a stored record holds it, written as it stands whatever the zone
  // of this process; empty: written from FDateTime.
  std::string FStoredDateTime;
  // Set once Parse has run: both coordinates read, finite and in range. Coordinates that are
  // no place read 0.
  bool FHasPosition = false;

 private:
  void AfterConstruction(const TJSONValue* pDocument);

  const TJSONValue* FDocument = nullptr;  // set during Parse only
};

template <class TResponse>
std::shared_ptr<IOrbistoResponse> TOrbistoRequestCustom::NewResponse(
    const IHTTPResponse& pResponse) const {
  // The record keeps the text as it came; its only copy is made here, once the checks passed.
  return TOrbistoResponseCustom::Create<TResponse>(pResponse.ContentAsString(), FDocument.get(),
                                                   FIP, FProvider);
}

}  // namespace orbisto
