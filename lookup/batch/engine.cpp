#include <orbisto/batch.h>

#include <orbisto/cancel.h>
#include <orbisto/masking.h>
#include <orbisto/orbisto.h>
#include <orbisto/record.h>
#include <orbisto/services.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "lookup/batch/retry.h"
#include "lookup/core.h"
#include "lookup/offline/mmdb_records.h"
#include "lookup/platform/event_loop.h"
#include "lookup/platform/http.h"

namespace orbisto {

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Cancel only sets a flag (so a signal handler may call it): every wait looks at it this
// often, well inside the 100 ms a cancel may take.
constexpr auto kCancelPoll = 20ms;
// No result for this long is a pause in a batch's results, the moment for its sink to write.
constexpr auto kPause = 1ms;
// Nor does a sink hold delivered results longer than this while they flow without one.
constexpr auto kLongestHold = 10ms;
// Finished results wake the delivering thread this many at a time while they flow (fewer
// with a small window, which must keep moving).
constexpr std::size_t kMostInBlock = 32;
constexpr int kMaxConcurrency = 1024;
// 429s that go on with no rate set start one at half the rate reached so far, never below this.
constexpr double kSlowestRate = 0.1;
constexpr auto kSlowDownEvery = 1s;
// An offline exchange takes microseconds, less than handing one address between threads:
// the reader hands its addresses over this many at once, and a worker takes as many per turn.
// Each turn costs a worker's and the reader's wake-up, which weigh like a hundred lookups.
constexpr std::size_t kOfflineTake = 1024;
// The offline jobs in flight per worker at least, and the turns in flight otherwise: the
// reader bounds a batch, and this many workers keep up with it.
constexpr std::size_t kOfflineShare = 256;
constexpr std::size_t kOfflineBusy = 5;
// A web service's exchanges run as fibers of a few event-loop threads; the reader hands them
// addresses this many at once.
constexpr std::size_t kWebHandOver = 16;
constexpr int kMostLoops = 8;
// What all the answers in flight may hold at once, whatever the concurrency. An exchange
// costs up to about four times its answer's size (the buffer growing, the text decoded, the
// document read), so each may take a quarter of its share.
constexpr std::size_t kAnswerBudget = 256u << 20;
constexpr std::size_t kSmallestAnswerLimit = 64u << 10;

struct TReturns;

// An offline service's answer for a job, looked up with the rest of its turn before the job
// itself is processed.
struct TAhead {
  bool Ready = false;
  std::shared_ptr<IOrbistoResponse> Record;
  std::shared_ptr<const EOrbistoRequestException> Error;
  TClock::duration Elapsed{};
};

struct TJob {
  std::size_t Index = 0;
  std::string Address;  // as read
  std::string Query;    // what the services are asked: its canonical form
  bool Checked = true;  // false: an offline first stage checks it, off the reading thread
  std::optional<TIPAddress> Parsed;  // set by that check
  std::size_t Stage = 0;             // the chain's service now asked
  int Retried = 0;                   // retries made at that service
  TClock::time_point NotBefore{};
  std::vector<TOrbistoAttempt> Attempts;
  std::shared_ptr<IOrbistoResponse> Record;
  std::shared_ptr<const EOrbistoRequestException> Error;
  TReturns* Home = nullptr;  // the event loop whose fiber finished it
  TAhead Ahead;
};
using TJobPtr = std::unique_ptr<TJob>;

// What an event loop's fiber built for a job, delivered and done with, on its way back to
// that loop: its thread frees it, since a free on another thread contends for the lock of
// the allocating thread's arena (the job itself is the reader's, and stays). Handed over in
// blocks, once per turn.
struct TLoopMade {
  std::shared_ptr<IOrbistoResponse> Record;
  std::shared_ptr<const EOrbistoRequestException> Error;
  std::vector<TOrbistoAttempt> Attempts;
};

struct TReturns : std::enable_shared_from_this<TReturns> {
  std::mutex Mutex;
  std::vector<TLoopMade> Made;
  // Records a sink kept and let go of on another thread (the command's formatting threads).
  std::vector<std::shared_ptr<IOrbistoResponse>> Records;
  std::atomic<bool> Any{false};
  bool Open = true;        // under Mutex: the loop runs and frees what comes back
  std::thread::id Thread;  // the loop's, set before it makes any record

