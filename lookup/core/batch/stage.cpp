#include "lookup/core/batch/stage.h"

#include <orbisto/masking.h>
#include <orbisto/record.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <new>
#include <utility>

#include "lookup/core/address/ip_address.h"
#include "lookup/core/batch/retry.h"
#include "lookup/core/framework/provider.h"
#include "lookup/core/offline/mmdb_records.h"
#include "lookup/platform/http.h"

namespace orbisto {

namespace {

constexpr int kMostLoops = 8;

}  // namespace

int LoopsFor(int pExchanges) {
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  return std::min(pExchanges, std::clamp(cores, 1, kMostLoops));
}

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

}  // namespace orbisto
