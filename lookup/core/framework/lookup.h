// What every lookup shares, whatever answers it: the provider base, the one run of a request
// with its error wrapping, and the record's JSON. Knows nothing of HTTP; the web services'
// part is provider.h.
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
#include <orbisto/service.h>
#include <orbisto/types.h>

namespace orbisto {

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

}  // namespace orbisto