  void Give(std::vector<TLoopMade>& pMade) {
    {
      std::lock_guard lock(Mutex);
      if (Made.empty()) {
        Made.swap(pMade);
      } else {
        std::move(pMade.begin(), pMade.end(), std::back_inserter(Made));
      }
      Any.store(true, std::memory_order_release);
    }
    pMade.clear();
  }
  // The last hold on pRecord, from any thread: freed here on the loop's own thread or once
  // the loop has ended, otherwise left for the loop.
  void Take(std::shared_ptr<IOrbistoResponse>& pRecord) noexcept {
    if (std::this_thread::get_id() != Thread) {
      std::lock_guard lock(Mutex);
      if (Open) {
        try {
          Records.push_back(std::move(pRecord));
          Any.store(true, std::memory_order_release);
          return;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    pRecord.reset();
  }
  // On the loop's thread.
  void Free() {
    if (!Any.load(std::memory_order_acquire)) {
      return;
    }
    std::vector<TLoopMade> made;
    std::vector<std::shared_ptr<IOrbistoResponse>> records;
    {
      std::lock_guard lock(Mutex);
      made.swap(Made);
      records.swap(Records);
      Any.store(false, std::memory_order_relaxed);
    }
  }
  // As the loop ends: whatever comes back later is freed where it is let go of.
  void Close() {
    {
      std::lock_guard lock(Mutex);
      Open = false;
    }
    Any.store(true, std::memory_order_relaxed);
    Free();
  }
};

// The deleter of the record a loop hands out: the last hold on it sends it home.
struct TSendHome {
  std::shared_ptr<IOrbistoResponse> Record;
  std::shared_ptr<TReturns> Home;
  void operator()(IOrbistoResponse*) noexcept { Home->Take(Record); }
};

TOrbistoAttempt AttemptOf(TOrbistoProviderKind pKind, std::string_view pID,
                          const EOrbistoRequestException* pError, TClock::duration pElapsed) {
  TOrbistoAttempt attempt;
  attempt.Kind = pKind;
  attempt.Provider = std::string(pID);
  attempt.Succeeded = pError == nullptr;
  attempt.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(pElapsed);
  if (pError != nullptr) {
    attempt.Outcome = pError->Kind();
    attempt.Cause = pError->Cause();
    attempt.StatusCode = pError->StatusCode();
  }
  return attempt;
}

// Waits until pUntil, or less when the token is cancelled; false when it was. A fiber gives
// its thread back to the loop meanwhile.
bool SleepUnlessCancelled(const TOrbistoCancelToken& pToken, TClock::time_point pUntil) {
  while (!pToken.Cancelled()) {
    const auto now = TClock::now();
    if (now >= pUntil) {
      return true;
    }
    const auto wake = std::min<TClock::time_point>(pUntil, now + kCancelPoll);
    if (TNetEventLoop* loop = TNetEventLoop::InFiber()) {
      loop->SleepUntil(wake);
    } else {
      std::this_thread::sleep_until(wake);
    }
  }
  return false;
}

// Event-loop threads for pExchanges exchanges at once: a few, each with many; one a core up
// to kMostLoops (on two cores, two loops carried 1.4 to 2 times the exchanges of one at the
// same CPU per exchange).
int LoopsFor(int pExchanges) {
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  return std::min(pExchanges, std::clamp(cores, 1, kMostLoops));
}

std::shared_ptr<const EOrbistoRequestException> Failure(
    const std::string& pProvider, const std::string& pMessage,
    TOrbistoExceptionKind pKind = orbEXCEPTION_UNKNOWN) {
  return std::make_shared<const EOrbistoRequestException>(pKind, pProvider, std::string(), 0,
                                                          std::string(), std::string(), pMessage);
}

// Spaces the starts of one service's exchanges. One 429 costs only its own address a wait;
// 429s that go on slow the service down, and the first success brings back the configured
// rate.
class TPacer {
 public:
  // pCounted: the starts are counted for the rate a slow-down halves. An offline service
  // never answers 429, and a count shared by its workers would cost each lookup a cache
  // line taken from another core.
  TPacer(double pRate, bool pCounted)
      : FConfigured(pRate), FRate(pRate), FPaced(pRate > 0), FCounted(pCounted) {}

  // Waits for this exchange's turn; false when cancelled first, or when pStop says so
  // (looked at while the exchange waits its turn).
  template <typename TStop>
  bool Wait(const TOrbistoCancelToken& pToken, TStop&& pStop) {
    // Unpaced, the only shared state is the count, so offline workers never queue here.
    if (!FPaced.load(std::memory_order_acquire)) {
      if (!FCounted) {
        return !pToken.Cancelled();
      }
      if (FStarts.fetch_add(1, std::memory_order_relaxed) == 0) {
        std::lock_guard lock(FMutex);
        FFirstStart = TClock::now();
      }
      return !pToken.Cancelled();
    }
    // No turn is handed out ahead: a sleeper looks again when it wakes, so a pause that ends
    // or a rate that recovers applies to the exchanges already waiting.
    while (true) {
      TClock::time_point turn;
      {
        std::lock_guard lock(FMutex);
        const auto now = TClock::now();
        if (FStarts.load(std::memory_order_relaxed) == 0) {
          FFirstStart = now;
        }
        turn = FNextSlot;
        if (turn <= now) {
          FStarts.fetch_add(1, std::memory_order_relaxed);
          FLastSlot = now;
          FNextSlot = FRate > 0 ? now + Interval() : now;
          return !pToken.Cancelled();
        }
      }
      if (pStop() || !SleepUnlessCancelled(pToken, std::min(turn, TClock::now() + kCancelPoll))) {
        return false;
      }
    }
  }

  // A 429: only 429s that go on for a second with no success between slow the service,
  // once a second; the retry itself waits what the answer asked.
  void TooManyRequests() {
    std::lock_guard lock(FMutex);
    const auto now = TClock::now();
    if (!FStruck.load(std::memory_order_relaxed)) {
      FStruck.store(true, std::memory_order_release);
      FLastSlowDown = now;
      return;
    }
    if (now - FLastSlowDown >= kSlowDownEvery) {
      FLastSlowDown = now;
      SlowDown(now);
      FPaced.store(true, std::memory_order_release);
    }
  }

  void Succeeded() {
    if (!FStruck.load(std::memory_order_acquire)) {
      return;
    }
    std::lock_guard lock(FMutex);
    FStruck.store(false, std::memory_order_release);
    FRate = FConfigured;
    FNextSlot = FRate > 0 ? FLastSlot + Interval() : FLastSlot;
    FPaced.store(FConfigured > 0, std::memory_order_release);
  }

 private:
  // Under FMutex.
  void SlowDown(TClock::time_point pNow) {
    if (FRate > 0) {
      FRate = std::max(FRate / 2, kSlowestRate);
      return;
    }
    const double seconds = std::max(1.0, std::chrono::duration<double>(pNow - FFirstStart).count());
    const auto starts = static_cast<double>(FStarts.load(std::memory_order_relaxed));
    FRate = std::max(starts / seconds / 2, kSlowestRate);
  }
  TClock::duration Interval() const {
    return std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(1.0 / FRate));
  }

  std::mutex FMutex;
  const double FConfigured;
  double FRate;  // guarded by FMutex; 0 = no limit
  std::atomic<bool> FPaced;
  const bool FCounted;
  std::atomic<bool> FStruck{false};  // a 429 since the last success
  TClock::time_point FNextSlot{};
  TClock::time_point FLastSlot{};
  TClock::time_point FLastSlowDown{};
  TClock::time_point FFirstStart{};
  std::atomic<std::uint64_t> FStarts{0};
};

// A service that answers nothing but 429 or 5xx, with no success between, for longer than the
// bound is given up for the rest of the batch: its addresses go on to the next service (or
// fail) at once, rather than holding the batch for as long as the service keeps refusing.
class TRefusals {
 public:
  explicit TRefusals(std::chrono::milliseconds pBound) : FBound(pBound) {}

  static bool Counts(const EOrbistoRequestException& pError) noexcept {
    return pError.Cause() == TOrbistoTransportCause::None &&
           (pError.StatusCode() == 429 || pError.StatusCode() >= 500);
  }
  void Refused(std::int32_t pStatus) {
    std::lock_guard lock(FMutex);
    const auto now = TClock::now();
    if (!FOn.load(std::memory_order_relaxed)) {
      FOn.store(true, std::memory_order_release);
      FSince = now;
    }
    FStatus = pStatus;
    Judge(now);
  }
  // Both without a lock while the service answers: an offline service asks once an address.
  void Succeeded() {
    if (!FOn.load(std::memory_order_acquire) || FGivenUp.load(std::memory_order_acquire)) {
      return;  // once given up, the batch no longer asks it
    }
    std::lock_guard lock(FMutex);
    FOn.store(false, std::memory_order_release);
  }
  bool GivenUp() {
    if (FGivenUp.load(std::memory_order_acquire)) {
      return true;
    }
    if (!FOn.load(std::memory_order_acquire)) {
      return false;
    }
    std::lock_guard lock(FMutex);
    Judge(TClock::now());
    return FGivenUp.load(std::memory_order_relaxed);
  }
  // A wait for a retry never lasts past the moment the service would be given up.
  TClock::time_point Cap(TClock::time_point pWhen) {
    std::lock_guard lock(FMutex);
    return FOn.load(std::memory_order_relaxed) && FBound.count() > 0
               ? std::min(pWhen, FSince + FBound)
               : pWhen;
  }
  std::shared_ptr<const EOrbistoRequestException> Error(const std::string& pProvider) {
    std::lock_guard lock(FMutex);
    const double seconds = std::chrono::duration<double>(FLength).count();
    char length[32];
    std::snprintf(length, sizeof length, seconds < 10 ? "%.1f" : "%.0f", seconds);
    return std::make_shared<const EOrbistoRequestException>(
        orbEXCEPTION_API, pProvider, std::string(), FStatus, std::string(), "GET",
        std::string("Rate limited for ") + length + " s: the service answered " +
            std::to_string(FStatus) +
            " (or another refusal) to every request for that long, "
            "and is not asked again in this batch.");
  }

 private:
  // Under FMutex.
  void Judge(TClock::time_point pNow) {
    if (FOn.load(std::memory_order_relaxed) && FBound.count() > 0 && pNow - FSince >= FBound &&
        !FGivenUp.load(std::memory_order_relaxed)) {
      FLength = pNow - FSince;
      FGivenUp.store(true, std::memory_order_release);
    }
  }

  const std::chrono::milliseconds FBound;
  std::mutex FMutex;
  std::atomic<bool> FOn{false};  // refusals since the last success; changed under FMutex
  TClock::time_point FSince{};
  TClock::duration FLength{};
  std::int32_t FStatus = 0;
  std::atomic<bool> FGivenUp{false};
};

}  // namespace

// ---------------------------------------------------------------------------------------

struct ORBISTO_LOCAL TOrbistoBatch::TImpl {
  class TStage;

