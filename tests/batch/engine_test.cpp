// The batch engine against loopback fakes: retries, fallback, limits, order, memory, cancel.
#include <gtest/gtest.h>

#include <orbisto/batch.h>
#include <orbisto/services.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "tests/support/batch_harness.h"
#include "tests/support/fake_service.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/provider_harness.h"
#include "tests/support/scoped_env.h"

namespace orbisto {
namespace {

using namespace std::chrono_literals;
using test::Addresses;
using test::AttemptsText;
using test::RunBatch;
using enum TOrbistoProviderKind;
using Clock = std::chrono::steady_clock;

// One IPInfo fake with its settings; options for a batch of that one service.
class BatchTest : public ::testing::Test {
 protected:
  // The default answer gives the requested address back as its city, so a test can tell from a
  // record which request produced it. Tests that need other behaviour queue one answer ahead of it
  // or install their own handler.
  BatchTest() { FFake.AnswerWith(test::CityOf); }

  // The 5 s cap on waits lies above the 1 s Retry-After used by several tests, so those waits run
  // in full; tests about longer waits set their own cap. Timeout counts milliseconds, here 2 s for
  // an exchange.
  static TOrbistoBatchOptions Options(std::vector<TOrbistoProviderKind> pChain = {IPInfo}) {
    TOrbistoBatchOptions options;
    options.Chain = std::move(pChain);
    options.Timeout = 2000;
    options.MaxRetryWait = 5s;
    return options;
  }

