/*
 * Spaces one service's starts among all callers sharing the object, by handing out start times
 * without waiting for them; the caller has to wait until the time it gets.
 */
#include <orbisto/batch.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>

#include "lookup/core/batch/job.h"

namespace orbisto {

struct ORBISTO_LOCAL TOrbistoSharedPace::TImpl {
  // Each service's next free start, in steady-clock ticks; compare-and-swap keeps it lock-free.
  std::array<std::atomic<TClock::rep>, static_cast<std::size_t>(TOrbistoProviderKind::MMDB) + 1>
      Next{};
};

TOrbistoSharedPace::TOrbistoSharedPace() : FImpl(std::make_unique<TImpl>()) {}
TOrbistoSharedPace::~TOrbistoSharedPace() = default;

// pRate must be above 0, as the interval is its inverse.
TClock::time_point TOrbistoSharedPace::Reserve(TOrbistoProviderKind pService, double pRate) {
  const auto interval =
      std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(1.0 / pRate));
  std::atomic<TClock::rep>& next = FImpl->Next.at(static_cast<std::size_t>(pService));
  TClock::rep seen = next.load(std::memory_order_relaxed);
  for (;;) {
    // Idle time is not saved up: at 4 a second, three simultaneous calls get now, +250 ms and +500
    // ms.
    const TClock::rep slot = std::max(seen, TClock::now().time_since_epoch().count());
    // A failed exchange reloads seen, so the slot is worked out afresh.
    if (next.compare_exchange_weak(seen, slot + interval.count(), std::memory_order_relaxed)) {
      return TClock::time_point(TClock::duration(slot));
    }
  }
}

}  // namespace orbisto
