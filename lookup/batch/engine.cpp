#include <orbisto/batch.h>

#include <orbisto/cancel.h>
#include <orbisto/orbisto.h>
#include <orbisto/services.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "lookup/batch/retry.h"

namespace orbisto {

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Cancel only sets a flag (so a signal handler may call it): every wait looks at it this
// often, well inside the 100 ms a cancel may take.
constexpr auto kCancelPoll = 20ms;
constexpr int kMaxConcurrency = 1024;
// A 429 with no rate set starts one at half the rate reached so far, never below this.
constexpr double kSlowestRate = 0.1;
// An offline exchange takes microseconds, less than handing one address between threads:
// the reader hands its addresses over this many at once, and a worker takes as many per turn.
constexpr std::size_t kOfflineTake = 64;

struct TJob {
  std::size_t Index = 0;
  std::string Address;
  std::size_t Stage = 0;  // the chain's service now asked
  int Retried = 0;        // retries made at that service
  TClock::time_point NotBefore{};
  std::vector<TOrbistoAttempt> Attempts;
  std::shared_ptr<IOrbistoResponse> Record;
  std::shared_ptr<const EOrbistoRequestException> Error;
};
using TJobPtr = std::unique_ptr<TJob>;

// Waits until pUntil, or less when the token is cancelled; false when it was.
bool SleepUnlessCancelled(const TOrbistoCancelToken& pToken, TClock::time_point pUntil) {
  while (!pToken.Cancelled()) {
    const auto now = TClock::now();
    if (now >= pUntil) {
      return true;
    }
    std::this_thread::sleep_for(std::min<TClock::duration>(pUntil - now, kCancelPoll));
  }
  return false;
}

std::shared_ptr<const EOrbistoRequestException> Failure(const std::string& pProvider,
                                                        const std::string& pMessage) {
  return std::make_shared<const EOrbistoRequestException>(
      orbEXCEPTION_UNKNOWN, pProvider, std::string(), 0, std::string(), std::string(), pMessage);
}

// Spaces the starts of one service's exchanges; a 429 slows it for the rest of the batch.
class TPacer {
 public:
  explicit TPacer(double pRate) : FRate(pRate), FLimited(pRate > 0) {}

  // Waits for this exchange's turn; false when cancelled first.
  bool Wait(const TOrbistoCancelToken& pToken) {
    // Without a rate the only shared state is the count, so offline workers never queue here.
    if (!FLimited.load(std::memory_order_acquire)) {
      if (FStarts.fetch_add(1, std::memory_order_relaxed) == 0) {
        std::lock_guard lock(FMutex);
        FFirstStart = TClock::now();
      }
      return !pToken.Cancelled();
    }
    TClock::time_point slot;
    {
      std::lock_guard lock(FMutex);
      const auto now = TClock::now();
      if (FStarts.fetch_add(1, std::memory_order_relaxed) == 0) {
        FFirstStart = now;
      }
      slot = std::max(now, FNextSlot);
      FNextSlot = slot + Interval();
    }
    return SleepUnlessCancelled(pToken, slot);
  }

  void SlowDown() {
    std::lock_guard lock(FMutex);
    if (FRate > 0) {
      FRate = std::max(FRate / 2, kSlowestRate);
      return;
    }
    const double seconds =
        std::max(1.0, std::chrono::duration<double>(TClock::now() - FFirstStart).count());
    const auto starts = static_cast<double>(FStarts.load(std::memory_order_relaxed));
    FRate = std::max(starts / seconds / 2, kSlowestRate);
    FLimited.store(true, std::memory_order_release);
  }

 private:
  TClock::duration Interval() const {
    return std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(1.0 / FRate));
  }

  std::mutex FMutex;
  double FRate;  // guarded by FMutex once FLimited
  std::atomic<bool> FLimited;
  TClock::time_point FNextSlot{};
  TClock::time_point FFirstStart{};
  std::atomic<std::uint64_t> FStarts{0};
};

}  // namespace

// ---------------------------------------------------------------------------------------

