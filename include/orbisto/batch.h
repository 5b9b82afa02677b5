// Many addresses through one chain of services: bounded concurrency and rate per service,
// retries that honour Retry-After, fallback to the next service, an optional cache, results
// as a stream whose memory is bounded by what is in flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <orbisto/interfaces.h>
#include <orbisto/types.h>

namespace orbisto {

class TOrbistoCache;

// One exchange (or cache hit) made for an address.
struct TOrbistoAttempt {
  TOrbistoProviderKind Kind = TOrbistoProviderKind::UNKNOWN;
  std::string Provider;  // the service's ID, "#IPINFO"
  bool Succeeded = false;
  bool FromCache = false;
  TOrbistoExceptionKind Outcome = orbEXCEPTION_UNKNOWN;  // when it failed
  TOrbistoTransportCause Cause = TOrbistoTransportCause::None;
  std::int32_t StatusCode = 0;
  std::chrono::milliseconds Elapsed{0};
};

struct TOrbistoBatchResult {
  std::size_t Index = 0;  // the address's position in the input, from 0
  std::string Address;
  std::shared_ptr<IOrbistoResponse> Record;               // set on success
  std::shared_ptr<const EOrbistoRequestException> Error;  // the final error otherwise
  std::vector<TOrbistoAttempt> Attempts;                  // every attempt, in order
  bool Succeeded() const noexcept { return Record != nullptr; }
};

inline constexpr int kOrbistoDefaultConcurrency = 8;

struct TOrbistoBatchOptions {
  std::vector<TOrbistoProviderKind> Chain;       // tried in order; at least one
  int Concurrency = kOrbistoDefaultConcurrency;  // exchanges in flight per service
  // Threads for an offline service (it makes no connection: an exchange takes microseconds,
  // so the cores bound it, not the service). 0: the hardware threads while Concurrency keeps
  // its default, Concurrency otherwise.
  int OfflineConcurrency = 0;
  double Rate = 0;                                // requests per second per service; 0 = no limit
  int Retries = 2;                                // further attempts on 429, 503, time-outs, resets
  std::chrono::milliseconds MaxRetryWait{60000};  // cap on Retry-After and back-off
  std::int32_t Timeout = 10000;                   // each exchange's time-out, milliseconds
  std::int32_t Deadline = -1;                     // each exchange's deadline; -1 = default
  std::string Language;                           // empty: each service's own default
  bool Ordered = true;                            // false: results as they complete
  std::shared_ptr<TOrbistoCache> Cache;           // nullptr: no cache
  // Addresses read ahead of the results delivered, at most; what bounds the memory.
  // 0: four times Concurrency, at least 16; for an offline service, four times its threads
  // times the 64 addresses each worker takes at once.
  std::size_t Window = 0;
};

class TOrbistoBatch {
 public:
  explicit TOrbistoBatch(TOrbistoBatchOptions pOptions);
  ~TOrbistoBatch();
  TOrbistoBatch(const TOrbistoBatch&) = delete;
  TOrbistoBatch& operator=(const TOrbistoBatch&) = delete;

  // Reads addresses from pNext until it answers false, and hands each result to pSink on
  // the calling thread; returns when every address read has its result, or soon after
  // Cancel. pNext is called only while fewer than Window addresses await their results.
  // Raises std::invalid_argument for options it cannot run (an empty chain, a kind without a
  // service, a concurrency outside 1 to 1024, a negative rate or retry count). An exception
  // from pNext or pSink cancels the batch and leaves Run once its threads have ended.
  void Run(const std::function<bool(std::string& pAddress)>& pNext,
           const std::function<void(TOrbistoBatchResult&& pResult)>& pSink);

  // From any thread, a signal handler included (it only sets a flag): ends every exchange in
  // flight within 100 ms; Run then returns, having delivered the results that were complete
  // (when Ordered, those before the first address not finished). Addresses not finished get
  // no result. A cancelled batch stays cancelled.
  void Cancel() noexcept;
  bool Cancelled() const noexcept;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Records by service ID, address and language, in SQLite (WAL mode, file mode 0600).
// Never holds a key or a URL; failures and offline services are never stored.
class TOrbistoCache {
 public:
  // ${XDG_CACHE_HOME:-$HOME/.cache}/orbisto/cache.sqlite
  static std::string DefaultPath();

  // Opens or creates the file (directories 0700, file 0600). A corrupt or unreadable file is
  // set aside (renamed to "<path>.corrupt-<UTC time>"), a warning handed to pWarn, and a new
  // one made; when no file can be made at all, a cache that stores nothing, with a warning.
  // Never raises for the file's state. pWarn may be called later from the engine's threads
  // (a file found damaged while in use: the cache then stops storing and answers nothing).
  static std::shared_ptr<TOrbistoCache> Open(const std::string& pPath,
                                             std::chrono::seconds pTTL = std::chrono::hours(24),
                                             std::function<void(const std::string&)> pWarn = {});
  virtual ~TOrbistoCache() = default;

  // The record's JSON (as ToJSON wrote it) when fresh; nothing otherwise.
  virtual std::optional<std::string> Get(const std::string& pProviderID,
                                         const std::string& pAddress,
                                         const std::string& pLanguage) = 0;
  virtual void Put(const std::string& pProviderID, const std::string& pAddress,
                   const std::string& pLanguage, const std::string& pRecordJSON) = 0;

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

// A record read back from its JSON text (the sixteen keys ToJSON writes); nullptr when the
// text is not such a record. What the cache hands out.
std::shared_ptr<IOrbistoResponse> OrbistoRecordFromJSON(const std::string& pRecordJSON);

}  // namespace orbisto
