// A batch's results on their way to the sink, in input order when asked.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include <orbisto/batch.h>
#include "lookup/core/batch/job.h"

namespace orbisto {

inline TOrbistoBatchResult ResultOf(TJob& pJob) {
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

}  // namespace orbisto