struct TOrbistoBatch::TImpl {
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
  // Jobs finished since the last call; waits a little when there are none.
  std::vector<TJobPtr> TakeFinished();
  // Hands a job that failed at its service to the next one of the chain, or to pDone.
  void FailOver(TJobPtr pJob, std::vector<TJobPtr>& pDone);

  TOrbistoBatchOptions Options;
  std::shared_ptr<TOrbistoCancelToken> Token = std::make_shared<TOrbistoCancelToken>();
  std::vector<std::unique_ptr<TStage>> Stages;

  std::mutex FinishedMutex;
  std::condition_variable FinishedChanged;
  std::vector<TJobPtr> Finished;
  bool RunWaiting = false;  // the thread in Run sleeps on FinishedChanged
};

// One service of the chain: its queue, its worker threads, its pace. Locks and wake-ups are
// paid per turn, not per address: a worker takes several jobs at once from an offline
// service's queue, and a sleeping worker is woken only when there is work for it.
class TOrbistoBatch::TImpl::TStage {
 public:
  TStage(TImpl& pBatch, const TOrbistoService& pService)
      : FBatch(pBatch),
        FService(pService),
        FPacer(pBatch.Options.Rate),
        FTake(pService.Offline ? kOfflineTake : 1) {}

  // One worker now, the others once work waits with none free: a batch of one address
  // starts no more threads than it needs.
  void Start(int pThreads) {
    std::lock_guard lock(FMutex);
    FMostThreads = static_cast<std::size_t>(pThreads);
    FThreads.emplace_back([this] { Work(); });
  }
  void Stop() {
    {
      std::lock_guard lock(FMutex);
      FStopping = true;
    }
    FChanged.notify_all();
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
      wake = FIdle > 0;
      Grow();
    }
    if (wake) {
      FChanged.notify_one();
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
      wake = FIdle > 0;
      Grow();
    }
    pJobs.clear();
    if (wake) {
      FChanged.notify_one();
    }
  }
  // How many jobs are worth handing over at once.
  std::size_t Turn() const noexcept { return FTake; }

 private:
  // Under FMutex: one more worker when more jobs wait than workers sleep. A sleeper already
  // signalled still counts as asleep until it runs, so comparing with the queue (not just
  // asking whether anyone sleeps) keeps quick pushes from all landing on one worker. Failing
  // to start one leaves the work to those running.
  void Grow() noexcept {
    if (FStopping || FThreads.size() >= FMostThreads ||
        FQueue.size() <= static_cast<std::size_t>(FIdle)) {
      return;
    }
    try {
      FThreads.emplace_back([this] { Work(); });
    } catch (const std::exception&) {  // no thread or no memory for one
      FMostThreads = FThreads.size();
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
  }

  // The next jobs, into pJobs; false once stopping or cancelled.
  bool Take(std::vector<TJobPtr>& pJobs);
  void Work();
  void Process(TJobPtr pJob, std::vector<TJobPtr>& pDone);
  bool TryCache(TJob& pJob);
  void Store(const TJob& pJob);
  void Exchange(TJob& pJob, std::shared_ptr<const EOrbistoRequestException>& pError);
  std::string CacheLanguage() const {
    const std::string& language = FBatch.Options.Language;
    return language.empty() ? std::string(FService.DefaultLanguage) : language;
  }
  bool Cacheable() const { return FBatch.Options.Cache && !FService.Offline; }

  TImpl& FBatch;
  const TOrbistoService& FService;
  TPacer FPacer;
  const std::size_t FTake;  // jobs a worker takes at most per turn
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<TJobPtr> FQueue;
  std::multimap<TClock::time_point, TJobPtr> FDelayed;  // retries waiting for their time
  int FIdle = 0;                                        // workers asleep on FChanged
  bool FStopping = false;
  std::size_t FMostThreads = 0;
  std::vector<std::thread> FThreads;  // grows under FMutex until FStopping
};

