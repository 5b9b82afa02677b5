// The batch engine's cache of records, one SQLite file shared by every process of the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <orbisto/export.h>

namespace orbisto {

// Everything besides the address that shapes a service's answer: an entry is served only to
// a lookup of the same scope.
struct TOrbistoCacheScope {
  std::string Provider;   // the service's ID, "#IPINFO"
  std::string BaseURL;    // the base URL the service was asked at, as its provider has it
  std::string Language;   // the language asked for (the service's default when none was)
  std::string KeyDigest;  // OrbistoCacheKeyDigest of the key; empty for no key
};

// A one-way digest of a service's access key, for a cache scope (64 hexadecimal digits; ""
// for an empty key): the cache never holds the key itself.
ORBISTO_API std::string OrbistoCacheKeyDigest(std::string_view pProviderID, std::string_view pKey);

// Records by scope and address, in SQLite (WAL mode, file mode 0600). Never holds a key;
// failures and offline services are never stored.
class ORBISTO_API TOrbistoCache {
 public:
  // ${XDG_CACHE_HOME:-$HOME/.cache}/orbisto/cache.sqlite, an absolute path; HOME unset or
  // relative means the user's home in the password database; "" when there is none.
  static std::string DefaultPath();

  // Opens or creates the file (directories 0700, file 0600). Every directory from the root
  // down must belong to the user or root and be writable by nobody else (or be sticky, as
  // /tmp), the last one and the file the user's own. A file SQLite finds corrupt is set
  // aside (renamed to "<path>.corrupt-<UTC time>"), a warning handed to pWarn, and a new one
  // made; otherwise (no safe place, no file to be had, a file that cannot be written or set
  // aside) a cache that stores nothing, with one warning. Never raises for the file's state.
  // pWarn may be called later from the engine's threads (a file that fails while in use: the
  // cache then stops storing and answers nothing).
  static std::shared_ptr<TOrbistoCache> Open(
      const std::string& pPath, std::chrono::seconds pTTL = std::chrono::hours(24),
      const std::function<void(const std::string&)>& pWarn = {});
  // As Open, but makes no file or directory and sets nothing aside: nullptr when there is no
  // file at pPath.
  static std::shared_ptr<TOrbistoCache> OpenExisting(
      const std::string& pPath, const std::function<void(const std::string&)>& pWarn = {});
  virtual ~TOrbistoCache() = default;

  // False for a cache that stores nothing because no file could be used.
  virtual bool Usable() const { return true; }

  // The record's JSON as stored (ToJSON's text; "latitude":null and "longitude":null for a
  // record without a position) when fresh and stored for the same scope; nothing otherwise.
  virtual std::optional<std::string> Get(const TOrbistoCacheScope& pScope,
                                         const std::string& pAddress) = 0;
  virtual void Put(const TOrbistoCacheScope& pScope, const std::string& pAddress,
                   const std::string& pRecordJSON) = 0;
  // The same for the scope of a service and language alone (no base URL, no key).
  std::optional<std::string> Get(const std::string& pProviderID, const std::string& pAddress,
                                 const std::string& pLanguage) {
    return Get(TOrbistoCacheScope{pProviderID, {}, pLanguage, {}}, pAddress);
  }
  void Put(const std::string& pProviderID, const std::string& pAddress,
           const std::string& pLanguage, const std::string& pRecordJSON) {
    Put(TOrbistoCacheScope{pProviderID, {}, pLanguage, {}}, pAddress, pRecordJSON);
  }

  struct TStats {
    std::string Path;
    std::uint64_t Entries = 0;
    std::uint64_t Fresh = 0;
    std::uint64_t Bytes = 0;  // the file's size
  };
  // Raise std::runtime_error when the file cannot be read or written.
  virtual TStats Stats() = 0;
  virtual void Clear() = 0;
};

}  // namespace orbisto
