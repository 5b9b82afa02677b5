// The provider framework: the abstract provider, request and response every service builds on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <orbisto/interfaces.h>
#include "lookup/platform/clock.h"
#include "lookup/platform/http.h"
#include "lookup/platform/json.h"
#include "lookup/platform/text.h"
#include "lookup/platform/uri.h"

namespace orbisto {

// A JSON read never raises: a missing member or a failed conversion answers false.
// pPath is a member name, or names joined by "." with "[n]" for array positions.
// The text place is emptied first; number and Boolean places are written only on success.
bool TryReadText(const TJSONValue* pRoot, std::string_view pPath, std::string& pText);
bool TryReadNumber(const TJSONValue* pRoot, std::string_view pPath, long double& pNumber);
bool TryReadBoolean(const TJSONValue* pRoot, std::string_view pPath, bool& pValue);

class TOrbistoProviderCustom : public IOrbistoProvider,
                               public std::enable_shared_from_this<TOrbistoProviderCustom> {
 public:
  TOrbistoProviderCustom(const std::shared_ptr<IOrbisto>& pParent, const std::string& pIP);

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

  // Why the base URL setting was refused; empty when it was not. A request of this provider
  // fails with it, so choosing a provider never raises for a setting.
  const std::string& URLFault() const noexcept { return FURLFault; }

 protected:
  // Takes the ID from the kind's row of the service table and reads the base URL and access
  // key from the settings named after it (ORBISTO_<ID without "#">_URL and _KEY). A keyless
  // service never takes a key.
  void Configure(TOrbistoProviderKind pKind);

  // A new request of the provider's own class for the provider's address.
  template <class TRequest>
  std::shared_ptr<IOrbistoRequest> NewRequest() {
    return std::make_shared<TRequest>(
        std::static_pointer_cast<IOrbistoProvider>(shared_from_this()), FIP);
  }

  std::weak_ptr<IOrbisto> FOrbisto;
  std::string FIP;
  std::string FID;
  std::string FURL;
  std::string FURLFault;

 private:
  mutable std::mutex FLock;  // guards the three below
  std::string FAPIKey;
  std::int32_t FTimeout = 10000;
  std::int32_t FDeadline = -1;  // negative: three times the time-out
};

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

class TOrbistoRequestCustom : public IOrbistoRequest,
                              public std::enable_shared_from_this<TOrbistoRequestCustom> {
 public:
  TOrbistoRequestCustom(const std::shared_ptr<IOrbistoProvider>& pParent, const std::string& pIP);
  ~TOrbistoRequestCustom() override;
  TOrbistoRequestCustom(const TOrbistoRequestCustom&) = delete;
  TOrbistoRequestCustom& operator=(const TOrbistoRequestCustom&) = delete;

  std::shared_ptr<IOrbistoResponse> Execute() override;
  std::shared_ptr<IOrbistoRequest> SetResponseLanguage(const std::string& pLanguage) override;

 protected:
  // For a service that answers without HTTP (a local file): no transport is made, and the
  // subclass overrides Execute, so FHttpRequest and FHttpClient stay null.
  struct TNoTransport {};
  TOrbistoRequestCustom(const std::shared_ptr<IOrbistoProvider>& pParent, const std::string& pIP,
                        TNoTransport);

  // Overrides set the URL and headers from FBaseURL and FAPIKey, then call this, which sends,
  // checks the answer and parses it once (FDocument) for every later check and the mapping.
  virtual void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse);
  virtual std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) = 0;

  // The exchange alone: FHttpRequest sent with FRequestHeaders. A seam for the fuzz targets,
  // which answer here so every check after it runs without a network; nothing else overrides it.
  virtual std::shared_ptr<IHTTPResponse> Send();

  // Builds the provider's response class from the answer's text and its parsed document.
  template <class TResponse>
  std::shared_ptr<IOrbistoResponse> NewResponse(const IHTTPResponse& pResponse) const;

  // The parsed answer as a JSON object: nullptr when it is not JSON, EInvalidCast when it is
  // JSON of another kind. Owned by the request until the response is built.
  const TJSONValue* AnswerObject() const;

  // Services that report errors in a 200 answer as {"success": false, pMember: ...}: raises
  // orbEXCEPTION_API with pMember's compact JSON text when "success" reads as false and
  // pMember is present; passes otherwise.
  void CheckSuccessFlag(std::string_view pMember) const;

  std::weak_ptr<IOrbistoProvider> FOrbistoProvider;
  std::string FIP;
  std::string FProvider;
  std::string FResponseLanguage;
  // The provider's settings as they were when this run started.
  std::string FBaseURL;
  std::string FAPIKey;
  TNetHeaders FRequestHeaders;
  std::unique_ptr<TNetHTTPRequest> FHttpRequest;
  // The running thread's client, set for each run: its handle, and so its connection, serves
  // every request on the thread, and a new request costs no handle of its own.
  TNetHTTPClient* FHttpClient = nullptr;
  bool FCheckJSONValue = true;
  std::unique_ptr<TJSONValue> FDocument;  // the answer parsed; nullptr when it is no JSON

 private:
  void TakeSettings(const IOrbistoProvider& pProvider);
  void TakeThreadClient();
  EOrbistoRequestException Failure(TOrbistoExceptionKind pKind, const std::string& pProviderID,
                                   const std::string& pMessage, TOrbistoTransportCause pCause,
                                   const IHTTPResponse* pResponse) const;
  void ParseAnswer(std::string_view pText);
  void EndRun() noexcept;
  std::shared_ptr<IOrbistoResponse> Run();

  std::atomic<bool> FExecuting{false};
};

class TOrbistoResponseCustom : public IOrbistoResponse,
                               public std::enable_shared_from_this<TOrbistoResponseCustom> {
 public:
  TOrbistoResponseCustom(std::string pJSON, std::string pIP, std::string pProvider);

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