bool TOrbistoBatch::TImpl::TStage::Take(std::vector<TJobPtr>& pJobs) {
  std::unique_lock lock(FMutex);
  while (!FStopping && !FBatch.Token->Cancelled()) {
    const auto now = TClock::now();
    // A retry whose time has come goes first: its address holds up the ones after it.
    if (!FDelayed.empty() && FDelayed.begin()->first <= now) {
      pJobs.push_back(std::move(FDelayed.begin()->second));
      FDelayed.erase(FDelayed.begin());
      return true;
    }
    if (!FQueue.empty()) {
      // An even share of what waits among the workers awake, so every one gets some.
      const std::size_t awake = std::max<std::size_t>(1, FThreads.size() - FIdle);
      const std::size_t share = (FQueue.size() + awake - 1) / awake;
      const std::size_t count = std::clamp<std::size_t>(share, 1, FTake);
      for (std::size_t i = 0; i < count; ++i) {
        pJobs.push_back(std::move(FQueue.front()));
        FQueue.pop_front();
      }
      // What is left must not wait for the next poll: one more sleeper passes it on.
      const bool more = !FQueue.empty() && FIdle > 0;
      lock.unlock();
      if (more) {
        FChanged.notify_one();
      }
      return true;
    }
    auto wake = now + kCancelPoll;
    if (!FDelayed.empty()) {
      wake = std::min(wake, FDelayed.begin()->first);
    }
    ++FIdle;
    FChanged.wait_until(lock, wake);
    --FIdle;
  }
  return false;
}

void TOrbistoBatch::TImpl::TStage::Work() {
  // The HTTP layer ends this thread's exchanges once the token is cancelled; its connection
  // cache is this thread's own, so each worker keeps its connections.
  const TOrbistoCancelScope scope(FBatch.Token);
  std::vector<TJobPtr> jobs;
  std::vector<TJobPtr> done;
  while (Take(jobs)) {
    for (TJobPtr& job : jobs) {
      if (FBatch.Token->Cancelled()) {
        break;  // the addresses left get no result
      }
      Process(std::move(job), done);
    }
    jobs.clear();
    FBatch.Finish(done);
  }
}

void TOrbistoBatch::TImpl::TStage::Process(TJobPtr pJob, std::vector<TJobPtr>& pDone) {
  if (pJob->Retried == 0 && Cacheable() && TryCache(*pJob)) {
    pDone.push_back(std::move(pJob));
    return;
  }
  if (!FPacer.Wait(*FBatch.Token)) {
    return;  // cancelled: the address gets no result
  }
  std::shared_ptr<const EOrbistoRequestException> error;
  Exchange(*pJob, error);
  if (!error) {
    if (Cacheable()) {
      Store(*pJob);
    }
    pJob->Error.reset();
    pDone.push_back(std::move(pJob));
    return;
  }
  if (FBatch.Token->Cancelled()) {
    return;
  }
  if (IsRetryable(*error) && pJob->Retried < FBatch.Options.Retries) {
    if (error->StatusCode() == 429) {
      FPacer.SlowDown();
    }
    ++pJob->Retried;
    pJob->NotBefore = TClock::now() + RetryWait(*error, pJob->Retried, FBatch.Options.MaxRetryWait);
    PushLater(std::move(pJob));
    return;
  }
  pJob->Error = std::move(error);
  FBatch.FailOver(std::move(pJob), pDone);
}

