/*
 * Counts requests, latencies and lookup outcomes in one TBlock per thread and renders their sums
 * as Prometheus text. CountRequest and CountLookup reach the calling thread's block through Mine,
 * which takes FLock only to register a new one, so counting is otherwise lock-free. Text holds
 * FLock while it adds the blocks up, then formats from its local sums. Refusals and open
 * connections sit outside the blocks, as single atomics of the object. A scrape reads while
 * threads go on counting, so it can catch a request half counted.
 */
#include "cli/serve_metrics.h"

#include <algorithm>
#include <charconv>

#include <orbisto/services.h>
#include <orbisto/types.h>

namespace orbisto::cli {

// The members are atomic because Text reads them from another thread while the owner writes.
// FBlocks keeps a block after its thread has ended, so its counts stay in the totals. Latency has
// one slot more than kBuckets, for requests slower than the last bound.
struct TServeMetrics::TBlock {
  std::array<std::array<std::atomic<std::uint64_t>, kStatuses.size()>, kServeRoutes> Requests{};
  std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> Latency{};
  std::atomic<std::uint64_t> LatencyNanoseconds{0};
  std::array<std::array<std::atomic<std::uint64_t>, TServeMetrics::kOutcomes>, kServices> Lookups{};
};

namespace {

// The load and the store are separate steps, so two threads adding to one counter would lose
// counts: pass only counters of the block that Mine returned.
void Add(std::atomic<std::uint64_t>& pCounter, std::uint64_t pBy = 1) noexcept {
  // One writer per block: a plain load and store, no locked instruction.
  pCounter.store(pCounter.load(std::memory_order_relaxed) + pBy, std::memory_order_relaxed);
}

std::string Number(double pValue) {
  char text[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // whatever the locale; that is at most 24 characters.
  const auto [end, error] = std::to_chars(text, text + sizeof text, pValue);
  return error == std::errc() ? std::string(text, end) : std::string("0");
}

// A label value as the exposition format escapes it.
std::string Label(std::string_view pText) {
  std::string label;
  for (const char c : pText) {
    if (c == '\\' || c == '"') {
      label += '\\';
      label += c;
    } else if (c == '\n') {
      label += "\\n";
    } else {
      label += c;
    }
  }
  return label;
}

// The order must match the index CountLookup computes: 0 found, 1 cache, then 2 plus the exception
// kind. The names are built once, on the first call, and the returned view points into that static
// array.
std::string_view OutcomeName(std::size_t pOutcome) {
  static const std::array<std::string, TServeMetrics::kOutcomes> names = [] {
    std::array<std::string, TServeMetrics::kOutcomes> all{"found", "cache"};
    for (std::size_t kind = 0; kind < 6; ++kind) {
      all[2 + kind] = ExceptionKindText(static_cast<TOrbistoExceptionKind>(kind));
    }
    return all;
  }();
  return names[pOutcome];
}

}  // namespace

std::string_view ServeRouteName(TServeRoute pRoute) noexcept {
  // Indexed by the enum's value, so the names must stay in TServeRoute's order.
  static constexpr std::array<std::string_view, kServeRoutes> names = {
      "lookup", "field", "self", "batch", "healthz", "metrics", "other"};
  return names[static_cast<std::size_t>(pRoute)];
}

namespace {
// Starts at 1, because 0 is the owner value of a thread that has no block yet.
std::atomic<std::uint64_t> gNextMetricsId{1};
}  // namespace

TServeMetrics::TServeMetrics() : FId(gNextMetricsId.fetch_add(1)) {}
TServeMetrics::~TServeMetrics() = default;

TServeMetrics::TBlock& TServeMetrics::Mine() noexcept {
  // A thread serves one server for its whole life.
  thread_local TBlock* block = nullptr;
  // One pair per thread, not per object. The id is compared rather than the address: a new
  // TServeMetrics may be built where a destroyed one stood, and an address match would then return
  // its freed block.
  thread_local std::uint64_t owner = 0;
  if (owner != FId) {
    const std::lock_guard<std::mutex> lock(FLock);
    FBlocks.push_back(std::make_unique<TBlock>());
    // The cached pointer survives growth of the vector, since only the unique_ptr moves and not
    // the block.
    block = FBlocks.back().get();
    owner = FId;
  }
  return *block;
}

void TServeMetrics::CountRequest(TServeRoute pRoute, unsigned pStatus,
                                 std::chrono::nanoseconds pTook) noexcept {
  TBlock& block = Mine();
  // The search leaves out the last slot, so an unlisted status ends on it: 404 gives index 3, 418
  // gives 17, shown as "other".
  const auto status = std::find(kStatuses.begin(), kStatuses.end() - 1, pStatus);
  Add(block.Requests[static_cast<std::size_t>(pRoute)]
                    [static_cast<std::size_t>(status - kStatuses.begin())]);
  const double seconds = std::chrono::duration<double>(pTook).count();
  // The first bound not below the time, as "le" includes its bound: 3 ms falls under 0.005, slot
  // 5, and 12 s passes every bound into slot 14.
  const auto bucket = std::lower_bound(kBuckets.begin(), kBuckets.end(), seconds);
  Add(block.Latency[static_cast<std::size_t>(bucket - kBuckets.begin())]);
  // A negative duration adds 0; cast to unsigned it would add a huge number.
  Add(block.LatencyNanoseconds, static_cast<std::uint64_t>(std::max<std::int64_t>(
                                    0, static_cast<std::int64_t>(pTook.count()))));
}

void TServeMetrics::CountLookup(const TOrbistoBatchResult& pResult) noexcept {
  TBlock& block = Mine();
  for (const TOrbistoAttempt& attempt : pResult.Attempts) {
    const auto service = static_cast<std::size_t>(attempt.Kind);
    if (service >= kServices) {
      continue;
    }
    // Failure kind 0 lands in slot 2 and kind 5 in slot 7. The min below folds a higher kind into
    // slot 7 instead of writing past the row.
    const std::size_t outcome = attempt.Succeeded ? (attempt.FromCache ? 1 : 0)
                                                  : 2 + static_cast<std::size_t>(attempt.Outcome);
    Add(block.Lookups[service][std::min(outcome, kOutcomes - 1)]);
  }
}

void TServeMetrics::CountRefused() noexcept {
  FRefused.fetch_add(1, std::memory_order_relaxed);
}

std::string TServeMetrics::Text(const std::string& pBuildDate, std::uint64_t pReloads,
                                bool pReady) const {
  std::array<std::array<std::uint64_t, kStatuses.size()>, kServeRoutes> requests{};
  std::array<std::uint64_t, kBuckets.size() + 1> latency{};
  std::uint64_t nanoseconds = 0;
  std::array<std::array<std::uint64_t, TServeMetrics::kOutcomes>, kServices> lookups{};
  {
    // Keeps Mine from growing FBlocks during the walk. Threads that already have a block count on
    // without waiting.
    const std::lock_guard<std::mutex> lock(FLock);
    for (const auto& block : FBlocks) {
      for (std::size_t r = 0; r < kServeRoutes; ++r) {
        for (std::size_t s = 0; s < kStatuses.size(); ++s) {
          requests[r][s] += block->Requests[r][s].load(std::memory_order_relaxed);
        }
      }
      for (std::size_t b = 0; b < latency.size(); ++b) {
        latency[b] += block->Latency[b].load(std::memory_order_relaxed);
      }
      nanoseconds += block->LatencyNanoseconds.load(std::memory_order_relaxed);
      for (std::size_t k = 0; k < kServices; ++k) {
        for (std::size_t o = 0; o < kOutcomes; ++o) {
          lookups[k][o] += block->Lookups[k][o].load(std::memory_order_relaxed);
        }
      }
    }
  }
  std::string text;
  text +=
      "# HELP orbisto_http_requests_total Requests answered, by route and status.\n"
      "# TYPE orbisto_http_requests_total counter\n";
  for (std::size_t r = 0; r < kServeRoutes; ++r) {
    for (std::size_t s = 0; s < kStatuses.size(); ++s) {
      if (requests[r][s] == 0) {
        continue;
      }
      text += "orbisto_http_requests_total{route=\"";
      text += ServeRouteName(static_cast<TServeRoute>(r));
      text += "\",code=\"";
      text += kStatuses[s] == 0 ? std::string("other") : std::to_string(kStatuses[s]);
      text += "\"} " + std::to_string(requests[r][s]) + "\n";
    }
  }
  text +=
      "# HELP orbisto_http_request_duration_seconds Time from a request's header read to its "
      "answer written.\n"
      "# TYPE orbisto_http_request_duration_seconds histogram\n";
  // Each slot holds only its own requests, while the format wants every bucket to include the
  // smaller ones: slots 2, 0, 3 print as 2, 2, 5. The last sum is both "+Inf" and the count below.
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b < latency.size(); ++b) {
    cumulative += latency[b];
    text += "orbisto_http_request_duration_seconds_bucket{le=\"";
    text += b < kBuckets.size() ? Number(kBuckets[b]) : std::string("+Inf");
    text += "\"} " + std::to_string(cumulative) + "\n";
  }
  text += "orbisto_http_request_duration_seconds_sum " +
          Number(static_cast<double>(nanoseconds) / 1e9) + "\n";
  text += "orbisto_http_request_duration_seconds_count " + std::to_string(cumulative) + "\n";
  text +=
      "# HELP orbisto_lookups_total Lookups of each service, by outcome.\n"
      "# TYPE orbisto_lookups_total counter\n";
  for (std::size_t k = 0; k < kServices; ++k) {
    const TOrbistoService* service = FindOrbistoService(static_cast<TOrbistoProviderKind>(k));
    for (std::size_t o = 0; o < kOutcomes; ++o) {
      // A zero series is left out, as is a kind that has no service entry and so no ID to print.
      if (lookups[k][o] == 0 || service == nullptr) {
        continue;
      }
      text += "orbisto_lookups_total{service=\"" + Label(service->ID) + "\",outcome=\"";
      text += OutcomeName(o);
      text += "\"} " + std::to_string(lookups[k][o]) + "\n";
    }
  }
  text +=
      "# HELP orbisto_http_connections Connections open.\n"
      "# TYPE orbisto_http_connections gauge\n"
      "orbisto_http_connections " +
      std::to_string(FConnections.load(std::memory_order_relaxed)) +
      "\n"
      "# HELP orbisto_http_connections_refused_total Connections closed at once: the cap was "
      "reached.\n"
      "# TYPE orbisto_http_connections_refused_total counter\n"
      "orbisto_http_connections_refused_total " +
      std::to_string(FRefused.load(std::memory_order_relaxed)) + "\n";
  text +=
      "# HELP orbisto_database_info The offline city data in use; 1 while it is usable.\n"
      "# TYPE orbisto_database_info gauge\n"
      "orbisto_database_info{build_date=\"" +
      Label(pBuildDate) + "\"} " + (pReady ? "1" : "0") +
      "\n"
      "# HELP orbisto_database_reloads_total Times the offline data was found replaced or "
      "reopened.\n"
      "# TYPE orbisto_database_reloads_total counter\n"
      "orbisto_database_reloads_total " +
      std::to_string(pReloads) + "\n";
  return text;
}

}  // namespace orbisto::cli