  // FFake must stay declared before FSettings: members are initialised in declaration order, and
  // FSettings takes its base URL from the running fake.
  FakeService FFake;
  test::ProviderSettings FSettings{"IPINFO", FFake.BaseURL(), "k3y"};
};

// ---- retries ----

TEST_F(BatchTest, TooManyRequestsWaitsWhatRetryAfterSaysThenSucceeds) {
  // The queued answer serves one request; the second request falls through to the fixture's
  // handler and succeeds.
  FFake.Enqueue(FakeAnswer::JSON(R"({"error":"slow down"})", 429).Header("Retry-After", "1"));
  const auto start = Clock::now();
  const auto results = RunBatch(Options(), {"8.8.8.8"});
  const auto elapsed = Clock::now() - start;

  ASSERT_EQ(results.size(), 1u);
  const TOrbistoBatchResult& result = results[0];
  ASSERT_TRUE(result.Succeeded()) << AttemptsText(result);
  EXPECT_EQ(result.Record->GetCity(), "8.8.8.8");
  EXPECT_EQ(result.Error, nullptr);
  ASSERT_EQ(result.Attempts.size(), 2u) << AttemptsText(result);
  EXPECT_FALSE(result.Attempts[0].Succeeded);
  EXPECT_EQ(result.Attempts[0].Outcome, orbEXCEPTION_API);
  EXPECT_EQ(result.Attempts[0].StatusCode, 429);
  EXPECT_EQ(result.Attempts[0].Provider, "#IPINFO");
  EXPECT_TRUE(result.Attempts[1].Succeeded);
  // The lower bound leaves 50 ms of timer slack below the 1 s asked for. The upper bound stays
  // under the 5 s cap of Options(), so a wait that used the cap instead of the header would fail
  // here.
  EXPECT_GE(elapsed, 950ms);
  EXPECT_LT(elapsed, 4s);
  EXPECT_EQ(FFake.RequestCount(), 2u);
}

TEST_F(BatchTest, RetryAfterIsCappedAtTheLongestWait) {
  FFake.Enqueue(FakeAnswer::JSON(R"({"error":"later"})", 503).Header("Retry-After", "3600"));
  auto options = Options();
  // The service asks for an hour, but the wait may last at most 200 ms, so the whole lookup has to
  // fit in the 2 s checked below.
  options.MaxRetryWait = 200ms;
  const auto start = Clock::now();
  const auto results = RunBatch(options, {"8.8.8.8"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].Succeeded()) << AttemptsText(results[0]);
  EXPECT_LT(Clock::now() - start, 2s);
}

// A service that refuses every request is given up once the refusals have gone on for the
// bound: the batch ends soon after, each address said to be rate limited, and a service after
// it in the chain answers for it.
TEST_F(BatchTest, AServiceThatRefusesForeverIsGivenUpForTheRestOfTheBatch) {
  // The rows differ in how the wait is found: no header, a short one, one far beyond any cap, and
  // a 503 in place of the 429. GiveUpAfter has to end the batch in each of them.
  const struct {
    const char* Name;
    FakeAnswer Answer;
  } cases[] = {
      {"429 without Retry-After", FakeAnswer::JSON(R"({"error":"slow down"})", 429)},
      {"429, Retry-After: 1",
       FakeAnswer::JSON(R"({"error":"slow down"})", 429).Header("Retry-After", "1")},
      {"429, Retry-After: 1000000000",
       FakeAnswer::JSON(R"({"error":"slow down"})", 429).Header("Retry-After", "1000000000")},
      {"503 forever", FakeAnswer::JSON(R"({"error":"down"})", 503)},
  };
  const std::vector<std::string> addresses = Addresses(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The handler holds c by reference, which is sound because it is replaced at the start of the
    // next pass and again after the loop, before the batch there runs.
    FFake.AnswerWith([&](const RecordedRequest&) { return c.Answer; });
    auto options = Options();
    options.GiveUpAfter = 1s;
    // A single wait may last up to 60 s, far beyond the 5 s limit below. So GiveUpAfter has to cut
    // short a wait already under way, and the huge Retry-After shows it: capped to 60 s, it would
    // still miss the limit.
    options.MaxRetryWait = 60s;
    const auto start = Clock::now();
    const auto results = RunBatch(options, addresses);
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_EQ(results.size(), addresses.size());
    std::size_t limited = 0;
    for (const TOrbistoBatchResult& result : results) {
      ASSERT_FALSE(result.Succeeded());
      ASSERT_NE(result.Error, nullptr);
      EXPECT_EQ(result.Error->Provider(), "#IPINFO");
      // The message tells how long the refusals lasted. With a bound of 1 s that is one second and
      // a fraction, hence the prefix "1." and no exact number.
      if (result.Error->Message().starts_with("Rate limited for 1.")) {
        ++limited;
        EXPECT_NE(result.Error->Message().find("is not asked again in this batch"),
                  std::string::npos);
      }
    }
    // Those refused before the bound keep their own answer; every later one is given up.
    EXPECT_GT(limited, addresses.size() / 2);
  }
  // With a service after it, every address is answered.
  FakeService second;
  // The second service answers successfully, and its provider name in the record shows that the
  // chain moved on.
  second.Answer(FakeAnswer::JSON(R"({"alpha2":"BR"})"));
  test::ProviderSettings settings("GEOLOCATIONAPI", second.BaseURL());
  FFake.AnswerWith([](const RecordedRequest&) { return FakeAnswer::JSON("{}", 429); });
  // Here GiveUpAfter must hand the addresses over to the next service and not fail them, and the
  // time limit stays the same 5 s.
  auto options = Options({IPInfo, GeolocationAPI});
  options.GiveUpAfter = 1s;
  const auto start = Clock::now();
  const auto results = RunBatch(options, addresses);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_EQ(results.size(), addresses.size());
  for (const TOrbistoBatchResult& result : results) {
    ASSERT_TRUE(result.Succeeded()) << AttemptsText(result);
    EXPECT_EQ(result.Record->GetProvider(), "#GEOLOCATIONAPI");
  }
}

// The answers in flight share 256 MiB: at the default concurrency each may hold 8 MiB.
TEST_F(BatchTest, AnswersInABatchShareTheirBudgetAsDocumented) {
  // 256 MiB in shares of 8 MiB makes 32 answers in flight. The two sizes lie 4096 bytes to either
  // side of one share, 8388608 bytes, so the pair brackets the limit closely.
  for (const auto& [bytes, fits] :
       {std::pair{(8u << 20) - 4096, true}, {(8u << 20) + 4096, false}}) {
    SCOPED_TRACE(bytes);
    // The JSON around the city takes 11 characters, so the body is bytes - 9 long: 8384503 for the
    // size that fits and 8392695 for the other. The 4096 bytes of margin keep both on their own
    // side.
    const std::string body = R"({"city":")" + std::string(bytes - 20, 'x') + R"("})";
    FFake.AnswerWith([&](const RecordedRequest&) { return FakeAnswer::JSON(body); });
    auto options = Options();
    // Without retries each size costs one exchange, so the error seen below is that of the one
    // answer.
    options.Retries = 0;
    const auto results = RunBatch(options, {"8.8.8.8"});
    ASSERT_EQ(results.size(), 1u);
    if (fits) {
      // Read whole (its 8 MiB of text is then too much for a record, which is another matter).
      EXPECT_TRUE(results[0].Error == nullptr ||
                  results[0].Error->Cause() != TOrbistoTransportCause::TooLarge)
          << AttemptsText(results[0]);
    } else {
      ASSERT_FALSE(results[0].Succeeded());
      EXPECT_EQ(results[0].Error->Cause(), TOrbistoTransportCause::TooLarge);
    }
  }
}

// What each first answer leads to when the fake answers 200 afterwards.
struct RetryCase {
  const char* Name;
  FakeAnswer First;
  std::size_t Attempts;  // 2: retried and succeeded; 1: failed at once
  TOrbistoExceptionKind Outcome;
  std::int32_t Status;
};

// The status decides about a retry, not the kind of failure: an empty 503 is a NO_CONTENT error
// and is asked again, while an empty 200, tested under fallback below, is the same kind and is
// not. Of the error statuses here 429 and 503 are retried, and 403, 404 and 500 are final.
const RetryCase kRetryCases[] = {
    {"ServiceUnavailable", FakeAnswer::JSON(R"({"error":"busy"})", 503), 2, orbEXCEPTION_API, 503},
    {"ServiceUnavailableWithoutBody", FakeAnswer::JSON("", 503), 2, orbEXCEPTION_NO_CONTENT, 503},
    {"TooManyRequestsWithoutRetryAfter", FakeAnswer::JSON(R"({"e":1})", 429), 2, orbEXCEPTION_API,
     429},
    {"NotFound", FakeAnswer::JSON(R"({"error":"none"})", 404), 1, orbEXCEPTION_API, 404},
    {"Forbidden", FakeAnswer::JSON(R"({"error":"key"})", 403), 1, orbEXCEPTION_API, 403},
    {"ServerError", FakeAnswer::JSON(R"({"error":"bug"})", 500), 1, orbEXCEPTION_API, 500},
    {"JSONInvalid", FakeAnswer::JSON("{oops"), 1, orbEXCEPTION_JSON_INVALID, 200},
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// RetryCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RetryCase& pCase, std::ostream* pOut) {
  *pOut << pCase.Name;
}

// WithParamInterface adds GetParam() without a second ::testing::Test base, which lets the suite
// keep the fixture of BatchTest.
class RetryTest : public BatchTest, public ::testing::WithParamInterface<RetryCase> {};

// A case that is retried meets the fixture's success on its second request; a final one must leave
// that success unused, which the request count proves.
TEST_P(RetryTest, OnlyBusyAnswersAreAskedAgain) {
  const RetryCase& c = GetParam();
  FFake.Enqueue(c.First);
  const auto results = RunBatch(Options(), {"8.8.8.8"});
  ASSERT_EQ(results.size(), 1u);
  const TOrbistoBatchResult& result = results[0];
  // This has to be an ASSERT: the next lines index Attempts[0], which would be out of range if no
  // attempt had been recorded.
  ASSERT_EQ(result.Attempts.size(), c.Attempts) << AttemptsText(result);
  EXPECT_EQ(result.Attempts[0].Outcome, c.Outcome);
  EXPECT_EQ(result.Attempts[0].StatusCode, c.Status);
  // The fake's own count must agree with the attempts reported, so an exchange the result does not
  // mention would show up here.
  EXPECT_EQ(FFake.RequestCount(), c.Attempts);
  if (c.Attempts == 1) {
    // Not retried, and nothing lost: the final error is the service's own.
    EXPECT_FALSE(result.Succeeded());
    ASSERT_NE(result.Error, nullptr);
    EXPECT_EQ(result.Error->Kind(), c.Outcome);
    EXPECT_EQ(result.Error->Provider(), "#IPINFO");
  } else {
    EXPECT_TRUE(result.Succeeded()) << AttemptsText(result);
  }
}

// The case name becomes part of the test's name, so GoogleTest needs it unique in the table and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(FirstAnswers, RetryTest, ::testing::ValuesIn(kRetryCases),
                         [](const auto& pInfo) { return std::string(pInfo.param.Name); });

TEST_F(BatchTest, RetriesStopAfterTheirNumberAndKeepTheLastError) {
  // A handler and not a queued answer, so that the retries are refused as well. Retry-After: 0
  // keeps the test from spending time on waits.
  FFake.AnswerWith([](const RecordedRequest&) {
    return FakeAnswer::JSON(R"({"error":"busy"})", 503).Header("Retry-After", "0");
  });
  auto options = Options();
  // Retries counts the requests after the first: 2 retries make the 3 attempts and 3 requests
  // checked below.
  options.Retries = 2;
  const auto results = RunBatch(options, {"8.8.8.8"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Attempts.size(), 3u) << AttemptsText(results[0]);
  ASSERT_NE(results[0].Error, nullptr);
  EXPECT_EQ(results[0].Error->StatusCode(), 503);
  EXPECT_EQ(results[0].Error->Message(), R"({"error":"busy"})");
  EXPECT_EQ(FFake.RequestCount(), 3u);
}

// Needs the transport's causes (a stall reported as ReceiveStall, a reset as
// ConnectionReset); where the HTTP layer reports every failure as Other, only one attempt
// is made and this fails.
TEST(BatchTransport, StallsAndResetsAreAskedAgain) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "stall");
    // Counts connections that brought a request, over both passes through the handler for this
    // value of reset. It is atomic because the service may run its handler on more than one
    // thread.
    std::atomic<int> connections{0};
    RawService raw([&](RawConnection& pConnection) {
      // A connection closed without a request must not count, or it would use up the one failure
      // meant for the first real request.
      if (pConnection.ReadRequest().empty()) {
        return;
      }
      // The post-increment makes the first request fail and lets the later ones pass: the first
      // sees 0, the second sees 1 and gets the answer.
      if (connections++ == 0) {
        reset ? pConnection.Reset() : pConnection.Stall();
        return;
      }
      pConnection.Write(RawAnswer("HTTP/1.1 200 OK", {{"Content-Type", "application/json"}},
                                  R"({"city":"Here"})"));
    });
    test::ProviderSettings settings("IPINFO", raw.BaseURL(), "k3y");
    TOrbistoBatchOptions options;
    options.Chain = {IPInfo};
    // The stall ends when this 300 ms time-out expires, so the short value keeps the test quick;
    // the second attempt is answered without delay.
    options.Timeout = 300;
    const auto results = RunBatch(options, {"8.8.8.8"});
    ASSERT_EQ(results.size(), 1u);
    // Two attempts are needed before the first one's cause can be read, and exactly two show that
    // the failure was retried once and not reported as final.
    ASSERT_EQ(results[0].Attempts.size(), 2u) << AttemptsText(results[0]);
    EXPECT_EQ(results[0].Attempts[0].Cause, reset ? TOrbistoTransportCause::ConnectionReset
                                                  : TOrbistoTransportCause::ReceiveStall);
    EXPECT_TRUE(results[0].Succeeded());
  }
}