  explicit TImpl(TOrbistoBatchOptions pOptions) : Options(std::move(pOptions)) {}

  void Validate() const;
  // Threads for one service: Concurrency, or the cores for an offline one left at the default.
  int ThreadsFor(const TOrbistoService& pService) const;
  std::size_t WindowSize() const;
  void Start();
  void Stop();
  // Jobs whose results are final, to the thread in Run; empties pJobs.
  void Finish(std::vector<TJobPtr>& pJobs);
  // Jobs finished since the last call; waits up to pWait while fewer than pAtLeast are.
  std::vector<TJobPtr> TakeFinished(TClock::duration pWait, std::size_t pAtLeast = 1);
  // Hands a job that failed at its service to the next one of the chain, or to pDone.
  void FailOver(TJobPtr pJob, std::vector<TJobPtr>& pDone);

  TOrbistoBatchOptions Options;
  std::size_t AnswerLimit = kMaxResponseBytes;  // each exchange's, from kAnswerBudget
  TOrbistoKeyMask KeyMask;                      // the keys set, for what is stored
  std::shared_ptr<TOrbistoCancelToken> Token = std::make_shared<TOrbistoCancelToken>();
  std::vector<std::unique_ptr<TStage>> Stages;

  std::mutex FinishedMutex;
  std::condition_variable FinishedChanged;
  std::vector<TJobPtr> Finished;
  // While the thread in Run sleeps on FinishedChanged: how many finished jobs end its wait
  // (0: it does not sleep). A block of them costs one wake-up, not one per loop's turn.
  std::size_t RunWants = 0;
};

// One service of the chain: its queue, its workers, its pace. Locks and wake-ups are paid
// per turn, not per address: a worker takes several jobs at once from an offline service's
// queue, and a sleeping worker is woken only when there is work for it. An offline service's
// workers are threads; a web service's are fibers of a few event-loop threads, each loop
// driving all its fibers' transfers at once.
class ORBISTO_LOCAL TOrbistoBatch::TImpl::TStage {
 public:
  TStage(TImpl& pBatch, const TOrbistoService& pService, bool pFirst)
      : FBatch(pBatch),
        FService(pService),
        FPacer(pBatch.Options.Rate, !pService.Offline),
        FRefusals(pBatch.Options.GiveUpAfter),
        FTake(pService.Offline ? kOfflineTake : 1),
        FHandOver(pService.Offline ? kOfflineTake : kWebHandOver),
        FLooped(!pService.Offline),
        FScope(Cacheable() ? CacheScope() : TOrbistoCacheScope{}),
        FLanguage(pService.Offline ? CacheLanguage() : std::string()),
        FChecks(pFirst && pService.Offline) {}

  // An offline service: one worker now, the others once work waits with none free, so a
  // batch of one address starts no more threads than it needs. A web service: its loops
  // and their fibers, which cost no thread each; the first loop now, the others once more
  // jobs have come than the loops started have fibers.
  void Start(int pThreads) {
    std::lock_guard lock(FMutex);
    FMostThreads = static_cast<std::size_t>(pThreads);
    if (!FLooped) {
      FThreads.emplace_back(&TStage::Work, this);
      ++FWorkers;
      return;
    }
    const int loops = LoopsFor(pThreads);
    FLoops = std::vector<TLoopSlot>(static_cast<std::size_t>(loops));
    FMostThreads = FLoops.size();
    FExchanges = pThreads;
    StartLoop();
  }
  void Stop() {
    {
      std::lock_guard lock(FMutex);
      FStopping.store(true, std::memory_order_release);
    }
    FChanged.notify_all();
    WakeLoops(true);
    for (std::thread& thread : FThreads) {
      thread.join();
    }
    FThreads.clear();
  }
  void Push(TJobPtr pJob) {
    bool wake = false;
    {
      std::lock_guard lock(FMutex);
      FQueue.push_back(std::move(pJob));
      ++FPushed;
      wake = FIdle > 0;
      Grow();
    }
    if (wake) {
      FChanged.notify_one();
      WakeLoops(false);
    }
  }
  // Several jobs under one lock; empties pJobs. One sleeper is woken: each worker that takes
  // a share and leaves some wakes the next, so the reader pays for one wake-up only.
  void Push(std::vector<TJobPtr>& pJobs) {
    if (pJobs.empty()) {
      return;
    }
    bool wake = false;
    {
      std::lock_guard lock(FMutex);
      std::move(pJobs.begin(), pJobs.end(), std::back_inserter(FQueue));
      FPushed += pJobs.size();
      wake = FIdle > 0;
      Grow();
    }
    pJobs.clear();
    if (wake) {
      FChanged.notify_one();
      WakeLoops(false);
    }
  }
  // How many jobs are worth handing over at once.
  std::size_t Turn() const noexcept { return FHandOver; }
  std::string_view ID() const noexcept { return FService.ID; }
  // Whether this stage checks the addresses it is given, rather than the reading thread: an
  // offline service's walk costs about what the check does, and the reader bounds the batch.
  bool ChecksAddresses() const noexcept { return FChecks; }

 private:
  // Under FMutex: a web service's next loops while the jobs handed over outnumber the fibers
  // started; an offline service's one more worker when more jobs wait than workers sleep. A
  // sleeper already signalled still counts as asleep until it runs, so comparing with the
  // queue (not just asking whether anyone sleeps) keeps quick pushes from all landing on one
  // worker. Failing to start one leaves the work to those running.
  void Grow() noexcept {
    if (FLooped) {
      while (!FStopping.load(std::memory_order_relaxed) && FThreads.size() < FMostThreads &&
             FPushed > FWorkers) {
        try {
          StartLoop();
        } catch (const std::exception&) {
          FMostThreads = FThreads.size();
        }
      }
      return;
    }
    if (FStopping.load(std::memory_order_relaxed) || FThreads.size() >= FMostThreads ||
        FQueue.size() <= static_cast<std::size_t>(FIdle)) {
      return;
    }
    try {
      FThreads.emplace_back(&TStage::Work, this);
      ++FWorkers;
    } catch (const std::exception&) {  // no thread or no memory for one
      FMostThreads = FThreads.size();
    }
  }

  // Under FMutex: the thread of the next loop, with its share of the exchanges.
  void StartLoop() {
    const std::size_t slot = FThreads.size();
    const auto loops = static_cast<int>(FLoops.size());
    const int fibers = FExchanges / loops + (static_cast<int>(slot) < FExchanges % loops ? 1 : 0);
    FThreads.emplace_back(&TStage::Loop, this, slot, fibers);
    FWorkers += static_cast<std::size_t>(fibers);
  }

