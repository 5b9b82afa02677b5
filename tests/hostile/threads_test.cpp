// Lookups on many threads at once, each thread with its own objects: every record must be
// the one its own request asked for. Also built with ThreadSanitizer (scripts/sanitize).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <orbisto/orbisto.h>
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

TEST(Threads, ASecondExecuteOfARunningRequestFailsAtOnce) {
  FakeService service;
  service.Answer(FakeAnswer::JSON(R"({"city":"Lisboa"})").Delay(std::chrono::milliseconds(600)));
  test::ProviderSettings settings("IPINFO", service.BaseURL(), "k3y");
  auto provider = TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(IPInfo);
  auto request = provider->GetRequest();

  std::shared_ptr<IOrbistoResponse> first;
  std::string firstError;
  std::thread running([&] {
    try {
      first = request->Execute();
    } catch (const std::exception& e) {
      firstError = e.what();
    }
  });
  ASSERT_TRUE(service.WaitForRequests(1));
  const auto start = std::chrono::steady_clock::now();
  try {
    request->Execute();
    ADD_FAILURE() << "a second run went ahead";
  } catch (const EOrbistoRequestException& e) {
    EXPECT_EQ(e.Kind(), orbEXCEPTION_UNKNOWN);
    EXPECT_EQ(e.Provider(), "#IPINFO");
    EXPECT_STREQ(e.what(), "This request is already executing.");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  running.join();
  EXPECT_EQ(firstError, "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetCity(), "Lisboa");
  EXPECT_EQ(service.RequestCount(), 1u);
  // Once the run has ended the request runs again.
  service.Answer(FakeAnswer::JSON(R"({"city":"Porto"})"));
  ASSERT_TRUE(request->Execute());
  EXPECT_EQ(service.RequestCount(), 2u);
}

TEST(Threads, SettersWhileARequestRunsNeverTearWhatIsSent) {
  FakeService service;
  test::ProviderSettings settings("IPINFO", service.BaseURL(), "k3y");
  auto provider = TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(IPInfo);
  auto request = provider->GetRequest();
  const std::string keys[] = {std::string(2000, 'a'), std::string(3000, 'b')};
  provider->SetAPIKey(keys[0]);

  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (std::size_t i = 0; !done; ++i) {
      provider->SetAPIKey(keys[i % 2]);
      provider->SetTimeout(5000 + static_cast<std::int32_t>(i % 2) * 1000);
      provider->SetDeadline(static_cast<std::int32_t>(i % 3) * 10000);
      provider->GetAPIKey();
    }
  });
  int failures = 0;
  for (int i = 0; i < 200; ++i) {
    try {
      request->Execute();
    } catch (const EOrbistoRequestException&) {
      ++failures;
    }
  }
  done = true;
  setter.join();
  EXPECT_EQ(failures, 0);
  for (const RecordedRequest& sent : service.Requests()) {
    const std::string header = sent.Header("Authorization");
    EXPECT_TRUE(header == "Bearer " + keys[0] || header == "Bearer " + keys[1])
        << header.substr(0, 20) << "... (" << header.size() << " bytes)";
  }
}

}  // namespace
}  // namespace orbisto