// ---- fallback ----

struct FallbackCase {
  const char* Name;
  FakeAnswer First;
  TOrbistoExceptionKind Outcome;
};

void PrintTo(const FallbackCase& pCase, std::ostream* pOut) {
  *pOut << pCase.Name;
}

// The fixture's fake plays the failing first service of the chain; the test brings the second one
// itself.
class FallbackTest : public BatchTest, public ::testing::WithParamInterface<FallbackCase> {};

// None of these failures is retried, so the chain moves on after one attempt and the result has
// one attempt from each service. The first attempt keeps its own outcome although the result as a
// whole succeeded.
TEST_P(FallbackTest, TheNextServiceIsAskedWhenOneFails) {
  FakeService second;
  second.Answer(FakeAnswer::JSON(R"({"alpha2":"BR","geo":{"latitude":-8.05}})"));
  test::ProviderSettings settings("GEOLOCATIONAPI", second.BaseURL());
  FFake.Answer(GetParam().First);
  // The fixture's constructor installed a handler that answers with success. Taking it away lets
  // the fixed answer set above be served, without which the first service would not fail.
  FFake.AnswerWith({});

  const auto results = RunBatch(Options({IPInfo, GeolocationAPI}), {"8.8.8.8"});
  ASSERT_EQ(results.size(), 1u);
  const TOrbistoBatchResult& result = results[0];
  ASSERT_TRUE(result.Succeeded()) << AttemptsText(result);
  EXPECT_EQ(result.Record->GetProvider(), "#GEOLOCATIONAPI");
  EXPECT_EQ(result.Record->GetCountryCode(), "BR");
  EXPECT_EQ(result.Error, nullptr);
  ASSERT_EQ(result.Attempts.size(), 2u) << AttemptsText(result);
  EXPECT_EQ(result.Attempts[0].Provider, "#IPINFO");
  EXPECT_EQ(result.Attempts[0].Kind, IPInfo);
  EXPECT_EQ(result.Attempts[0].Outcome, GetParam().Outcome);
  EXPECT_FALSE(result.Attempts[0].Succeeded);
  EXPECT_EQ(result.Attempts[1].Provider, "#GEOLOCATIONAPI");
  EXPECT_TRUE(result.Attempts[1].Succeeded);
  // The path proves that the second service was really asked, and for the same address.
  EXPECT_EQ(second.LastRequest().path, "/geolocate/8.8.8.8");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FallbackTest,
    ::testing::Values(
        FallbackCase{"NotFound", FakeAnswer::JSON(R"({"e":1})", 404), orbEXCEPTION_API},
        FallbackCase{"JSONInvalid", FakeAnswer::JSON("[1,"), orbEXCEPTION_JSON_INVALID},
        FallbackCase{"NoContent", FakeAnswer::JSON(""), orbEXCEPTION_NO_CONTENT}),
    [](const auto& pInfo) { return std::string(pInfo.param.Name); });

// With Retries = 1 the first service is asked twice for its 503, then the second once, as its 402
// is not retried: 2 + 1 = 3 attempts in chain order. The final error is that of the last one.
TEST_F(BatchTest, WhenEveryServiceFailsTheLastErrorIsKeptWithEveryAttempt) {
  FakeService second;
  second.Answer(FakeAnswer::JSON(R"({"message":"quota"})", 402));
  test::ProviderSettings settings("GEOLOCATIONAPI", second.BaseURL());
  FFake.AnswerWith([](const RecordedRequest&) { return FakeAnswer::JSON("{}", 503); });
  auto options = Options({IPInfo, GeolocationAPI});
  options.Retries = 1;
  // The 503 names no wait of its own, so this cap keeps the pause before the retry to 10 ms at
  // most.
  options.MaxRetryWait = 10ms;

  const auto results = RunBatch(options, {"8.8.8.8"});
  ASSERT_EQ(results.size(), 1u);
  const TOrbistoBatchResult& result = results[0];
  EXPECT_FALSE(result.Succeeded());
  ASSERT_EQ(result.Attempts.size(), 3u) << AttemptsText(result);
  EXPECT_EQ(result.Attempts[0].StatusCode, 503);
  EXPECT_EQ(result.Attempts[1].StatusCode, 503);
  EXPECT_EQ(result.Attempts[2].StatusCode, 402);
  EXPECT_EQ(result.Attempts[2].Provider, "#GEOLOCATIONAPI");
  ASSERT_NE(result.Error, nullptr);
  EXPECT_EQ(result.Error->Provider(), "#GEOLOCATIONAPI");
  EXPECT_EQ(result.Error->StatusCode(), 402);
  EXPECT_EQ(result.Error->Message(), R"({"message":"quota"})");
  // The error carries the URL of the second service's request, so the error is whole and not just
  // its status under another service's address.
  EXPECT_NE(result.Error->URL().find("/geolocate/8.8.8.8"), std::string::npos);
}

// ---- what is sent ----

