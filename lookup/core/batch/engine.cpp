#include <orbisto/batch.h>

#include <orbisto/cancel.h>
#include <orbisto/facade.h>
#include <orbisto/masking.h>
#include <orbisto/services.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "lookup/core/batch/delivery.h"
#include "lookup/core/batch/engine.h"
#include "lookup/core/batch/job.h"
#include "lookup/core/batch/stage.h"
#include "lookup/core/framework/provider.h"
#include "lookup/platform/http.h"

namespace orbisto {

namespace {

// No result for this long is a pause in a batch's results, the moment for its sink to write.
constexpr auto kPause = 1ms;
// Nor does a sink hold delivered results longer than this while they flow without one.
constexpr auto kLongestHold = 10ms;
// Finished results wake the delivering thread this many at a time while they flow (fewer
// with a small window, which must keep moving).
constexpr std::size_t kMostInBlock = 32;
constexpr int kMaxConcurrency = 1024;
// What all the answers in flight may hold at once, whatever the concurrency. An exchange
// costs up to about four times its answer's size (the buffer growing, the text decoded, the
// document read), so each may take a quarter of its share.
constexpr std::size_t kAnswerBudget = 256u << 20;
constexpr std::size_t kSmallestAnswerLimit = 64u << 10;

}  // namespace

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
