// Runs batches against fake services and watches what the fakes see: how many requests are
// open at once and when each arrived.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <orbisto/batch.h>
#include "tests/support/fake_service.h"

namespace orbisto::test {

// The addresses through one batch; the results in the order the sink got them.
std::vector<TOrbistoBatchResult> RunBatch(TOrbistoBatch& pBatch,
                                          const std::vector<std::string>& pAddresses);
std::vector<TOrbistoBatchResult> RunBatch(TOrbistoBatchOptions pOptions,
                                          const std::vector<std::string>& pAddresses);

// "20.0.<i / 250>.<i % 250 + 1>" for i below pCount.
std::vector<std::string> Addresses(std::size_t pCount);

// An IPInfo answer whose city is the address asked for, so a record shows its request.
FakeAnswer CityOf(const RecordedRequest& pRequest);

// A handler that holds each request for pHold (inside the handler, so the request counts as
// open) and notes its arrival; answers as CityOf.
class ArrivalProbe {
 public:
  explicit ArrivalProbe(std::chrono::milliseconds pHold = std::chrono::milliseconds(0))
      : FHold(pHold) {}
  FakeAnswer operator()(const RecordedRequest& pRequest);

  std::size_t MostOpen() const;
  std::vector<std::chrono::steady_clock::time_point> Arrivals() const;

 private:
  std::chrono::milliseconds FHold;
  mutable std::mutex FMutex;
  std::size_t FOpen = 0;
  std::size_t FMostOpen = 0;
  std::vector<std::chrono::steady_clock::time_point> FArrivals;
};

// Every attempt of a result on one line, for failure messages.
std::string AttemptsText(const TOrbistoBatchResult& pResult);

}  // namespace orbisto::test