// A cache is only ever a shortcut: whatever goes wrong in it, the service is asked.
bool TOrbistoBatch::TImpl::TStage::TryCache(TJob& pJob) {
  const auto start = TClock::now();
  std::shared_ptr<IOrbistoResponse> record;
  try {
    const auto text =
        FBatch.Options.Cache->Get(std::string(FService.ID), pJob.Address, CacheLanguage());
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
  return true;
}

void TOrbistoBatch::TImpl::TStage::Store(const TJob& pJob) {
  try {
    FBatch.Options.Cache->Put(std::string(FService.ID), pJob.Address, CacheLanguage(),
                              pJob.Record->ToJSON());
  } catch (const std::exception&) {
    // Not storing costs one more exchange next time; the record itself is good.
  }
}

// One exchange through the facade, so each service's wire form and checks stay its own.
void TOrbistoBatch::TImpl::TStage::Exchange(
    TJob& pJob, std::shared_ptr<const EOrbistoRequestException>& pError) {
  const TOrbistoBatchOptions& options = FBatch.Options;
  const std::string id(FService.ID);
  const auto start = TClock::now();
  try {
    const auto orbisto = TOrbisto::New();
    const auto provider = orbisto->SetIP(pJob.Address)->SelectProvider(FService.Kind);
    provider->SetTimeout(options.Timeout);
    provider->SetDeadline(options.Deadline);
    const auto request = provider->GetRequest();
    if (!options.Language.empty()) {
      request->SetResponseLanguage(options.Language);
    }
    pJob.Record = request->Execute();
    if (!pJob.Record) {
      pError = Failure(id, "The service gave no record.");
    }
  } catch (const EOrbistoRequestException& e) {
    pError = std::make_shared<const EOrbistoRequestException>(e);
  } catch (const std::exception& e) {
    pError = Failure(id, e.what());
  } catch (...) {
    pError = Failure(id, "An unknown error.");
  }
  TOrbistoAttempt& attempt = pJob.Attempts.emplace_back();
  attempt.Kind = FService.Kind;
  attempt.Provider = id;
  attempt.Succeeded = pError == nullptr;
  attempt.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start);
  if (pError) {
    attempt.Outcome = pError->Kind();
    attempt.Cause = pError->Cause();
    attempt.StatusCode = pError->StatusCode();
  }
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
  // Enough that every worker of every service can take a full turn several times over.
  std::size_t window = 16;
  for (const TOrbistoProviderKind kind : Options.Chain) {
    const TOrbistoService& service = *FindOrbistoService(kind);
    const std::size_t take = service.Offline ? kOfflineTake : 1;
    window = std::max(window, 4 * take * static_cast<std::size_t>(ThreadsFor(service)));
  }
  return window;
}

void TOrbistoBatch::TImpl::Start() {
  Stages.clear();
  for (const TOrbistoProviderKind kind : Options.Chain) {
    Stages.push_back(std::make_unique<TStage>(*this, *FindOrbistoService(kind)));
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
    wake = RunWaiting;
  }
  pJobs.clear();
  if (wake) {
    FinishedChanged.notify_one();
  }
}

std::vector<TJobPtr> TOrbistoBatch::TImpl::TakeFinished() {
  std::unique_lock lock(FinishedMutex);
  if (Finished.empty()) {
    RunWaiting = true;
    FinishedChanged.wait_for(lock, kCancelPoll, [this] { return !Finished.empty(); });
    RunWaiting = false;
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

  void Add(TJobPtr pJob) {
    if (!FOrdered) {
      Hand(*pJob);
      return;
    }
    FWaiting[pJob->Index % FWaiting.size()] = std::move(pJob);
    for (;;) {
      TJobPtr& next = FWaiting[FDelivered % FWaiting.size()];
      if (!next || next->Index != FDelivered) {
        break;
      }
      const TJobPtr job = std::move(next);
      Hand(*job);
    }
  }

 private:
  void Hand(TJob& pJob) {
    ++FDelivered;
    FSink(ResultOf(pJob));
  }

  bool FOrdered;
  const std::function<void(TOrbistoBatchResult&&)>& FSink;
  std::vector<TJobPtr> FWaiting;
  std::size_t FDelivered = 0;
};

}  // namespace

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
  while (!Cancelled()) {
    while (!inputDone && !Cancelled() && read - delivery.Delivered() < window) {
      auto job = std::make_unique<TJob>();
      job->Index = read;
      if (!pNext(job->Address)) {
        inputDone = true;
        break;
      }
      ++read;
      reading.push_back(std::move(job));
      if (reading.size() >= first.Turn()) {
        first.Push(reading);
      }
    }
    first.Push(reading);
    if (inputDone && delivery.Delivered() == read) {
      return;
    }
    for (TJobPtr& job : FImpl->TakeFinished()) {
      delivery.Add(std::move(job));
    }
  }
  // Cancelled: what finished meanwhile is still delivered, once no thread adds to it.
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

}  // namespace orbisto