// Texts the offline database refuses are refused before any service is asked, with its own
// message, whatever the chain.
TEST_F(BatchTest, OnlyCheckedAddressesAreSent) {
  const struct {
    std::string Text;
    const char* Message;
  } refused[] = {
      {"010.1.1.1", "\"010.1.1.1\" is not an IP address"},
      {"1.2.3", "\"1.2.3\" is not an IP address"},
      {"8.8.8.08", "\"8.8.8.08\" is not an IP address"},
      {"0x8.8.8.8", "\"0x8.8.8.8\" is not an IP address"},
      {std::string("8.8.8.8\0junk", 12), "\"8.8.8.8\\x00junk\" is not an IP address"},
      {"hello", "\"hello\" is not an IP address"},
      {"10.0.0.1", "10.0.0.1 is a private-use address (10.0.0.0/8)"},
      {"127.0.0.1", "127.0.0.1 is a loopback address (127.0.0.0/8)"},
      {"::1", "::1 is the loopback address (::1/128)"},
      {"224.0.0.1", "224.0.0.1 is a multicast address"},
  };
  FakeService second;
  test::ProviderSettings settings("IPDATA", second.BaseURL(), "k");
  // The three chains cover one web service, two of them, and the offline database first, since the
  // refusal must not depend on who would have been asked.
  for (const std::vector<TOrbistoProviderKind>& chain :
       {std::vector{IPInfo}, std::vector{IPInfo, IPData}, std::vector{MMDB, IPInfo}}) {
    std::vector<std::string> texts;
    for (const auto& c : refused) {
      texts.push_back(c.Text);
    }
    const auto results = RunBatch(Options(chain), texts);
    ASSERT_EQ(results.size(), std::size(refused));
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(refused[i].Message);
      const auto& result = results[i];
      // The result gives back the caller's text byte for byte, the NUL included; the escaped form
      // belongs to the message.
      EXPECT_EQ(result.Address, refused[i].Text);
      ASSERT_FALSE(result.Succeeded());
      EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_API);
      // No service was asked, yet the error needs a provider: it is the first of the chain.
      EXPECT_EQ(result.Error->Provider(), FindOrbistoService(chain.front())->ID);
      // rfind with position 0 can match at the start alone, so this is a prefix test, and what()
      // may go on after the message.
      EXPECT_EQ(std::string(result.Error->what()).rfind(refused[i].Message, 0), 0u)
          << result.Error->what();
      EXPECT_TRUE(result.Attempts.empty());
    }
  }
  // Checked after the three chains have run, so a single request to either web service by any of
  // them fails the test.
  EXPECT_EQ(FFake.RequestCount(), 0u);
  EXPECT_EQ(second.RequestCount(), 0u);
}

// The path shows the form that was sent: an IPv4-mapped address becomes plain IPv4, a run of zero
// groups shrinks to "::", and hexadecimal letters become lower case.
TEST_F(BatchTest, AddressesAreSentInCanonicalForm) {
  const struct {
    const char* Text;
    const char* Path;
  } cases[] = {
      {"::FFFF:8.8.8.8", "/8.8.8.8"},
      {"2001:4860:4860:0000:0000:0000:0000:8888", "/2001:4860:4860::8888"},
      {"2A00:1450:4001:0:0:0:0:200E", "/2a00:1450:4001::200e"},
  };
  for (const auto& c : cases) {
    const auto results = RunBatch(Options(), {c.Text});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Address, c.Text);
    EXPECT_EQ(FFake.LastRequest().path, c.Path);
    // The record keeps the caller's text, as the facade's does.
    ASSERT_TRUE(results[0].Succeeded());
    EXPECT_EQ(results[0].Record->GetIP(), c.Text);
  }
}

// ---- limits ----

TEST_F(BatchTest, NoMoreRequestsOpenAtOnceThanTheConcurrency) {
  // The handler calls this probe through a reference, so the counts read at the end are those the
  // requests made and not those of a copy.
  test::ArrivalProbe probe(30ms);
  FFake.AnswerWith([&](const RecordedRequest& pRequest) { return probe(pRequest); });
  auto options = Options();
  options.Concurrency = 3;
  const auto results = RunBatch(options, Addresses(24));
  EXPECT_EQ(results.size(), 24u);
  // Equality checks both sides: more than 3 would break the limit, and fewer would mean that 24
  // waiting addresses did not fill the workers allowed.
  EXPECT_EQ(probe.MostOpen(), 3u);
}

// A worker that has gone idle counts as asleep until it runs again, so addresses arriving in
// a burst after a pause must still spread over new workers instead of queueing behind it.
TEST_F(BatchTest, ABurstAfterAPauseStillRunsConcurrently) {
  test::ArrivalProbe probe(150ms);
  FFake.AnswerWith([&](const RecordedRequest& pRequest) { return probe(pRequest); });
  auto options = Options();
  options.Concurrency = 6;
  // The batch is driven directly and not through RunBatch, because the source itself has to pause
  // between two addresses.
  TOrbistoBatch batch(options);
  int read = 0;
  std::size_t delivered = 0;
  batch.Run(
      [&](std::string& pAddress) {
        // The second call to the source finds read == 1 and sleeps 400 ms, well beyond the probe's
        // 150 ms. Addresses 2 to 7 then arrive with no pause between them, and the call with read
        // == 7 ends the input.
        if (read == 1) {
          std::this_thread::sleep_for(400ms);  // the first worker finishes and goes idle
        }
        if (read == 7) {
          return false;
        }
        pAddress = "20.0.0." + std::to_string(++read);
        return true;
      },
      [&](TOrbistoBatchResult&&) { ++delivered; });
  EXPECT_EQ(delivered, 7u);
  // Six addresses come in the burst and six workers are allowed. Asking for 3 at once leaves room
  // for a slow machine, while addresses queued behind one worker would reach 1.
  EXPECT_GE(probe.MostOpen(), 3u);
}

TEST_F(BatchTest, RequestsStartNoFasterThanTheRate) {
  test::ArrivalProbe probe;
  FFake.AnswerWith([&](const RecordedRequest& pRequest) { return probe(pRequest); });
  auto options = Options();
  options.Concurrency = 4;
  options.Rate = 20;  // one each 50 ms
  const auto results = RunBatch(options, Addresses(10));
  EXPECT_EQ(results.size(), 10u);
  const auto arrivals = probe.Arrivals();
  ASSERT_EQ(arrivals.size(), 10u);
  // Starts are spaced at the client; the wire may bunch two a little, never a whole burst.
  EXPECT_GE(arrivals.back() - arrivals.front(), 9 * 50ms - 40ms);
  // Compares requests two apart, hence the start at 2: a pair may bunch on the wire, but three
  // requests must span at least 2 * 50 - 40 = 60 ms.
  for (std::size_t i = 2; i < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i] - arrivals[i - 2], 2 * 50ms - 40ms) << "request " << i;
  }
}

TEST_F(BatchTest, ASharedPaceHoldsTheRateAcrossBatches) {
  test::ArrivalProbe probe;
  FFake.AnswerWith([&](const RecordedRequest& pRequest) { return probe(pRequest); });
  auto options = Options();
  options.Rate = 20;  // one each 50 ms, for both batches together
  // The options hold the pace by shared pointer, so the four batches below, two of them running at
  // the same time, draw their turns from one object.
  options.SharedPace = std::make_shared<TOrbistoSharedPace>();
  // Back to back, then at once: a batch of its own pace alone would start at once each time.
  EXPECT_EQ(RunBatch(options, Addresses(4)).size(), 4u);
  EXPECT_EQ(RunBatch(options, Addresses(4)).size(), 4u);
  // Runs beside the batch on the next line. The join must come before the arrivals are read, and
  // before options, which the thread uses by reference, goes out of scope.
  std::thread other([&] { EXPECT_EQ(RunBatch(options, Addresses(4)).size(), 4u); });
  EXPECT_EQ(RunBatch(options, Addresses(4)).size(), 4u);
  other.join();
  auto arrivals = probe.Arrivals();
  ASSERT_EQ(arrivals.size(), 16u);
  // Two batches sent requests at the same time, so the list is put in time order before first,
  // last and neighbours are compared.
  std::sort(arrivals.begin(), arrivals.end());
  // Four batches of 4 make 16 requests with 15 gaps: 750 ms, less 40 ms of tolerance. A pace that
  // began afresh for each batch would fall short of these 710 ms.
  EXPECT_GE(arrivals.back() - arrivals.front(), 15 * 50ms - 40ms);
  for (std::size_t i = 2; i < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i] - arrivals[i - 2], 2 * 50ms - 40ms) << "request " << i;
  }
}

