// The four reference-counted interfaces of a lookup. Objects are held by std::shared_ptr;
// references up the chain (provider to facade, request to provider) are weak.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <orbisto/datetime.h>
#include <orbisto/export.h>
#include <orbisto/types.h>

namespace orbisto {

class IOrbistoProvider;
class IOrbistoRequest;
struct TOrbistoSettings;

// The normalised location record.
class ORBISTO_API IOrbistoResponse {
 public:
  virtual ~IOrbistoResponse() = default;

  virtual std::string GetIP() const = 0;
  virtual std::string GetProvider() const = 0;
  virtual TDateTime GetDateTime() const = 0;
  virtual std::string GetHostName() const = 0;
  virtual std::string GetCountryCode() const = 0;
  virtual std::string GetCountryCode3() const = 0;
  virtual std::string GetCountryName() const = 0;
  virtual std::string GetCountryFlag() const = 0;
  virtual std::string GetState() const = 0;
  virtual std::string GetCity() const = 0;
  virtual std::string GetZipCode() const = 0;
  virtual long double GetLatitude() const = 0;
  virtual long double GetLongitude() const = 0;
  virtual std::string GetTimeZoneName() const = 0;
  virtual std::string GetTimeZoneOffset() const = 0;
  virtual std::string GetISP() const = 0;
  // The record as one compact JSON object with sixteen fixed keys.
  virtual std::string ToJSON() const = 0;
  // Whether the answer placed the address: both coordinates given, finite and in range
  // (latitude within ±90, longitude within ±180). Without a position the coordinates read 0
  // (ToJSON writes 0 as ever), which is then no place; a real 0,0 has one. This default, for
  // records of other origins, can only guess that an exact 0,0 is none.
  virtual bool HasPosition() const;
};

// One lookup against one service; may be executed more than once.
class ORBISTO_API IOrbistoRequest {
 public:
  virtual ~IOrbistoRequest() = default;

  // Every failure arrives as EOrbistoRequestException.
  virtual std::shared_ptr<IOrbistoResponse> Execute() = 0;
  virtual std::shared_ptr<IOrbistoRequest> SetResponseLanguage(const std::string& pLanguage) = 0;
};

// One web service's settings; makes requests for the address it was given.
class ORBISTO_API IOrbistoProvider {
 public:
  virtual ~IOrbistoProvider() = default;

  virtual std::string GetID() const = 0;
  virtual std::string GetURL() const = 0;
  virtual std::string GetAPIKey() const = 0;
  virtual std::int32_t GetTimeout() const = 0;
  virtual std::shared_ptr<IOrbistoRequest> GetRequest() = 0;
  virtual std::shared_ptr<IOrbistoProvider> SetAPIKey(const std::string& pAPIKey) = 0;
  virtual std::shared_ptr<IOrbistoProvider> SetTimeout(std::int32_t pTimeout) = 0;
  // The whole exchange's limit in milliseconds, redirects and slow answers included: by
  // default three times the time-out; 0 means none. Negative values restore the default.
  virtual std::int32_t GetDeadline() const = 0;
  virtual std::shared_ptr<IOrbistoProvider> SetDeadline(std::int32_t pDeadline) = 0;
};

// Where a lookup starts.
class ORBISTO_API IOrbisto {
 public:
  virtual ~IOrbisto() = default;

  virtual std::shared_ptr<IOrbisto> SetIP(const std::string& pIP) = 0;
  // Raises std::runtime_error "Provider not implemented..." for a kind without a service.
  virtual std::shared_ptr<IOrbistoProvider> SelectProvider(TOrbistoProviderKind pKind) = 0;
  // What a provider made here consults before the environment, as it is constructed (it
  // copies what it uses); nullptr: the environment alone.
  virtual const TOrbistoSettings* Settings() const noexcept { return nullptr; }
};

}  // namespace orbisto
