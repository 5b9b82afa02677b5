// When a batch gives up a service that only refuses.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <orbisto/types.h>
#include "lookup/core/batch/job.h"

namespace orbisto {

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

}  // namespace orbisto
