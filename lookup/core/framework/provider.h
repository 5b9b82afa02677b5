// The provider framework's web part: the request that makes one HTTP exchange, checks it and
// parses its JSON once, and the record read from that JSON, which every web service builds on.
// What any lookup shares is lookup.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <orbisto/interfaces.h>
#include <orbisto/record.h>
#include <orbisto/service.h>
#include "lookup/core/framework/lookup.h"
#include "lookup/platform/clock.h"
#include "lookup/platform/http.h"
#include "lookup/platform/json.h"
#include "lookup/platform/text.h"
#include "lookup/platform/uri.h"

namespace orbisto {

class TOrbistoKeyMask;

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
