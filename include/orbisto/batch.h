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
#include <string_view>
#include <vector>

#include <orbisto/cache.h>
#include <orbisto/export.h>
#include <orbisto/interfaces.h>
#include <orbisto/settings.h>
#include <orbisto/types.h>

namespace orbisto {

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

// A rate that holds across batches: every batch given the same object spaces the starts of a
// service's exchanges with those of the others (a process-wide rate, as Python's is). Holds
// no lock: a process forked while batches run finds it usable.
class ORBISTO_API TOrbistoSharedPace {
 public:
  TOrbistoSharedPace();
  ~TOrbistoSharedPace();
  TOrbistoSharedPace(const TOrbistoSharedPace&) = delete;
  TOrbistoSharedPace& operator=(const TOrbistoSharedPace&) = delete;

  // Reserves the start of the next exchange with pService at pRate per second (> 0): now, or
  // one interval after the last one reserved, whichever is later. The caller waits until then.
  std::chrono::steady_clock::time_point Reserve(TOrbistoProviderKind pService, double pRate);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

struct TOrbistoBatchOptions {
  std::vector<TOrbistoProviderKind> Chain;  // tried in order; at least one
  // Exchanges in flight per service. Their answers share 256 MiB: each may be at most that
  // over four times the web exchanges of the whole chain (16 MiB, the library's own limit, up
  // to four in flight; 8 MiB at the default eight; 1 MiB at 64; never below 64 KiB), and a
  // larger one fails as a transport failure.
  int Concurrency = kOrbistoDefaultConcurrency;
  // Threads for an offline service (it makes no connection: an exchange takes microseconds,
  // so the cores bound it, not the service). 0: the hardware threads while Concurrency keeps
  // its default, Concurrency otherwise.
  int OfflineConcurrency = 0;
  double Rate = 0;                                 // requests per second per service; 0 = no limit
  std::shared_ptr<TOrbistoSharedPace> SharedPace;  // set: Rate holds with the other batches'
  int Retries = 2;                                // further attempts on 429, 503, time-outs, resets
  std::chrono::milliseconds MaxRetryWait{60000};  // cap on Retry-After and back-off
  // A service that answers only 429 or 5xx, with no success between, for this long is given
  // up for the rest of the batch: each address it still has goes on to the next service, or
  // fails with "Rate limited for N s: ...". A retry never waits past that moment. 0: never.
  std::chrono::milliseconds GiveUpAfter{30000};
  std::int32_t Timeout = 10000;  // each exchange's time-out, milliseconds
  std::int32_t Deadline = -1;    // each exchange's deadline; -1 = default
  std::string Language;          // empty: Settings' language, else each service's
  // Base URLs, keys, the language and the offline database, consulted before the
  // environment; nullptr: the environment alone. The cache keys its entries by what the
  // services are asked with (base URL, language, a digest of the key).
  std::shared_ptr<const TOrbistoSettings> Settings;
  bool Ordered = true;                   // false: results as they complete
  std::shared_ptr<TOrbistoCache> Cache;  // nullptr: no cache
  // Addresses read ahead of the results delivered, at most; what bounds the memory.
  // 0: four times Concurrency, at least 16; for an offline service, 256 addresses for each of
  // its threads, or a turn of 1,024 for each of up to five, whichever is more.
  std::size_t Window = 0;
};

// What the engine sends a service for an address text: its canonical form ("8.8.8.8",
// "2001:db8::1"; an IPv4-mapped address as its IPv4 address), or, for a text that is not
// exactly one address or lies in a range no database locates, the refusal the offline
// database gives, and nothing is sent.
struct TOrbistoAddressCheck {
  std::string Address;  // empty when refused
  std::string Refusal;
};
ORBISTO_API TOrbistoAddressCheck OrbistoCheckAddress(std::string_view pText);

// What a batch's source answers when asked for its next address.
enum class TOrbistoInput { Address, NotYet, End };

class ORBISTO_API TOrbistoBatch {
 public:
  explicit TOrbistoBatch(TOrbistoBatchOptions pOptions);
  ~TOrbistoBatch();
  TOrbistoBatch(const TOrbistoBatch&) = delete;
  TOrbistoBatch& operator=(const TOrbistoBatch&) = delete;

  // Reads addresses from pNext until it answers false, and hands each result to pSink on
  // the calling thread; an address OrbistoCheckAddress refuses gets its refusal as the
  // result (kind EXCEPTION_API, the chain's first service as provider) without any service
  // asked, the others are sent in canonical form; returns when every address read has its result,
  // or soon after Cancel. pNext is called only while fewer than Window addresses await their
  // results. Raises std::invalid_argument for options it cannot run (an empty chain, a kind without
  // a service, a concurrency outside 1 to 1024, a negative rate or retry count). An exception from
  // pNext or pSink cancels the batch and leaves Run once its threads have ended.
  void Run(const std::function<bool(std::string& pAddress)>& pNext,
           const std::function<void(TOrbistoBatchResult&& pResult)>& pSink);
  // The same for a source that may have nothing yet (a pipe, a terminal): pNext answers
  // NotYet rather than block (having waited a little, a few tens of milliseconds at most),
  // and is asked again once the results ready meanwhile are delivered. pIdle, when set, runs
  // on the calling thread when the results pause (the input awaited, or none for about a
  // millisecond), and every few milliseconds while they flow, with some delivered since
  // pIdle last ran: the moment for a sink to write out what it holds.
  void Run(const std::function<TOrbistoInput(std::string& pAddress)>& pNext,
           const std::function<void(TOrbistoBatchResult&& pResult)>& pSink,
           const std::function<void()>& pIdle);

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

// One exchange with the service of pKind for pAddress, made as the engine makes each of its own
// (pOptions' Timeout, Deadline, Language and Settings; no retry, no cache): the record (whose ip
// is pAddress) or the error, and the one attempt. Never raises.
ORBISTO_API TOrbistoBatchResult OrbistoLookUpOnce(TOrbistoProviderKind pKind,
                                                  const std::string& pAddress,
                                                  const TOrbistoBatchOptions& pOptions);

}  // namespace orbisto