  // Wakes fibers waiting for work: this loop's own, which costs nothing, and those of one
  // other loop (of every loop when pAll), taken in turn. A loop wakes all its waiters; those
  // that find nothing wait again, and one that leaves work wakes the next loop.
  void WakeLoops(bool pAll) {
    if (FLoops.empty()) {
      return;
    }
    TNetEventLoop* here = TNetEventLoop::InFiber();
    // Under the lock: a loop leaves its slot before it ends.
    std::lock_guard lock(FLoopMutex);
    bool notified = false;
    // From where the last wake-up left off; FNextLoop moves on below, the walk does not.
    const std::size_t first = FNextLoop;
    for (std::size_t i = 0; i < FLoops.size(); ++i) {
      const TLoopSlot& slot = FLoops[(first + i) % FLoops.size()];
      if (slot.Loop == nullptr || !(pAll || slot.Idle.load(std::memory_order_relaxed) > 0)) {
        continue;
      }
      if (slot.Loop == here) {
        slot.Loop->WakeWorkWaiters();  // the same thread: no need for the loop's eventfd
      } else if (pAll || !notified) {
        slot.Loop->Notify();
        notified = true;
        FNextLoop = (first + i + 1) % FLoops.size();
      }
    }
  }

  void PushLater(TJobPtr pJob) {
    {
      std::lock_guard lock(FMutex);
      const auto when = pJob->NotBefore;
      FDelayed.emplace(when, std::move(pJob));
    }
    // Every idle worker re-reads the earliest time it waits for.
    FChanged.notify_all();
    WakeLoops(false);
  }

  // The next jobs, into pJobs; false once stopping or cancelled.
  struct TLoopSlot;
  // The next jobs, into pJobs; false once stopping or cancelled. A fiber passes its loop's
  // slot: what its loop took for its fibers comes first, without the stage's lock.
  bool Take(std::vector<TJobPtr>& pJobs, TLoopSlot* pSlot);
  // The scopes every worker runs in, around TakeAndProcess: set once per thread.
  void Work();
  // The results go to the batch after each turn, or into pFinished for the caller to hand
  // over.
  void TakeAndProcess(std::vector<TJobPtr>* pFinished = nullptr, TLoopSlot* pSlot = nullptr);
  // An event-loop thread running pFibers workers; pSlot is its place in FLoops.
  void Loop(std::size_t pSlot, int pFibers);
  void Process(TJobPtr pJob, std::vector<TJobPtr>& pDone);
  // Refuses the jobs not checked yet whose text the batch refuses, into pDone.
  void CheckAddresses(std::vector<TJobPtr>& pJobs, std::vector<TJobPtr>& pDone);
  // An offline service's answers for a whole turn, into each job's Ahead.
  void LookUpAhead(std::vector<TJobPtr>& pJobs);
  bool TryCache(TJob& pJob);
  // A record built on an event loop goes back to it when its last holder lets go.
  static void SendHomeWhenDone(TJob& pJob) noexcept;
  void Store(const TJob& pJob);
  void Exchange(TJob& pJob, std::shared_ptr<const EOrbistoRequestException>& pError);
  std::string CacheLanguage() const {
    const TOrbistoBatchOptions& options = FBatch.Options;
    if (!options.Language.empty()) {
      return options.Language;
    }
    if (options.Settings && !options.Settings->Language.empty()) {
      return options.Settings->Language;
    }
    return std::string(FService.DefaultLanguage);
  }
  // What the service is asked with, as a provider made for the batch has it.
  TOrbistoCacheScope CacheScope() const {
    const auto provider = TOrbisto::New(FBatch.Options.Settings)->SelectProvider(FService.Kind);
    return {std::string(FService.ID), provider->GetURL(), CacheLanguage(),
            OrbistoCacheKeyDigest(FService.ID, provider->GetAPIKey())};
  }
  bool Cacheable() const { return FBatch.Options.Cache && !FService.Offline; }
  // The record's ip is the caller's text, whichever form the service or the cache was given.
  static void KeepCallersText(TJob& pJob);
  bool WaitSharedTurn() const {
    const TOrbistoBatchOptions& options = FBatch.Options;
    if (!options.SharedPace || !(options.Rate > 0)) {
      return true;
    }
    return SleepUnlessCancelled(*FBatch.Token,
                                options.SharedPace->Reserve(FService.Kind, options.Rate));
  }