// A 429 costs its own address the wait Retry-After asks; the batch goes on at the rate it
// was given.
struct TooManyRequestsCase {
  const char* Name;
  std::size_t Addresses;
  std::size_t Refused;  // the first request of the first addresses answered 429, Retry-After: 1
  double Rate;
  std::chrono::milliseconds Longest;  // the whole batch
};

class TooManyRequestsTest : public BatchTest,
                            public ::testing::WithParamInterface<TooManyRequestsCase> {};

TEST_P(TooManyRequestsTest, OneWaitThenTheConfiguredRate) {
  const TooManyRequestsCase& c = GetParam();
  const auto addresses = Addresses(c.Addresses);
  // Refused must not exceed Addresses, or the end iterator would pass the end of the vector.
  const std::set<std::string> refused(addresses.begin(),
                                      addresses.begin() + static_cast<std::ptrdiff_t>(c.Refused));
  std::mutex mutex;
  std::map<std::string, std::vector<Clock::time_point>> asked;  // by address
  FFake.AnswerWith([&](const RecordedRequest& pRequest) {
    // The path is a slash and the address, so cutting one character gives the key. It equals the
    // caller's text as long as that text is already in canonical form.
    const std::string address = pRequest.path.substr(1);
    // Requests are answered concurrently, and both the map and the vectors in it change here, so
    // the lock covers the lookup, the push and the test of the count.
    const std::lock_guard lock(mutex);
    auto& times = asked[address];
    times.push_back(Clock::now());
    // The count includes the request just noted, so 1 means the first time this address is asked.
    // Its retry sees 2 and gets a normal answer.
    if (times.size() == 1 && refused.count(address) == 1) {
      return FakeAnswer::JSON(R"({"error":"slow down"})", 429).Header("Retry-After", "1");
    }
    return test::CityOf(pRequest);
  });
  auto options = Options();
  options.Rate = c.Rate;
  const auto start = Clock::now();
  const auto results = RunBatch(options, addresses);
  const auto elapsed = Clock::now() - start;
  ASSERT_EQ(results.size(), c.Addresses);
  for (const auto& result : results) {
    EXPECT_TRUE(result.Succeeded()) << AttemptsText(result);
  }
  // The limit catches waits that spread from one address to the batch: the refused addresses have
  // to wait side by side, and the others should not wait with them.
  EXPECT_LT(elapsed, c.Longest);
  for (const std::string& address : refused) {
    // Read without the lock: RunBatch has returned with a result for every address, so the
    // requests have been answered by now.
    const auto& times = asked[address];
    ASSERT_EQ(times.size(), 2u) << address;
    EXPECT_GE(times[1] - times[0], 500ms) << address << ": the retry follows Retry-After";
    EXPECT_LE(times[1] - times[0], 1500ms) << address << ": the retry follows Retry-After";
  }
}

// In EachOfTwentyOnce twenty waits of 1 s would take 20 s one after another, so 3.5 s demands that
// they overlap. In FirstAtAGivenRate the 40 starts at 100 a second take about 0.4 s, and with the
// one wait of 1 s that makes some 1.4 s of the 2 s allowed.
INSTANTIATE_TEST_SUITE_P(
    Pacer, TooManyRequestsTest,
    ::testing::Values(TooManyRequestsCase{"FirstOfTwoHundred", 200, 1, 0, 2500ms},
                      TooManyRequestsCase{"EachOfTwentyOnce", 20, 20, 0, 3500ms},
                      TooManyRequestsCase{"FirstAtAGivenRate", 40, 1, 100, 2000ms}),
    [](const auto& pInfo) { return std::string(pInfo.param.Name); });

TEST_F(BatchTest, TooManyRequestsThatGoOnSlowTheServiceUntilASuccess) {
  test::ArrivalProbe probe;
  FFake.AnswerWith([&](const RecordedRequest& pRequest) { return probe(pRequest); });
  // Taken before the handler below is installed, because the handler measures the 1.1 s of
  // refusals from it.
  const auto start = Clock::now();
  FFake.AnswerWith([&](const RecordedRequest& pRequest) {
    // 429s for over a second, then successes.
    if (Clock::now() - start < 1100ms) {
      return FakeAnswer::JSON(R"({"error":"slow"})", 429).Header("Retry-After", "0");
    }
    // Refusals return above without reaching the probe, so its arrivals are the four successes
    // alone.
    return probe(pRequest);
  });
  auto options = Options();
  // With one worker the requests follow one another, so the gaps between arrivals show the pace
  // and not an overlap of workers.
  options.Concurrency = 1;
  // An address must outlast 1.1 s of refusals, which takes dozens of attempts at 25 to 50 ms each;
  // 1000 keeps the retry limit out of play.
  options.Retries = 1000;
  options.Rate = 40;  // 25 ms apart; 50 ms once halved
  const auto results = RunBatch(options, Addresses(4));
  EXPECT_EQ(results.size(), 4u);
  const auto arrivals = probe.Arrivals();
  ASSERT_EQ(arrivals.size(), 4u);
  EXPECT_GE(arrivals[0] - start, 1100ms);
  // In 1.1 s about 44 requests fit at 25 ms and about 22 at 50 ms. Needing 34 in total, the 4
  // successes included, rules out a rate that was halved from the first refusal on.
  EXPECT_GE(FFake.RequestCount(), 4u + 30u) << "the rate did not halve more than once";
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    // 45 ms lies between the configured gap of 25 ms and the halved one of 50 ms, so a rate still
    // halved after a success fails here.
    EXPECT_LT(arrivals[i] - arrivals[i - 1], 45ms) << "back at the configured rate";
  }
}

// ---- delivery ----

// Earlier addresses answer later, so completion order is the reverse of input order.
FakeAnswer SlowerFirst(const RecordedRequest& pRequest) {
  const std::string& path = pRequest.path;
  const int last = std::stoi(path.substr(path.rfind('.') + 1));
  FakeAnswer answer = test::CityOf(pRequest);
  return answer.Delay(std::chrono::milliseconds(std::max(0, 100 - 10 * last)));
}

// As later addresses finish first, the engine has to hold their results back until the earlier
// ones are there. Index, address and city are checked together, so a record handed to the wrong
// address shows too.
TEST_F(BatchTest, OrderedResultsFollowTheInput) {
  FFake.AnswerWith(SlowerFirst);
  const auto addresses = Addresses(10);
  const auto results = RunBatch(Options(), addresses);
  ASSERT_EQ(results.size(), addresses.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].Index, i);
    EXPECT_EQ(results[i].Address, addresses[i]);
    ASSERT_TRUE(results[i].Succeeded()) << AttemptsText(results[i]);
    EXPECT_EQ(results[i].Record->GetCity(), addresses[i]);
  }
}

