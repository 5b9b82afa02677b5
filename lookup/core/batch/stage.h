// One service of a batch's chain: its queue, its workers and their pace.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <orbisto/batch.h>
#include <orbisto/cache.h>
#include <orbisto/facade.h>
#include <orbisto/services.h>
#include "lookup/core/batch/engine.h"
#include "lookup/core/batch/job.h"
#include "lookup/core/batch/pacer.h"
#include "lookup/core/batch/refusals.h"
#include "lookup/platform/event_loop.h"

namespace orbisto {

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

// Event-loop threads for pExchanges exchanges at once: a few, each with many; one a core up
// to kMostLoops (on two cores, two loops carried 1.4 to 2 times the exchanges of one at the
// same CPU per exchange).
int LoopsFor(int pExchanges);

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

}  // namespace orbisto