  TImpl& FBatch;
  const TOrbistoService& FService;
  TPacer FPacer;
  TRefusals FRefusals;
  const std::size_t FTake;          // jobs a worker takes at most per turn
  const std::size_t FHandOver;      // jobs the reader hands over at once
  const bool FLooped;               // workers are fibers of event loops
  const TOrbistoCacheScope FScope;  // what the cache keys this service's entries by
  const std::string FLanguage;      // an offline service's, as its requests would have it
  const bool FChecks;               // see ChecksAddresses
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<TJobPtr> FQueue;
  std::multimap<TClock::time_point, TJobPtr> FDelayed;  // retries waiting for their time
  // Workers waiting for work (asleep on FChanged, or fibers in WaitForWork); raised under
  // FMutex, lowered by a fiber as it wakes.
  std::atomic<int> FIdle{0};
  std::atomic<bool> FStopping{false};  // set under FMutex
  std::size_t FMostThreads = 0;
  std::size_t FWorkers = 0;           // threads or fibers; under FMutex
  std::size_t FPushed = 0;            // jobs handed to this stage so far; under FMutex
  int FExchanges = 0;                 // a web service's fibers, over all its loops
  std::vector<std::thread> FThreads;  // grows under FMutex until FStopping
  struct TLoopSlot {
    TNetEventLoop* Loop = nullptr;  // set while its thread runs it; under FLoopMutex
    std::atomic<int> Idle{0};       // its fibers waiting for work
    // Its thread's alone: jobs taken for its fibers at once, and how many of them wait.
    std::deque<TJobPtr> Inbox;
    int Waiting = 0;
    std::shared_ptr<TReturns> Returns = std::make_shared<TReturns>();
  };
  std::mutex FLoopMutex;  // guards the slots' loops; FLoops itself is set in Start
  std::vector<TLoopSlot> FLoops;
  std::size_t FNextLoop = 0;  // the loop WakeLoops looks at first; under FLoopMutex
};

bool TOrbistoBatch::TImpl::TStage::Take(std::vector<TJobPtr>& pJobs, TLoopSlot* pSlot) {
  std::unique_lock lock(FMutex, std::defer_lock);
  while (!FStopping.load(std::memory_order_acquire) && !FBatch.Token->Cancelled()) {
    if (pSlot != nullptr && !pSlot->Inbox.empty()) {
      pJobs.push_back(std::move(pSlot->Inbox.front()));
      pSlot->Inbox.pop_front();
      return true;
    }
    if (!lock.owns_lock()) {
      lock.lock();
      continue;  // stopping may have been set meanwhile
    }
    const auto now = TClock::now();
    // A retry whose time has come goes first: its address holds up the ones after it.
    if (!FDelayed.empty() && FDelayed.begin()->first <= now) {
      pJobs.push_back(std::move(FDelayed.begin()->second));
      FDelayed.erase(FDelayed.begin());
      return true;
    }
    if (!FQueue.empty()) {
      // An offline worker: an even share of what waits among the workers awake, so every one
      // gets some, but never less than a hand-over (each piece of one split costs a wake-up).
      // A fiber: one job for itself and one for each fiber of its loop waiting, taken under one
      // lock.
      const auto idle = static_cast<std::size_t>(std::max(0, FIdle.load()));
      const std::size_t awake = std::max<std::size_t>(1, FWorkers > idle ? FWorkers - idle : 0);
      const std::size_t share = (FQueue.size() + awake - 1) / awake;
      const std::size_t count =
          pSlot != nullptr
              ? std::min(FQueue.size(), 1 + static_cast<std::size_t>(pSlot->Waiting))
              : std::min(FQueue.size(), std::clamp<std::size_t>(share, FHandOver, FTake));
      pJobs.push_back(std::move(FQueue.front()));
      FQueue.pop_front();
      for (std::size_t i = 1; i < count; ++i) {
        if (pSlot != nullptr) {
          pSlot->Inbox.push_back(std::move(FQueue.front()));
        } else {
          pJobs.push_back(std::move(FQueue.front()));
        }
        FQueue.pop_front();
      }
      // What is left must not wait for the next poll: one more sleeper passes it on.
      const bool more = !FQueue.empty() && FIdle.load() > (pSlot != nullptr ? pSlot->Waiting : 0);
      lock.unlock();
      if (pSlot != nullptr && !pSlot->Inbox.empty()) {
        pSlot->Loop->WakeWorkWaiters();  // the same thread: no system call
      }
      if (more) {
        FChanged.notify_one();
        WakeLoops(false);
      }
      return true;
    }
    auto wake = now + kCancelPoll;
    if (!FDelayed.empty()) {
      wake = std::min(wake, FDelayed.begin()->first);
    }
    FIdle.fetch_add(1);
    if (pSlot != nullptr) {
      ++pSlot->Waiting;
      pSlot->Idle.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      pSlot->Loop->WaitForWork(wake);
      pSlot->Idle.fetch_sub(1, std::memory_order_relaxed);
      --pSlot->Waiting;
      FIdle.fetch_sub(1);
    } else {
      FChanged.wait_until(lock, wake);
      FIdle.fetch_sub(1);
    }
  }
  return false;
}

void TOrbistoBatch::TImpl::TStage::Loop(std::size_t pSlot, int pFibers) {
  const TOrbistoCancelScope scope(FBatch.Token);
  const TAnswerLimitScope limit(FBatch.AnswerLimit);
  try {
    const std::unique_ptr<TNetEventLoop> owned = MakeThreadEventLoop();
    TNetEventLoop& loop = *owned;
    // The fibers' results go over once per turn of the loop, not once per exchange.
    std::vector<TJobPtr> finished;
    TReturns& returns = *FLoops[pSlot].Returns;
    returns.Thread = std::this_thread::get_id();
    struct TClose {
      TReturns& Returns;
      ~TClose() { Returns.Close(); }
    } close{returns};
    loop.SetBeforePoll([this, &finished, &returns] {
      FBatch.Finish(finished);
      returns.Free();
    });
    for (int i = 0; i < pFibers; ++i) {
      loop.Spawn([this, pSlot, &finished] { TakeAndProcess(&finished, &FLoops[pSlot]); });
    }
    struct TSlotHeld {
      TStage& Stage;
      std::size_t Slot;
      ~TSlotHeld() {
        std::lock_guard slots(Stage.FLoopMutex);
        Stage.FLoops[Slot].Loop = nullptr;
      }
    };
    {
      std::lock_guard slots(FLoopMutex);
      FLoops[pSlot].Loop = &loop;
    }
    const TSlotHeld held{*this, pSlot};
    loop.Run();
  } catch (const std::exception&) {
    // No loop or no memory for one: the other loops do the work; alone, the batch is
    // cancelled rather than left waiting.
    std::lock_guard lock(FMutex);
    FWorkers -= static_cast<std::size_t>(pFibers);
    if (FWorkers == 0) {
      FBatch.Token->Cancel();
    }
  }
}

void TOrbistoBatch::TImpl::TStage::Work() {
  // The HTTP layer ends this thread's exchanges once the token is cancelled; its connection
  // cache is this thread's own, so each worker keeps its connections.
  const TOrbistoCancelScope scope(FBatch.Token);
  const TAnswerLimitScope limit(FBatch.AnswerLimit);
  TakeAndProcess();
}

void TOrbistoBatch::TImpl::TStage::TakeAndProcess(std::vector<TJobPtr>* pFinished,
                                                  TLoopSlot* pSlot) {
  std::vector<TJobPtr> jobs;
  std::vector<TJobPtr> done;
  while (Take(jobs, pSlot)) {
    if (FChecks) {
      CheckAddresses(jobs, done);
    }
    if (FService.Offline) {
      LookUpAhead(jobs);
    }
    for (TJobPtr& job : jobs) {
      if (FBatch.Token->Cancelled()) {
        break;  // the addresses left get no result
      }
      job->Home = pSlot != nullptr ? pSlot->Returns.get() : nullptr;
      Process(std::move(job), done);
    }
    jobs.clear();
    if (pFinished != nullptr) {
      std::move(done.begin(), done.end(), std::back_inserter(*pFinished));
      done.clear();
    } else {
      FBatch.Finish(done);
    }
  }
}

void TOrbistoBatch::TImpl::TStage::Process(TJobPtr pJob, std::vector<TJobPtr>& pDone) {
  if (pJob->Retried == 0 && Cacheable() && TryCache(*pJob)) {
    SendHomeWhenDone(*pJob);
    pDone.push_back(std::move(pJob));
    return;
  }
  const auto givenUp = [this] { return FRefusals.GivenUp(); };
  if (givenUp() || !FPacer.Wait(*FBatch.Token, givenUp) || !WaitSharedTurn()) {
    if (FBatch.Token->Cancelled()) {
      return;  // cancelled: the address gets no result
    }
    pJob->Error = FRefusals.Error(std::string(FService.ID));
    FBatch.FailOver(std::move(pJob), pDone);
    return;
  }
  std::shared_ptr<const EOrbistoRequestException> error;
  Exchange(*pJob, error);
  if (!error) {
    FPacer.Succeeded();
    FRefusals.Succeeded();
    if (Cacheable()) {
      Store(*pJob);
    }
    pJob->Error.reset();
    SendHomeWhenDone(*pJob);
    pDone.push_back(std::move(pJob));
    return;
  }
  if (FBatch.Token->Cancelled()) {
    return;
  }
  if (error->StatusCode() == 429) {
    FPacer.TooManyRequests();
  }
  if (TRefusals::Counts(*error)) {
    FRefusals.Refused(error->StatusCode());
  }
  if (IsRetryable(*error) && pJob->Retried < FBatch.Options.Retries && !FRefusals.GivenUp()) {
    ++pJob->Retried;
    pJob->NotBefore = FRefusals.Cap(TClock::now() +
                                    RetryWait(*error, pJob->Retried, FBatch.Options.MaxRetryWait));
    PushLater(std::move(pJob));
    return;
  }
  pJob->Error = std::move(error);
  FBatch.FailOver(std::move(pJob), pDone);
}

void TOrbistoBatch::TImpl::TStage::CheckAddresses(std::vector<TJobPtr>& pJobs,
                                                  std::vector<TJobPtr>& pDone) {
  const bool later = FBatch.Stages.size() > 1;  // only a later service is sent the query
  std::size_t kept = 0;
  for (TJobPtr& job : pJobs) {
    if (!job->Checked) {
      job->Checked = true;
      std::string refusal;
      job->Parsed = CheckIPAddress(job->Address, refusal);
      if (!job->Parsed) {
        job->Error = Failure(std::string(FService.ID), refusal, orbEXCEPTION_API);
        pDone.push_back(std::move(job));
        continue;
      }
      if (later) {
        job->Query = CanonicalText(*job->Parsed);
      }
    }
    pJobs[kept++] = std::move(job);
  }
  pJobs.resize(kept);
}

// Paced, each address is looked up at its turn; unpaced, a turn's addresses are looked up
// together, their walks overlapping, with no facade or request for each.
void TOrbistoBatch::TImpl::TStage::LookUpAhead(std::vector<TJobPtr>& pJobs) {
  if (FBatch.Options.Rate > 0 || FRefusals.GivenUp()) {
    return;
  }
  std::vector<TMMDBRecordJob> block(pJobs.size());
  for (std::size_t i = 0; i < pJobs.size(); ++i) {
    block[i].Text = pJobs[i]->Address;
    block[i].Address = pJobs[i]->Parsed ? &*pJobs[i]->Parsed : nullptr;
  }
  const auto start = TClock::now();
  try {
    const auto settings = HeldMMDBSettings(FBatch.Options.Settings.get());
    LookUpMMDBRecords(*settings, FLanguage, block);
  } catch (const std::exception&) {
    return;  // each job then asks on its own, and its failure says why
  }
  const auto elapsed = TClock::now() - start;
  for (std::size_t i = 0; i < pJobs.size(); ++i) {
    pJobs[i]->Ahead = {true, std::move(block[i].Record), std::move(block[i].Error), elapsed};
  }
}

void TOrbistoBatch::TImpl::TStage::SendHomeWhenDone(TJob& pJob) noexcept {
  if (pJob.Home == nullptr || !pJob.Record) {
    return;
  }
  IOrbistoResponse* const record = pJob.Record.get();
  try {
    // A copy in the deleter: should the new count not be made, the record stays as it was.
    pJob.Record = std::shared_ptr<IOrbistoResponse>(
        record, TSendHome{pJob.Record, pJob.Home->shared_from_this()});
  } catch (const std::bad_alloc&) {
  }
}

// A cache is only ever a shortcut: whatever goes wrong in it, the service is asked.
bool TOrbistoBatch::TImpl::TStage::TryCache(TJob& pJob) {
  const auto start = TClock::now();
  std::shared_ptr<IOrbistoResponse> record;
  try {
    const auto text = FBatch.Options.Cache->Get(FScope, pJob.Query);
    record = text ? OrbistoRecordFromJSON(*text) : nullptr;
  } catch (const std::exception&) {
    record = nullptr;
  }
  if (!record) {
    return false;
  }
  TOrbistoAttempt& attempt = pJob.Attempts.emplace_back();
  attempt.Kind = FService.Kind;
  attempt.Provider = std::string(FService.ID);
  attempt.Succeeded = true;
  attempt.FromCache = true;
  attempt.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start);
  pJob.Record = std::move(record);
  pJob.Error.reset();
  KeepCallersText(pJob);
  return true;
}

void TOrbistoBatch::TImpl::TStage::KeepCallersText(TJob& pJob) {
  if (!pJob.Record || pJob.Record->GetIP() == pJob.Address) {
    return;
  }
  if (auto* record = dynamic_cast<TOrbistoResponseCustom*>(pJob.Record.get())) {
    record->ReplaceIP(pJob.Address);
  }
}

void TOrbistoBatch::TImpl::TStage::Store(const TJob& pJob) {
  try {
    // A service that echoes a key into its answer must not leave it in the file.
    std::string json = pJob.Record->ToJSON();
    FBatch.KeyMask.ApplyToRecord(json);
    if (!pJob.Record->HasPosition()) {
      json = OrbistoStoredRecordText(json);
    }
    FBatch.Options.Cache->Put(FScope, pJob.Query, json);
  } catch (const std::exception&) {
    // Not storing costs one more exchange next time; the record itself is good.
  }
}

void TOrbistoBatch::TImpl::TStage::Exchange(
    TJob& pJob, std::shared_ptr<const EOrbistoRequestException>& pError) {
  if (pJob.Ahead.Ready) {
    TAhead ahead = std::exchange(pJob.Ahead, {});
    pJob.Record = std::move(ahead.Record);
    pError = std::move(ahead.Error);
    pJob.Attempts.push_back(AttemptOf(FService.Kind, FService.ID, pError.get(), ahead.Elapsed));
    return;
  }
  // The local database reads the caller's text itself, so its record holds it as given.
  TOrbistoBatchResult result = OrbistoLookUpOnce(
      FService.Kind, FService.Offline ? pJob.Address : pJob.Query, FBatch.Options);
  pJob.Record = std::move(result.Record);
  if (!FService.Offline) {
    KeepCallersText(pJob);
  }
  pError = std::move(result.Error);
  pJob.Attempts.push_back(result.Attempts.front());
}

// ---------------------------------------------------------------------------------------

void TOrbistoBatch::TImpl::Validate() const {
  if (Options.Chain.empty()) {
    throw std::invalid_argument("A batch needs at least one service.");
  }
  for (const TOrbistoProviderKind kind : Options.Chain) {
    if (FindOrbistoService(kind) == nullptr) {
      throw std::invalid_argument("Provider not implemented: kind " +
                                  std::to_string(static_cast<int>(kind)) + ".");
    }
  }
  if (Options.Concurrency < 1 || Options.Concurrency > kMaxConcurrency ||
      Options.OfflineConcurrency < 0 || Options.OfflineConcurrency > kMaxConcurrency) {
    throw std::invalid_argument("The concurrency must be between 1 and " +
                                std::to_string(kMaxConcurrency) + ".");
  }
  if (!(Options.Rate >= 0) || std::isinf(Options.Rate)) {
    throw std::invalid_argument("The rate must be a number of requests per second, or 0.");
  }
  if (Options.Retries < 0) {
    throw std::invalid_argument("The number of retries cannot be negative.");
  }
}

int TOrbistoBatch::TImpl::ThreadsFor(const TOrbistoService& pService) const {
  if (!pService.Offline) {
    return Options.Concurrency;
  }
  if (Options.OfflineConcurrency > 0) {
    return Options.OfflineConcurrency;
  }
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return Options.Concurrency == kOrbistoDefaultConcurrency && cores > 0 ? cores
                                                                        : Options.Concurrency;
}

std::size_t TOrbistoBatch::TImpl::WindowSize() const {
  if (Options.Window > 0) {
    return Options.Window;
  }
  // Enough that every worker of every service can take a full turn several times over. An
  // offline turn is long: a turn each for the few workers one reader keeps busy (all of them
  // on a small machine), or a share per core where there are many. The window bounds both
  // memory and how far ahead a source is read.
  std::size_t window = 16;
  for (const TOrbistoProviderKind kind : Options.Chain) {
    const TOrbistoService& service = *FindOrbistoService(kind);
    const auto threads = static_cast<std::size_t>(ThreadsFor(service));
    window =
        std::max(window, service.Offline ? std::max(kOfflineShare * threads,
                                                    kOfflineTake * std::min(threads, kOfflineBusy))
                                         : 4 * threads);
  }
  return window;
}

void TOrbistoBatch::TImpl::Start() {
  std::size_t exchanges = 0;
  for (const TOrbistoProviderKind kind : Options.Chain) {
    const TOrbistoService& service = *FindOrbistoService(kind);
    exchanges += service.Offline ? 0 : static_cast<std::size_t>(ThreadsFor(service));
  }
  const std::size_t share = exchanges == 0 ? kMaxResponseBytes : kAnswerBudget / (4 * exchanges);
  AnswerLimit = std::clamp(share / 1024 * 1024, kSmallestAnswerLimit, kMaxResponseBytes);
  if (Options.Cache) {
    std::vector<std::string> keys = OrbistoConfiguredKeys();
    if (Options.Settings) {
      for (const auto& [kind, key] : Options.Settings->Keys) {
        keys.push_back(key);
      }
    }
    KeyMask = TOrbistoKeyMask(keys);
  }
  Stages.clear();
  for (const TOrbistoProviderKind kind : Options.Chain) {
    Stages.push_back(std::make_unique<TStage>(*this, *FindOrbistoService(kind), Stages.empty()));
  }
  for (std::size_t i = 0; i < Stages.size(); ++i) {
    Stages[i]->Start(ThreadsFor(*FindOrbistoService(Options.Chain[i])));
  }
}

void TOrbistoBatch::TImpl::Stop() {
  for (const auto& stage : Stages) {
    stage->Stop();
  }
  Stages.clear();
}

void TOrbistoBatch::TImpl::Finish(std::vector<TJobPtr>& pJobs) {
  if (pJobs.empty()) {
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(FinishedMutex);
    if (Finished.empty()) {
      Finished.swap(pJobs);
    } else {
      std::move(pJobs.begin(), pJobs.end(), std::back_inserter(Finished));
    }
    // One wake-up per wait, however many loops finish before the thread runs.
    wake = RunWants != 0 && Finished.size() >= RunWants;
    if (wake) {
      RunWants = 0;
    }
  }
  pJobs.clear();
  if (wake) {
    FinishedChanged.notify_one();
  }
}

std::vector<TJobPtr> TOrbistoBatch::TImpl::TakeFinished(TClock::duration pWait,
                                                        std::size_t pAtLeast) {
  std::unique_lock lock(FinishedMutex);
  if (Finished.size() < pAtLeast && pWait > TClock::duration::zero()) {
    // Finish clears RunWants as it wakes this thread; a wake-up too early waits on.
    const auto until = TClock::now() + pWait;
    do {
      RunWants = pAtLeast;
      if (FinishedChanged.wait_until(lock, until) == std::cv_status::timeout) {
        break;
      }
    } while (Finished.size() < pAtLeast);
    RunWants = 0;
  }
  return std::exchange(Finished, {});
}

void TOrbistoBatch::TImpl::FailOver(TJobPtr pJob, std::vector<TJobPtr>& pDone) {
  if (pJob->Stage + 1 >= Stages.size()) {
    pDone.push_back(std::move(pJob));
    return;
  }
  ++pJob->Stage;
  pJob->Retried = 0;
  pJob->Ahead = {};
  TStage& next = *Stages[pJob->Stage];
  next.Push(std::move(pJob));
}

// ---------------------------------------------------------------------------------------

namespace {

TOrbistoBatchResult ResultOf(TJob& pJob) {
  TOrbistoBatchResult result;
  result.Index = pJob.Index;
  result.Address = std::move(pJob.Address);
  result.Record = std::move(pJob.Record);
  result.Error = std::move(pJob.Error);
  result.Attempts = std::move(pJob.Attempts);
  return result;
}

// Results between the engine's threads and the sink: in input order when asked, the ones
// waiting for an earlier address kept in a ring as large as the window.
class TDelivery {
 public:
  TDelivery(bool pOrdered, std::size_t pWindow,
            const std::function<void(TOrbistoBatchResult&&)>& pSink)
      : FOrdered(pOrdered), FSink(pSink), FWaiting(pOrdered ? pWindow : 0) {}