TEST_F(BatchTest, UnorderedResultsAllArriveOnceEach) {
  FFake.AnswerWith(SlowerFirst);
  auto options = Options();
  options.Ordered = false;
  const auto addresses = Addresses(10);
  const auto results = RunBatch(options, addresses);
  ASSERT_EQ(results.size(), addresses.size());
  std::vector<int> seen(addresses.size());
  for (const TOrbistoBatchResult& result : results) {
    // Guards the two indexings below: an Index beyond the input would write outside seen.
    ASSERT_LT(result.Index, addresses.size());
    ++seen[result.Index];
    EXPECT_EQ(result.Address, addresses[result.Index]);
    ASSERT_TRUE(result.Succeeded());
    EXPECT_EQ(result.Record->GetCity(), result.Address);
  }
  // The right number of results could still hide one delivered twice and another lost; a count of
  // exactly 1 for each index rules out both.
  EXPECT_EQ(seen, std::vector<int>(addresses.size(), 1));
  // The slowest address came first, so it cannot have been delivered first.
  EXPECT_NE(results.front().Index, 0u);
}

TEST_F(BatchTest, TheInputIsReadNoFurtherAheadThanTheWindow) {
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    auto options = Options();
    options.Concurrency = 4;
    options.Window = 8;
    options.Ordered = ordered;
    constexpr std::size_t kCount = 2000;
    // These counters are plain variables shared by source and sink, so the test relies on Run not
    // calling the two at the same time.
    std::size_t read = 0;
    std::size_t delivered = 0;
    std::size_t mostAhead = 0;
    TOrbistoBatch batch(options);
    batch.Run(
        [&](std::string& pAddress) {
          if (read == kCount) {
            return false;
          }
          // Splitting by 250 keeps both octets valid and the addresses distinct: read = 1999 gives
          // 20.1.7.249.
          pAddress = "20.1." + std::to_string(read / 250) + "." + std::to_string(read % 250);
          ++read;
          // Taken after the increment, so the address being handed out counts as well. With a
          // window of 8 the ninth may be read once a result has been delivered.
          mostAhead = std::max(mostAhead, read - delivered);
          return true;
        },
        [&](TOrbistoBatchResult&& pResult) {
          EXPECT_TRUE(pResult.Succeeded());
          ++delivered;
        });
    EXPECT_EQ(delivered, kCount);
    EXPECT_LE(mostAhead, 8u);
  }
}

TEST(BatchSettings, EachExchangeTakesTheBatchsLanguage) {
  FakeService fake;
  test::ProviderSettings settings("IPWHOIS", fake.BaseURL());
  // Each pass sends one request, so LastRequest() below belongs to the language of that pass.
  for (const auto& [language, query] : {std::pair{"", "lang=pt-BR"}, std::pair{"en", "lang=en"}}) {
    SCOPED_TRACE(language);
    TOrbistoBatchOptions options;
    options.Chain = {IPWhois};
    options.Language = language;
    const auto results = RunBatch(options, {"8.8.8.8"});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].Succeeded()) << AttemptsText(results[0]);
    EXPECT_EQ(fake.LastRequest().path, "/json/8.8.8.8");
    EXPECT_EQ(fake.LastRequest().query, query);
  }
}

// The engine's retry belongs to the batch and not to the single exchange: the same queued 503 that
// a batch would ask again is the final result here. It is used up by the first call, so the second
// one meets the fixture's success.
TEST_F(BatchTest, OneExchangeGivesTheRecordOrTheErrorWithItsAttempt) {
  FFake.Enqueue(FakeAnswer::JSON(R"({"error":"busy"})", 503));
  const auto options = Options();
  const TOrbistoBatchResult failed = OrbistoLookUpOnce(IPInfo, "8.8.8.8", options);
  EXPECT_FALSE(failed.Succeeded());
  ASSERT_NE(failed.Error, nullptr);
  EXPECT_EQ(failed.Error->StatusCode(), 503);
  ASSERT_EQ(failed.Attempts.size(), 1u);  // no retry
  EXPECT_EQ(failed.Attempts[0].Outcome, orbEXCEPTION_API);
  EXPECT_EQ(failed.Attempts[0].StatusCode, 503);
  EXPECT_EQ(failed.Attempts[0].Provider, "#IPINFO");
  EXPECT_FALSE(failed.Attempts[0].Succeeded);

  const TOrbistoBatchResult found = OrbistoLookUpOnce(IPInfo, "1.1.1.1", options);
  ASSERT_TRUE(found.Succeeded()) << AttemptsText(found);
  EXPECT_EQ(found.Address, "1.1.1.1");
  EXPECT_EQ(found.Record->GetCity(), "1.1.1.1");
  EXPECT_EQ(found.Error, nullptr);
  ASSERT_EQ(found.Attempts.size(), 1u);
  EXPECT_TRUE(found.Attempts[0].Succeeded);
  EXPECT_EQ(FFake.RequestCount(), 2u);
}

// No service stands behind this kind, so no request can be made, yet the result still has one
// attempt with the kind that was asked for.
TEST(BatchSettings, OneExchangeWithAKindWithoutAServiceFailsAsUnknown) {
  const TOrbistoBatchResult result = OrbistoLookUpOnce(UNKNOWN, "8.8.8.8", {});
  ASSERT_NE(result.Error, nullptr);
  EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_UNKNOWN);
  EXPECT_NE(std::string(result.Error->what()).find("Provider not implemented"), std::string::npos)
      << result.Error->what();
  ASSERT_EQ(result.Attempts.size(), 1u);
  EXPECT_EQ(result.Attempts[0].Kind, UNKNOWN);
}

// Each row breaks one option and leaves the others as Options() gives them, so the exception can
// come from that option alone.
TEST_F(BatchTest, InvalidOptionsAreRefusedBeforeAnythingIsRead) {
  struct Case {
    const char* Name;
    TOrbistoBatchOptions Options;
  };
  std::vector<Case> cases;
  cases.push_back({"empty chain", Options({})});
  cases.push_back({"unknown kind", Options({IPInfo, UNKNOWN})});
  cases.push_back({"concurrency 0", Options()});
  // Changes the row just pushed, so the line has to stay directly behind its push_back.
  cases.back().Options.Concurrency = 0;
  cases.push_back({"concurrency too high", Options()});
  cases.back().Options.Concurrency = 100000;
  cases.push_back({"negative rate", Options()});
  cases.back().Options.Rate = -1;
  cases.push_back({"negative retries", Options()});
  cases.back().Options.Retries = -1;
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    bool read = false;
    // Built outside EXPECT_THROW: the constructor has to accept bad options, and the refusal is to
    // come from Run.
    TOrbistoBatch batch(std::move(c.Options));
    // The source notes that it was called and returns true, so it has no end: if Run accepted the
    // options, this would keep reading and not return.
    EXPECT_THROW(batch.Run([&](std::string&) { return read = true; }, [](TOrbistoBatchResult&&) {}),
                 std::invalid_argument);
    EXPECT_FALSE(read);
  }
}

