#include "tests/support/batch_harness.h"

#include <thread>

#include "lookup/platform/json.h"

namespace orbisto::test {

std::vector<TOrbistoBatchResult> RunBatch(TOrbistoBatch& pBatch,
                                          const std::vector<std::string>& pAddresses) {
  std::vector<TOrbistoBatchResult> results;
  std::size_t next = 0;
  // Both callbacks use locals by reference and without a lock, so Run must call them one at a time
  // and be finished with them when it returns.
  pBatch.Run(
      [&](std::string& pAddress) {
        if (next == pAddresses.size()) {
          return false;
        }
        pAddress = pAddresses[next++];
        return true;
      },
      [&](TOrbistoBatchResult&& pResult) { results.push_back(std::move(pResult)); });
  return results;
}

std::vector<TOrbistoBatchResult> RunBatch(TOrbistoBatchOptions pOptions,
                                          const std::vector<std::string>& pAddresses) {
  TOrbistoBatch batch(std::move(pOptions));
  return RunBatch(batch, pAddresses);
}

std::vector<std::string> Addresses(std::size_t pCount) {
  std::vector<std::string> addresses;
  addresses.reserve(pCount);
  for (std::size_t i = 0; i < pCount; ++i) {
    addresses.push_back("20.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  }
  return addresses;
}

FakeAnswer CityOf(const RecordedRequest& pRequest) {
  // Without a slash rfind returns npos, npos + 1 wraps to 0, and the whole path is taken.
  const std::string address = pRequest.path.substr(pRequest.path.rfind('/') + 1);
  return FakeAnswer::JSON(R"({"city":)" + EscapeJSONString(address) + R"(,"loc":"1.5,2.5"})");
}

FakeAnswer ArrivalProbe::operator()(const RecordedRequest& pRequest) {
  {
    std::lock_guard lock(FMutex);
    FArrivals.push_back(std::chrono::steady_clock::now());
    FMostOpen = std::max(FMostOpen, ++FOpen);
  }
  // Sleeps with the mutex released; holding it would let requests in one by one, and FMostOpen
  // could never pass 1.
  std::this_thread::sleep_for(FHold);
  {
    std::lock_guard lock(FMutex);
    --FOpen;
  }
  return CityOf(pRequest);
}

std::size_t ArrivalProbe::MostOpen() const {
  std::lock_guard lock(FMutex);
  return FMostOpen;
}

std::vector<std::chrono::steady_clock::time_point> ArrivalProbe::Arrivals() const {
  std::lock_guard lock(FMutex);
  return FArrivals;
}

std::string AttemptsText(const TOrbistoBatchResult& pResult) {
  std::string text;
  for (const TOrbistoAttempt& a : pResult.Attempts) {
    text += "[" + a.Provider + (a.Succeeded ? " ok" : " failed") + (a.FromCache ? " cache" : "") +
            " " + ExceptionKindText(a.Outcome) + " " + TransportCauseText(a.Cause) + " " +
            std::to_string(a.StatusCode) + " " + std::to_string(a.Elapsed.count()) + "ms] ";
  }
  if (pResult.Error) {
    text += "error: " + std::string(pResult.Error->what());
  }
  return text;
}

}  // namespace orbisto::test