  std::size_t Delivered() const noexcept { return FDelivered; }

  // A job for the next address: one delivered already when there is one, since a job freed
  // here after a worker wrote it costs more than the lookup's own allocations.
  TJobPtr Fresh() {
    if (FSpare.empty()) {
      return std::make_unique<TJob>();
    }
    TJobPtr job = std::move(FSpare.back());
    FSpare.pop_back();
    return job;
  }

  void Add(TJobPtr pJob) {
    if (!FOrdered) {
      Hand(std::move(pJob));
      return;
    }
    FWaiting[pJob->Index % FWaiting.size()] = std::move(pJob);
    for (;;) {
      TJobPtr& next = FWaiting[FDelivered % FWaiting.size()];
      if (!next || next->Index != FDelivered) {
        break;
      }
      Hand(std::move(next));
    }
  }

  // The jobs delivered since the last call go back to their loops.
  void SendHome() {
    for (auto& [home, made] : FGoingHome) {
      if (!made.empty()) {
        home->Give(made);
      }
    }
  }
  // From now on (the loops stopped) every job is freed here.
  void KeepAtHome() noexcept {
    FSendingHome = false;
    FGoingHome.clear();
  }

 private:
  void Hand(TJobPtr pJob) {
    ++FDelivered;
    TOrbistoBatchResult result = ResultOf(*pJob);
    FSink(std::move(result));
    TReturns* const home = pJob->Home;
    Spare(std::move(pJob));
    if (!FSendingHome || home == nullptr) {
      return;
    }
    // What the sink left of it: a sink may keep the result as it was, or take any part.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    TLoopMade made{std::move(result.Record), std::move(result.Error), std::move(result.Attempts)};
    for (auto& [loop, going] : FGoingHome) {
      if (loop == home) {
        going.push_back(std::move(made));
        return;
      }
    }
    FGoingHome.emplace_back(home, std::vector<TLoopMade>()).second.push_back(std::move(made));
  }