TEST_F(BatchTest, AnErrorInTheSinkEndsTheBatchAndReachesTheCaller) {
  TOrbistoBatch batch(Options());
  std::size_t read = 0;
  // The input has no end, so Run can return only because the sink's exception stops the reading.
  // The exception must also reach this thread with its type.
  EXPECT_THROW(batch.Run(
                   [&](std::string& pAddress) {
                     pAddress = "20.0.0." + std::to_string(++read % 250);
                     return true;  // endless
                   },
                   [](TOrbistoBatchResult&&) { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  // The failure leaves the batch in the cancelled state, the same that a call to Cancel() gives.
  EXPECT_TRUE(batch.Cancelled());
}

// ---- cancel ----

// Cancels pBatch from another thread after pAfter; the time Run took after that.
Clock::duration RunAndCancel(TOrbistoBatch& pBatch, std::size_t pCount,
                             std::chrono::milliseconds pAfter, std::size_t& pDelivered) {
  // Written by the canceller and read after join(), which orders the two accesses; no lock or
  // atomic is needed.
  Clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(pAfter);
    cancelledAt = Clock::now();
    pBatch.Cancel();
  });
  const auto addresses = Addresses(pCount);
  pDelivered = test::RunBatch(pBatch, addresses).size();
  // Taken before the join, so the wait for the other thread is not counted as time spent in Run.
  const auto returned = Clock::now();
  canceller.join();
  return returned - cancelledAt;
}

TEST_F(BatchTest, CancelWakesEveryWait) {
  FFake.AnswerWith([](const RecordedRequest&) {
    return FakeAnswer::JSON(R"({"error":"later"})", 429).Header("Retry-After", "30");
  });
  auto options = Options();
  options.MaxRetryWait = 60s;
  // A rate of 0.5 puts the starts 2 s apart, and Retry-After asks for 30 s under a cap of 60 s. At
  // the cancel after 300 ms both kinds of wait are therefore still under way.
  options.Rate = 0.5;  // the second address waits for its turn, the first for its retry
  TOrbistoBatch batch(options);
  std::size_t delivered = 0;
  const auto late = RunAndCancel(batch, 2, 300ms, delivered);
  EXPECT_LT(late, 100ms + 50ms);
  // Neither address had an answer, and a cancelled one is not delivered as a failure.
  EXPECT_EQ(delivered, 0u);
  EXPECT_TRUE(batch.Cancelled());
}

// Every loop's workers are woken when the work is done, none left to its cancel poll (20 ms
// a batch, for a one-address run the better part of its time).
TEST_F(BatchTest, TheEndOfTheWorkWakesEveryWorker) {
  // Workers left to their 20 ms poll make every run that late; the median keeps a busy
  // machine's odd slow run from deciding.
  std::vector<Clock::duration> afterLast;
  for (int run = 0; run < 11; ++run) {
    TOrbistoBatch batch(Options());
    Clock::time_point last;
    bool given = false;
    batch.Run(
        [&](std::string& pAddress) {
          pAddress = "8.8.8.8";
          // std::exchange returns the old value, so the first call gives the address and the
          // second ends the input.
          return !std::exchange(given, true);
        },
        [&](TOrbistoBatchResult&& pResult) {
          EXPECT_TRUE(pResult.Succeeded());
          // The end of the work as the caller sees it. What Run takes from here on is the time it
          // needs to stop its workers.
          last = Clock::now();
        });
    afterLast.push_back(Clock::now() - last);
  }
  // Places the median of the 11 runs at position 5, with five runs on either side, so five slow
  // ones cannot fail the test. Its limit of 10 ms is half the poll.
  std::nth_element(afterLast.begin(), afterLast.begin() + 5, afterLast.end());
  EXPECT_LT(afterLast[5], 10ms);
}

TEST_F(BatchTest, CancelFromTheSinkStopsReadingAndKeepsWhatIsComplete) {
  auto options = Options();
  options.Window = 16;
  TOrbistoBatch batch(options);
  std::size_t read = 0;
  std::vector<std::size_t> delivered;
  batch.Run(
      [&](std::string& pAddress) {
        pAddress = "20.0.0." + std::to_string(++read % 250);
        return true;  // endless
      },
      [&](TOrbistoBatchResult&& pResult) {
        EXPECT_TRUE(pResult.Succeeded()) << AttemptsText(pResult);
        delivered.push_back(pResult.Index);
        // Called from inside Run and again for any result still delivered after the first: results
        // that were complete and next in order may follow the cancel, so the test allows more than
        // one.
        batch.Cancel();
      });
  // At most a window of 16 may be read beyond what was delivered; an endless source that was still
  // read after the cancel would pass this.
  EXPECT_LE(read, 16u + delivered.size());
  ASSERT_FALSE(delivered.empty());
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    EXPECT_EQ(delivered[i], i);  // still in order, with no gap
  }
}

// Needs the HTTP layer to end an exchange once its thread's cancel token is set; where it
// does not, the exchange runs to its 10 s time-out and this fails.
TEST(BatchCancel, CancelEndsExchangesInFlight) {
  // Takes the request and then says nothing, so the exchanges are waiting for an answer when the
  // cancel comes.
  RawService silent([](RawConnection& pConnection) {
    pConnection.ReadRequest();
    pConnection.Stall();
  });
  test::ProviderSettings settings("IPINFO", silent.BaseURL(), "k3y");
  TOrbistoBatchOptions options;
  options.Chain = {IPInfo};
  // At 10 s the time-out cannot explain a return within 150 ms of the cancel.
  options.Timeout = 10000;
  TOrbistoBatch batch(options);
  std::size_t delivered = 0;
  const auto late = RunAndCancel(batch, 20, 300ms, delivered);
  EXPECT_LT(late, 100ms + 50ms);
  EXPECT_EQ(delivered, 0u);
}

// ---- an offline service ----

// A database holding 5.0.0.0/8, which refuses private addresses: those go on to the web
// service, so one batch takes both paths.
class OfflineBatchTest : public BatchTest {
 protected:
  OfflineBatchTest() {
    // mkdtemp writes the name it chose over the six X's in this buffer, so the template has to be
    // a writable string of its own.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orbisto-batch-XXXXXX").string();
    FDirectory = ::mkdtemp(pattern.data());
    test::TMMDBWriter writer(4, "city ipv4", {}, 24);
    writer.Insert("5.0.0.0/8", test::MMDBMap({{"city", test::MMDBText("Offline")},
                                              {"country_code", test::MMDBText("XK")}}));
    // The database is in place before the variable below names it, so no lookup can find the
    // setting without its file.
    test::ReplaceFile(FDirectory + "/city.mmdb", writer.Build());
    FFile.emplace("ORBISTO_MMDB_FILE", FDirectory + "/city.mmdb");
  }
  ~OfflineBatchTest() override { std::filesystem::remove_all(FDirectory); }

