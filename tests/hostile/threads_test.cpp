// Lookups on many threads at once, each thread with its own objects: every record must be
// the one its own request asked for. Also built with ThreadSanitizer (scripts/sanitize).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lookup/platform/json.h"
#include "tests/support/fake_service.h"
#include "tests/support/provider_harness.h"

namespace orbisto {
namespace {

using test::Lookup;
using test::LookupResult;
using enum TOrbistoProviderKind;

constexpr int kThreads = 16;
constexpr int kLookupsPerThread = 50;

// Four wire forms: address in the path with a header key, in the query, in a POST body, and
// in the path with the service's own answer check.
struct ProviderCase {
  TOrbistoProviderKind Kind;
  const char* Name;
};
const ProviderCase kProviders[] = {{IPInfo, "IPINFO"},
                                   {GeolocationIO, "GEOLOCATIONIO"},
                                   {IPTwist, "IPTWIST"},
                                   {IPWhois, "IPWHOIS"}};

// What every provider above maps to its city, with the request echoed into it so a record
// shows which request it answers.
FakeAnswer Echo(const RecordedRequest& pRequest) {
  const std::string echo = EscapeJSONString(pRequest.target + " " + pRequest.body);
  return FakeAnswer::JSON(R"({"success":true,"city":)" + echo +
                          R"(,"latitude":"1.5","loc":"1.5,2.5"})");
}

TEST(Threads, EveryThreadGetsItsOwnRecords) {
  // One service per provider: each serves a kept connection on one of its (at least eight)
  // worker threads, so four client threads per service never queue behind each other.
  std::vector<std::unique_ptr<FakeService>> services;
  std::vector<std::unique_ptr<test::ProviderSettings>> settings;
  for (const ProviderCase& provider : kProviders) {
    services.push_back(std::make_unique<FakeService>());
    services.back()->AnswerWith(Echo);
    settings.push_back(
        std::make_unique<test::ProviderSettings>(provider.Name, services.back()->BaseURL(), "k3y"));
  }

  std::atomic<int> good{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const ProviderCase& provider = kProviders[t % std::size(kProviders)];
      for (int i = 0; i < kLookupsPerThread; ++i) {
        const std::string address = "10." + std::to_string(t) + "." + std::to_string(i) + ".1";
        const LookupResult result = Lookup(provider.Kind, address);
        const auto& r = result.Response;
        // Only the first failure of a thread is kept; GoogleTest's asserts are not used off the
        // main thread.
        const bool ok = r && r->GetIP() == address &&
                        r->GetCity().find(address) != std::string::npos &&
                        r->GetLatitude() == 1.5L && ParseJSONValue(r->ToJSON()) != nullptr;
        if (ok) {
          ++good;
        } else if (failures[t].empty()) {
          failures[t] = provider.Name + (" " + address + ": ") + ::testing::PrintToString(result);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const std::string& failure : failures) {
    EXPECT_EQ(failure, "");
  }
  EXPECT_EQ(good, kThreads * kLookupsPerThread);
  for (const auto& service : services) {
    EXPECT_EQ(service->RequestCount(),
              static_cast<std::size_t>(kThreads / std::size(kProviders) * kLookupsPerThread));
  }
}

}  // namespace
}  // namespace orbisto