  // Never more than the window's worth: the reader has no more jobs out than that.
  void Spare(TJobPtr pJob) noexcept {
    try {
      *pJob = TJob();
      FSpare.push_back(std::move(pJob));
    } catch (const std::bad_alloc&) {
    }
  }

  bool FOrdered;
  const std::function<void(TOrbistoBatchResult&&)>& FSink;
  std::vector<TJobPtr> FWaiting;
  std::size_t FDelivered = 0;
  bool FSendingHome = true;
  std::vector<std::pair<TReturns*, std::vector<TLoopMade>>> FGoingHome;  // one entry per loop
  std::vector<TJobPtr> FSpare;
};

}  // namespace

struct ORBISTO_LOCAL TOrbistoSharedPace::TImpl {
  // Each service's next free start, in steady-clock ticks; compare-and-swap keeps it lock-free.
  std::array<std::atomic<TClock::rep>, static_cast<std::size_t>(TOrbistoProviderKind::MMDB) + 1>
      Next{};
};

TOrbistoSharedPace::TOrbistoSharedPace() : FImpl(std::make_unique<TImpl>()) {}
TOrbistoSharedPace::~TOrbistoSharedPace() = default;

TClock::time_point TOrbistoSharedPace::Reserve(TOrbistoProviderKind pService, double pRate) {
  const auto interval =
      std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(1.0 / pRate));
  std::atomic<TClock::rep>& next = FImpl->Next.at(static_cast<std::size_t>(pService));
  TClock::rep seen = next.load(std::memory_order_relaxed);
  for (;;) {
    const TClock::rep slot = std::max(seen, TClock::now().time_since_epoch().count());
    if (next.compare_exchange_weak(seen, slot + interval.count(), std::memory_order_relaxed)) {
      return TClock::time_point(TClock::duration(slot));
    }
  }
}

