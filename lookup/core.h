// The provider framework: the abstract provider, request and response every service builds on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <orbisto/interfaces.h>
#include "lookup/platform/clock.h"
#include "lookup/platform/http.h"
#include "lookup/platform/json.h"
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

  std::string GetID() const override { return FID; }
  std::string GetURL() const override { return FURL; }
  std::string GetAPIKey() const override { return FAPIKey; }
  std::int32_t GetTimeout() const override { return FTimeout; }
  std::int32_t GetDeadline() const override;
  std::shared_ptr<IOrbistoProvider> SetAPIKey(const std::string& pAPIKey) override;
  std::shared_ptr<IOrbistoProvider> SetTimeout(std::int32_t pTimeout) override;
  std::shared_ptr<IOrbistoProvider> SetDeadline(std::int32_t pDeadline) override;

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

  // Overrides set the URL and headers, then call this, which sends and checks the answer.
  virtual void InternalExecute(std::shared_ptr<IHTTPResponse>& pResponse);
  virtual std::shared_ptr<IOrbistoResponse> GetResponse(const IHTTPResponse& pResponse) = 0;

  // The exchange alone: FHttpRequest sent with FRequestHeaders. A seam for the fuzz targets,
  // which answer here so every check after it runs without a network; nothing else overrides it.
  virtual std::shared_ptr<IHTTPResponse> Send();

  // Raises orbEXCEPTION_JSON_INVALID unless pText is exactly one JSON value (when checked).
  void ValidateJSON(std::string_view pText) const;

  // The provider that made this request; raises when it has been released.
  std::shared_ptr<IOrbistoProvider> Provider() const;

  // Builds the provider's response class from the answer, the address and the provider ID.
  template <class TResponse>
  std::shared_ptr<IOrbistoResponse> NewResponse(const IHTTPResponse& pResponse) const;

  // The answer's body as a JSON object: nullptr when it is not JSON, EInvalidCast when it
  // is JSON of another kind. The caller owns the document.
  static std::unique_ptr<TJSONValue> ParseAnswerObject(const IHTTPResponse& pResponse);

  // Services that report errors in a 200 answer as {"success": false, pMember: ...}: raises
  // orbEXCEPTION_API with pMember's compact JSON text when "success" reads as false and
  // pMember is present; passes otherwise.
  void CheckSuccessFlag(const IHTTPResponse& pResponse, std::string_view pMember) const;

  std::weak_ptr<IOrbistoProvider> FOrbistoProvider;
  std::string FIP;
  std::string FProvider;
  std::string FResponseLanguage;
  TNetHeaders FRequestHeaders;
  std::unique_ptr<TNetHTTPRequest> FHttpRequest;
  std::unique_ptr<TNetHTTPClient> FHttpClient;
  bool FCheckJSONValue = true;
};

class TOrbistoResponseCustom : public IOrbistoResponse,
                               public std::enable_shared_from_this<TOrbistoResponseCustom> {
 public:
  TOrbistoResponseCustom(std::string pJSON, std::string pIP, std::string pProvider);

  // Constructs a response of class TResponse and runs its Parse; constructing is parsing.
  template <class TResponse>
  static std::shared_ptr<IOrbistoResponse> Create(std::string pJSON, std::string pIP,
                                                  std::string pProvider) {
    auto response =
        std::make_shared<TResponse>(std::move(pJSON), std::move(pIP), std::move(pProvider));
    static_cast<TOrbistoResponseCustom&>(*response).AfterConstruction();
    return response;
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
  // Fills FHostName to FISP from FJSON.
  virtual void Parse() = 0;

  // FJSON as a JSON document: nullptr when it is not JSON (the record stays empty),
  // EInvalidCast when it is JSON but not an object.
  std::unique_ptr<TJSONValue> ParseJSONObject() const;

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
  void AfterConstruction() { Parse(); }
};

template <class TResponse>
std::shared_ptr<IOrbistoResponse> TOrbistoRequestCustom::NewResponse(
    const IHTTPResponse& pResponse) const {
  return TOrbistoResponseCustom::Create<TResponse>(pResponse.ContentAsString(), FIP, FProvider);
}

}  // namespace orbisto
