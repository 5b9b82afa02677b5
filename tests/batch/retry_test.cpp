// When the engine asks again and how long it waits.
#include <gtest/gtest.h>

#include <chrono>

#include "lookup/core/batch/retry.h"

namespace orbisto {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds the error that the retry functions read, from a status, a cause and response headers.
// Rows that got an HTTP answer pass None as the cause; rows that failed in transport pass status
// 0.
EOrbistoRequestException Failed(std::int32_t pStatus, TOrbistoTransportCause pCause,
                                TOrbistoHeaders pHeaders = {}) {
  EOrbistoRequestException error(orbEXCEPTION_API, "#IPINFO", "http://127.0.0.1/8.8.8.8", pStatus,
                                 {}, "GET", "failed");
  error.SetCause(pCause).SetResponseHeaders(std::move(pHeaders));
  return error;
}

TEST(Retry, OnlyBusyAnswersTimeOutsAndResetsAreRetried) {
  using enum TOrbistoTransportCause;
  // 429 and 503 are retried but 500 is not, so being a server error is not enough by itself.
  const struct {
    std::int32_t Status;
    TOrbistoTransportCause Cause;
    bool Retried;
  } cases[] = {
      {429, None, true},          {503, None, true},           {0, ConnectTimeout, true},
      {0, ReceiveStall, true},    {0, ConnectionReset, true},  {500, None, false},
      {404, None, false},         {401, None, false},          {200, None, false},
      {0, Deadline, false},       {0, Cancelled, false},       {0, ConnectionRefused, false},
      {0, NameResolution, false}, {0, TLSVerification, false}, {0, TooLarge, false},
      {0, Protocol, false},       {0, Other, false},           {0, RedirectRefused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Status) + " " + TransportCauseText(c.Cause));
    EXPECT_EQ(IsRetryable(Failed(c.Status, c.Cause)), c.Retried);
  }
}

TEST(Retry, RetryAfterTakesSecondsAndEachHTTPDateForm) {
  // Sun, 06 Nov 1994 08:49:37 GMT, and "now" 30 s before it.
  const auto when = sys_days{year{1994} / November / 6} + 8h + 49min + 37s;
  // The clock is passed in, so the real time plays no part: 08:49:37 minus 08:49:07 is 30 s in all
  // three date forms.
  const auto now = when - 30s;
  // 0 ms and nullopt are different results: the first is a valid wait of no length, the second
  // means the header gives no usable wait.
  const struct {
    const char* Value;
    std::optional<milliseconds> Wait;
  } cases[] = {
      {"1", 1000ms},
      {" 120 ", 120s},
      {"0", 0ms},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 30s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 30s},
      {"Sun Nov  6 08:49:37 1994", 30s},
      {"Sun, 06 Nov 1994 08:48:37 GMT", 0ms},  // already past
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(ParseRetryAfter(c.Value, now), c.Wait);
  }
}

TEST(Retry, ATooLongRetryAfterIsCapped) {
  // This many seconds does not fit in 32 bits; the result must still be the 60 s cap, not a
  // wrapped or rejected value.
  const auto error = Failed(429, TOrbistoTransportCause::None, {{"Retry-After", "99999999999"}});
  EXPECT_EQ(RetryWait(error, 1, 60s), 60s);
}

TEST(Retry, BackOffDoublesWithJitterUpToTheCap) {
  for (int retry = 1; retry <= 6; ++retry) {
    SCOPED_TRACE(retry);
    // Retry 1 gives 250 ms and retry 6 gives 250 * 32 = 8000 ms, still under the 10 s cap, so the
    // cap does not shape these bounds.
    const milliseconds full = 250ms * (1 << (retry - 1));
    for (int i = 0; i < 50; ++i) {
      const milliseconds wait = BackOff(retry, 10s);
      EXPECT_GE(wait, full / 2);
      EXPECT_LE(wait, full);
    }
  }
  // Doubling 39 times goes far past the cap and past a 32-bit shift. The cap takes the place of
  // the full wait, and jitter leaves 1500 to 3000 ms.
  EXPECT_LE(BackOff(40, 3s), 3s);
  EXPECT_GE(BackOff(40, 3s), 1500ms);
  // Without a usable Retry-After, the back-off applies.
  const auto error = Failed(503, TOrbistoTransportCause::None, {{"Retry-After", "soon"}});
  EXPECT_LE(RetryWait(error, 1, 60s), 250ms);
}

}  // namespace
}  // namespace orbisto