TOrbistoBatch::TOrbistoBatch(TOrbistoBatchOptions pOptions)
    : FImpl(std::make_unique<TImpl>(std::move(pOptions))) {}

TOrbistoBatch::~TOrbistoBatch() = default;

void TOrbistoBatch::Cancel() noexcept {
  FImpl->Token->Cancel();
}

bool TOrbistoBatch::Cancelled() const noexcept {
  return FImpl->Token->Cancelled();
}

void TOrbistoBatch::Run(const std::function<bool(std::string& pAddress)>& pNext,
                        const std::function<void(TOrbistoBatchResult&& pResult)>& pSink) {
  Run(
      [&pNext](std::string& pAddress) {
        return pNext(pAddress) ? TOrbistoInput::Address : TOrbistoInput::End;
      },
      pSink, {});
}

void TOrbistoBatch::Run(const std::function<TOrbistoInput(std::string& pAddress)>& pNext,
                        const std::function<void(TOrbistoBatchResult&& pResult)>& pSink,
                        const std::function<void()>& pIdle) {
  FImpl->Validate();
  const std::size_t window = FImpl->WindowSize();
  TDelivery delivery(FImpl->Options.Ordered, window, pSink);
  FImpl->Start();
  // Whatever leaves this frame, the threads end first; an error cancels what is in flight.
  struct TStopOnExit {
    TImpl& Batch;
    ~TStopOnExit() {
      if (std::uncaught_exceptions() > 0) {
        Batch.Token->Cancel();
      }
      Batch.Stop();
    }
  } stopOnExit{*FImpl};

  std::size_t read = 0;
  bool inputDone = false;
  TImpl::TStage& first = *FImpl->Stages.front();
  std::vector<TJobPtr> reading;
  // A sink writes out what it holds once the results pause (none for kPause, or the input
  // awaited) or every kLongestHold while they flow, with something delivered since it last
  // did; between those a sink that writes in blocks of its own is left to. Delivered() when
  // pIdle last ran; the first pause runs it whatever was delivered.
  std::size_t idleAt = SIZE_MAX;
  auto lastIdle = TClock::now();
  const std::size_t block = std::clamp<std::size_t>(window / 8, 1, kMostInBlock);
  while (!Cancelled()) {
    bool waiting = false;  // the source has nothing yet
    while (!inputDone && !waiting && !Cancelled() && read - delivery.Delivered() < window) {
      TJobPtr job = delivery.Fresh();
      job->Index = read;
      const TOrbistoInput input = pNext(job->Address);
      if (input != TOrbistoInput::Address) {
        inputDone = input == TOrbistoInput::End;
        waiting = !inputDone;
        break;
      }
      ++read;
      if (first.ChecksAddresses()) {
        job->Checked = false;
        reading.push_back(std::move(job));
        if (reading.size() >= first.Turn()) {
          first.Push(reading);
        }
        continue;
      }
      TOrbistoAddressCheck check = OrbistoCheckAddress(job->Address);
      if (!check.Refusal.empty()) {
        // Refused before any service: nothing unchecked is ever sent, and every chain
        // answers alike.
        job->Error =
            Failure(std::string(FImpl->Stages.front()->ID()), check.Refusal, orbEXCEPTION_API);
        delivery.Add(std::move(job));
        continue;
      }
      job->Query = std::move(check.Address);
      reading.push_back(std::move(job));
      if (reading.size() >= first.Turn()) {
        first.Push(reading);
      }
    }
    first.Push(reading);
    if (inputDone && delivery.Delivered() == read) {
      return;
    }
    // A source with nothing yet has waited already; the results ready meanwhile go now.
    // Results come in blocks while they flow; a pause hands over what there is.
    std::vector<TJobPtr> finished =
        FImpl->TakeFinished(waiting ? TClock::duration::zero() : kPause, block);
    if (finished.empty()) {
      if (pIdle && delivery.Delivered() != idleAt) {
        idleAt = delivery.Delivered();
        lastIdle = TClock::now();
        pIdle();
      }
      if (!waiting) {
        finished = FImpl->TakeFinished(kCancelPoll);
      }
    }
    for (TJobPtr& job : finished) {
      delivery.Add(std::move(job));
    }
    delivery.SendHome();
    // Results that flow without a pause are still written out this often.
    if (pIdle && delivery.Delivered() != idleAt) {
      if (const auto now = TClock::now(); now - lastIdle >= kLongestHold) {
        idleAt = delivery.Delivered();
        lastIdle = now;
        pIdle();
      }
    }
  }
  // Cancelled: what finished meanwhile is still delivered, once no thread adds to it.
  delivery.KeepAtHome();
  FImpl->Stop();
  std::vector<TJobPtr> finished;
  {
    std::lock_guard lock(FImpl->FinishedMutex);
    finished = std::exchange(FImpl->Finished, {});
  }
  for (TJobPtr& job : finished) {
    delivery.Add(std::move(job));
  }
}

namespace {

std::shared_ptr<const EOrbistoRequestException> Unknown(const std::string& pProvider,
                                                        const std::string& pMessage) {
  return std::make_shared<const EOrbistoRequestException>(
      UnknownRequestException(pProvider, pMessage));
}

}  // namespace

// One exchange through the facade, so each service's wire form and checks stay its own.
TOrbistoBatchResult OrbistoLookUpOnce(TOrbistoProviderKind pKind, const std::string& pAddress,
                                      const TOrbistoBatchOptions& pOptions) {
  TOrbistoBatchResult result;
  result.Address = pAddress;
  const TOrbistoService* service = FindOrbistoService(pKind);
  const std::string id(service != nullptr ? service->ID : std::string_view());
  const auto start = TClock::now();
  try {
    const auto provider = TOrbisto::New(pOptions.Settings)->SetIP(pAddress)->SelectProvider(pKind);
    provider->SetTimeout(pOptions.Timeout);
    provider->SetDeadline(pOptions.Deadline);
    const auto request = provider->GetRequest();
    if (!pOptions.Language.empty()) {
      request->SetResponseLanguage(pOptions.Language);
    }
    result.Record = request->Execute();
    if (!result.Record) {
      result.Error = Unknown(id, "The service gave no record.");
    }
  } catch (const EOrbistoRequestException& e) {
    result.Error = std::make_shared<const EOrbistoRequestException>(e);
  } catch (const std::exception& e) {
    result.Error = Unknown(id, e.what());
  } catch (...) {
    result.Error = Unknown(id, "An unknown error.");
  }
  if (result.Error) {
    result.Record.reset();
  }
  result.Attempts.push_back(AttemptOf(pKind, id, result.Error.get(), TClock::now() - start));
  return result;
}

}  // namespace orbisto
