#include <orbisto/batch.h>

#include <orbisto/cancel.h>
#include <orbisto/orbisto.h>
#include <orbisto/services.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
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
  explicit TPacer(double pRate) : FRate(pRate) {}

  // Waits for this exchange's turn; false when cancelled first.
  bool Wait(const TOrbistoCancelToken& pToken) {
    TClock::time_point slot;
    {
      std::lock_guard lock(FMutex);
      const auto now = TClock::now();
      if (FStarts++ == 0) {
        FFirstStart = now;
      }
      if (FRate <= 0) {
        return !pToken.Cancelled();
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
    FRate = std::max(static_cast<double>(FStarts) / seconds / 2, kSlowestRate);
  }

 private:
  TClock::duration Interval() const {
    return std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(1.0 / FRate));
  }

  std::mutex FMutex;
  double FRate;
  TClock::time_point FNextSlot{};
  TClock::time_point FFirstStart{};
  std::uint64_t FStarts = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------

struct TOrbistoBatch::TImpl {
  class TStage;

  explicit TImpl(TOrbistoBatchOptions pOptions) : Options(std::move(pOptions)) {}

  void Validate() const;
  std::size_t WindowSize() const;
  void Start();
  void Stop();
  // A job whose result is final, to the thread in Run.
  void Finish(TJobPtr pJob);
  // Jobs finished since the last call; waits a little when there are none.
  std::vector<TJobPtr> TakeFinished();
  // Hands a job that failed at its service to the next one of the chain, or finishes it.
  void FailOver(TJobPtr pJob);

  TOrbistoBatchOptions Options;
  std::shared_ptr<TOrbistoCancelToken> Token = std::make_shared<TOrbistoCancelToken>();
  std::vector<std::unique_ptr<TStage>> Stages;

  std::mutex FinishedMutex;
  std::condition_variable FinishedChanged;
  std::vector<TJobPtr> Finished;
};

// One service of the chain: its queue, its worker threads, its pace.
class TOrbistoBatch::TImpl::TStage {
 public:
  TStage(TImpl& pBatch, const TOrbistoService& pService)
      : FBatch(pBatch), FService(pService), FPacer(pBatch.Options.Rate) {}

  void Start(int pThreads) {
    for (int i = 0; i < pThreads; ++i) {
      FThreads.emplace_back([this] { Work(); });
    }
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
    {
      std::lock_guard lock(FMutex);
      FQueue.push_back(std::move(pJob));
    }
    FChanged.notify_one();
  }

 private:
  void PushLater(TJobPtr pJob) {
    {
      std::lock_guard lock(FMutex);
      const auto when = pJob->NotBefore;
      FDelayed.emplace(when, std::move(pJob));
    }
    // Every idle worker re-reads the earliest time it waits for.
    FChanged.notify_all();
  }

  TJobPtr Take();
  void Work();
  void Process(TJobPtr pJob);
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
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<TJobPtr> FQueue;
  std::multimap<TClock::time_point, TJobPtr> FDelayed;  // retries waiting for their time
  bool FStopping = false;
  std::vector<std::thread> FThreads;
};

TJobPtr TOrbistoBatch::TImpl::TStage::Take() {
  std::unique_lock lock(FMutex);
  while (!FStopping && !FBatch.Token->Cancelled()) {
    const auto now = TClock::now();
    // A retry whose time has come goes first: its address holds up the ones after it.
    if (!FDelayed.empty() && FDelayed.begin()->first <= now) {
      TJobPtr job = std::move(FDelayed.begin()->second);
      FDelayed.erase(FDelayed.begin());
      return job;
    }
    if (!FQueue.empty()) {
      TJobPtr job = std::move(FQueue.front());
      FQueue.pop_front();
      return job;
    }
    auto wake = now + kCancelPoll;
    if (!FDelayed.empty()) {
      wake = std::min(wake, FDelayed.begin()->first);
    }
    FChanged.wait_until(lock, wake);
  }
  return nullptr;
}

void TOrbistoBatch::TImpl::TStage::Work() {
  // The HTTP layer ends this thread's exchanges once the token is cancelled; its connection
  // cache is this thread's own, so each worker keeps its connections.
  const TOrbistoCancelScope scope(FBatch.Token);
  while (TJobPtr job = Take()) {
    Process(std::move(job));
  }
}

void TOrbistoBatch::TImpl::TStage::Process(TJobPtr pJob) {
  if (pJob->Retried == 0 && Cacheable() && TryCache(*pJob)) {
    FBatch.Finish(std::move(pJob));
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
    FBatch.Finish(std::move(pJob));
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
  FBatch.FailOver(std::move(pJob));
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
  if (Options.Concurrency < 1 || Options.Concurrency > kMaxConcurrency) {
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

std::size_t TOrbistoBatch::TImpl::WindowSize() const {
  if (Options.Window > 0) {
    return Options.Window;
  }
  return std::max<std::size_t>(16, 4 * static_cast<std::size_t>(Options.Concurrency));
}

void TOrbistoBatch::TImpl::Start() {
  Stages.clear();
  for (const TOrbistoProviderKind kind : Options.Chain) {
    Stages.push_back(std::make_unique<TStage>(*this, *FindOrbistoService(kind)));
  }
  for (const auto& stage : Stages) {
    stage->Start(Options.Concurrency);
  }
}

void TOrbistoBatch::TImpl::Stop() {
  for (const auto& stage : Stages) {
    stage->Stop();
  }
  Stages.clear();
}

void TOrbistoBatch::TImpl::Finish(TJobPtr pJob) {
  {
    std::lock_guard lock(FinishedMutex);
    Finished.push_back(std::move(pJob));
  }
  FinishedChanged.notify_one();
}

std::vector<TJobPtr> TOrbistoBatch::TImpl::TakeFinished() {
  std::unique_lock lock(FinishedMutex);
  FinishedChanged.wait_for(lock, kCancelPoll, [this] { return !Finished.empty(); });
  return std::exchange(Finished, {});
}

void TOrbistoBatch::TImpl::FailOver(TJobPtr pJob) {
  if (pJob->Stage + 1 >= Stages.size()) {
    Finish(std::move(pJob));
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
  while (!Cancelled()) {
    while (!inputDone && !Cancelled() && read - delivery.Delivered() < window) {
      auto job = std::make_unique<TJob>();
      job->Index = read;
      if (!pNext(job->Address)) {
        inputDone = true;
        break;
      }
      ++read;
      FImpl->Stages.front()->Push(std::move(job));
    }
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