  // Every third address private, the others in the database.
  static std::string AddressAt(std::size_t pIndex) {
    const std::string tail = std::to_string(pIndex / 250) + "." + std::to_string(pIndex % 250);
    return (pIndex % 3 == 0 ? "20.0." : "5.0.") + tail;
  }

  std::string FDirectory;
  test::ScopedEnv FASN{"ORBISTO_MMDB_ASN_FILE", std::nullopt};
  // Optional because its value contains the directory, whose name is known only once the
  // constructor's body has run.
  std::optional<test::ScopedEnv> FFile;
};

TEST_F(OfflineBatchTest, EveryAddressGetsOneResultFromTheRightService) {
  if (FindOrbistoService(MMDB) == nullptr) {
    GTEST_SKIP() << "no offline database in this build";
  }
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < 900; ++i) {
    addresses.push_back(AddressAt(i));
  }
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    auto options = Options({MMDB, IPInfo});
    options.Ordered = ordered;
    const auto results = RunBatch(options, addresses);
    ASSERT_EQ(results.size(), addresses.size());
    std::vector<int> seen(addresses.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      const TOrbistoBatchResult& result = results[i];
      ASSERT_LT(result.Index, addresses.size());
      ++seen[result.Index];
      if (ordered) {
        EXPECT_EQ(result.Index, i);
      }
      EXPECT_EQ(result.Address, addresses[result.Index]);
      ASSERT_TRUE(result.Succeeded()) << AttemptsText(result);
      const bool offline = result.Index % 3 != 0;
      EXPECT_EQ(result.Record->GetCity(), offline ? "Offline" : result.Address);
      // An address the database lacks has two attempts, the failed offline one and the web
      // service's. Of the 900 addresses 300 take that way, mixed in with the others.
      EXPECT_EQ(result.Attempts.size(), offline ? 1u : 2u) << AttemptsText(result);
      EXPECT_EQ(result.Attempts.front().Provider, "#MMDB");
    }
    EXPECT_EQ(seen, std::vector<int>(addresses.size(), 1));
  }
}

// Each result as the one exchange of its address gives it, or the engine's refusal: found,
// absent (on to the web service, asked the canonical form), refused before any service.
TEST_F(OfflineBatchTest, ResultsAreWhatEachExchangeOrRefusalGives) {
  if (FindOrbistoService(MMDB) == nullptr) {
    GTEST_SKIP() << "no offline database in this build";
  }
  const std::vector<std::string> addresses = {"5.1.2.3",        "20.0.0.1", "::ffff:20.0.0.2",
                                              "not an address", "10.1.2.3", "::ffff:5.6.7.8",
                                              "2a00:1450::1",   "",         "5.9.9.9"};
  for (const auto& chain : {std::vector{MMDB}, std::vector{MMDB, IPInfo}}) {
    SCOPED_TRACE(chain.size());
    const auto options = Options(chain);
    const auto results = RunBatch(options, addresses);
    ASSERT_EQ(results.size(), addresses.size());
    for (const TOrbistoBatchResult& result : results) {
      const std::string& address = addresses[result.Index];
      SCOPED_TRACE(address);
      EXPECT_EQ(result.Address, address);
      // The expectation comes from the same check the caller can use, so the engine's refusals
      // must agree with it in text and in choice.
      const TOrbistoAddressCheck check = OrbistoCheckAddress(address);
      if (!check.Refusal.empty()) {
        ASSERT_TRUE(result.Error);
        EXPECT_FALSE(result.Record);
        EXPECT_TRUE(result.Attempts.empty());
        EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_API);
        EXPECT_EQ(result.Error->Provider(), "#MMDB");
        EXPECT_EQ(result.Error->URL(), "");
        EXPECT_EQ(result.Error->Message(), check.Refusal);
        continue;
      }
      // The single exchange serves as the model: what the batch records for the offline service
      // must match it in success, outcome and status, even where the batch goes on afterwards.
      const TOrbistoBatchResult once = OrbistoLookUpOnce(MMDB, address, options);
      ASSERT_FALSE(result.Attempts.empty());
      const TOrbistoAttempt& first = result.Attempts.front();
      EXPECT_EQ(first.Provider, "#MMDB");
      EXPECT_EQ(first.Succeeded, once.Succeeded());
      EXPECT_EQ(first.Outcome, once.Attempts.front().Outcome);
      EXPECT_EQ(first.StatusCode, once.Attempts.front().StatusCode);
      if (once.Succeeded()) {
        ASSERT_TRUE(result.Succeeded()) << AttemptsText(result);
        EXPECT_EQ(result.Attempts.size(), 1u);
        EXPECT_EQ(result.Record->GetIP(), address);
        EXPECT_EQ(result.Record->GetCity(), once.Record->GetCity());
        EXPECT_EQ(result.Record->GetTimeZoneName(), once.Record->GetTimeZoneName());
      } else if (chain.size() == 1) {
        ASSERT_TRUE(result.Error);
        EXPECT_EQ(result.Error->Kind(), once.Error->Kind());
        EXPECT_EQ(result.Error->URL(), once.Error->URL());
        EXPECT_EQ(result.Error->Message(), once.Error->Message());
      } else {
        ASSERT_TRUE(result.Succeeded()) << AttemptsText(result);
        ASSERT_EQ(result.Attempts.size(), 2u);
        EXPECT_EQ(result.Record->GetCity(), check.Address);  // what the service was asked
        EXPECT_EQ(result.Record->GetIP(), address);
      }
    }
  }
}

TEST_F(OfflineBatchTest, ReadsNoFurtherAheadThanTheWindowAndStopsOnCancel) {
  if (FindOrbistoService(MMDB) == nullptr) {
    GTEST_SKIP() << "no offline database in this build";
  }
  // A window of 0 sets no number to compare with, so that pass checks order, cancelling and time
  // but not how far ahead the input was read.
  for (const std::size_t window : {std::size_t{0}, std::size_t{100}}) {
    SCOPED_TRACE(window);
    auto options = Options({MMDB});
    options.Window = window;
    TOrbistoBatch batch(options);
    std::size_t read = 0;
    std::size_t mostAhead = 0;
    std::vector<std::size_t> delivered;
    const auto start = Clock::now();
    batch.Run(
        [&](std::string& pAddress) {
          pAddress = "5.1." + std::to_string(read / 250 % 250) + "." + std::to_string(read % 250);
          ++read;
          mostAhead = std::max(mostAhead, read - delivered.size());
          return true;  // endless
        },
        [&](TOrbistoBatchResult&& pResult) {
          delivered.push_back(pResult.Index);
          // Equality makes the cancel happen once. Results already complete may still come after
          // it, which is why the check below asks for at least 20000.
          if (delivered.size() == 20000) {
            batch.Cancel();
          }
        });
    EXPECT_LT(Clock::now() - start, 20s);
    ASSERT_GE(delivered.size(), 20000u);
    for (std::size_t i = 0; i < delivered.size(); ++i) {
      // An ASSERT, so that one gap ends the test with one message and not with thousands for the
      // indexes after it.
      ASSERT_EQ(delivered[i], i);  // in order, with no gap
    }
    if (window > 0) {
      EXPECT_LE(mostAhead, window);
    }
  }
}

}  // namespace
}  // namespace orbisto
