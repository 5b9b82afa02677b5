// How a batch spaces one service's exchanges, and slows it down while 429s go on.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <orbisto/cancel.h>
#include "lookup/core/batch/job.h"

namespace orbisto {

// 429s that go on with no rate set start one at half the rate reached so far, never below this.
constexpr double kSlowestRate = 0.1;
constexpr auto kSlowDownEvery = 1s;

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

}  // namespace orbisto
