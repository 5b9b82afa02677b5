// The service's counters, in Prometheus' text format. Each thread counts into its own block,
// so counting costs no shared cache line; a scrape adds the blocks up.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <orbisto/batch.h>

namespace orbisto::cli {

enum class TServeRoute : std::uint8_t { Lookup, Field, Self, Batch, Health, Metrics, Other };
inline constexpr std::size_t kServeRoutes = 7;

class TServeMetrics {
 public:
  TServeMetrics();
  ~TServeMetrics();
  TServeMetrics(const TServeMetrics&) = delete;
  TServeMetrics& operator=(const TServeMetrics&) = delete;

  void CountRequest(TServeRoute pRoute, unsigned pStatus, std::chrono::nanoseconds pTook) noexcept;
  // Every attempt of a result: its service and outcome.
  void CountLookup(const TOrbistoBatchResult& pResult) noexcept;
  void CountRefused() noexcept;  // a connection turned away at the cap
  void SetConnections(std::int64_t pOpen) noexcept { FConnections = pOpen; }

  // pBuildDate, pReloads and pReady: the offline data's, as the lookups last found it.
  std::string Text(const std::string& pBuildDate, std::uint64_t pReloads, bool pReady) const;

  static constexpr std::array<double, 14> kBuckets = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1, 5, 10};
  // The statuses the service answers with; the last slot counts any other.
  static constexpr std::array<unsigned, 18> kStatuses = {
      200, 400, 401, 404, 405, 408, 413, 414, 415, 422, 429, 431, 500, 502, 503, 504, 505, 0};
  // Outcomes: found, from the cache, then each failure kind.
  static constexpr std::size_t kOutcomes = 2 + 6;
  static constexpr std::size_t kServices = 14;

  struct TBlock;

 private:
  TBlock& Mine() noexcept;

  std::uint64_t FId;  // which server a thread's block belongs to
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TBlock>> FBlocks;
  std::atomic<std::int64_t> FConnections{0};
  std::atomic<std::uint64_t> FRefused{0};
};

std::string_view ServeRouteName(TServeRoute pRoute) noexcept;

}  // namespace orbisto::cli
