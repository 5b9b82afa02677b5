// The local clock against the C library's own answers, across changes of TZ and of the
// zone's offset.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "lookup/platform/clock.h"
#include "tests/support/scoped_env.h"

namespace orbisto {
namespace {

using namespace std::chrono;

TDateTime LocalTime(int pYear, unsigned pMonth, unsigned pDay, int pMinuteOfDay) {
  const sys_days date{year{pYear} / month{pMonth} / day{pDay}};
  return {static_cast<double>(date.time_since_epoch().count() + kUnixEpochDay) +
          pMinuteOfDay / 1440.0};
}

// What mktime and localtime_r say for that wall time, with no cache in between.
int LibraryOffsetMinutes(int pYear, unsigned pMonth, unsigned pDay, int pMinuteOfDay) {
  std::tm local{};
  local.tm_year = pYear - 1900;
  local.tm_mon = static_cast<int>(pMonth) - 1;
  local.tm_mday = static_cast<int>(pDay);
  local.tm_hour = pMinuteOfDay / 60;
  local.tm_min = pMinuteOfDay % 60;
  local.tm_isdst = -1;
  const std::time_t when = std::mktime(&local);
  std::tm check{};
  localtime_r(&when, &check);
  return static_cast<int>(check.tm_gmtoff / 60);
}

struct TTransitionCase {
  const char* Zone;
  int Year;
  unsigned Month, Day;  // the day of the change
};

// Whole-hour and half-hour changes, both ways, north and south.
constexpr TTransitionCase kTransitions[] = {
    {"EST5EDT,M3.2.0,M11.1.0", 2024, 3, 10},
    {"EST5EDT,M3.2.0,M11.1.0", 2024, 11, 3},
    {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2024, 10, 6},
    {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2024, 4, 7},
    {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", 2024, 3, 30},
};

TEST(EpochDate, IsTheUTCDateOfTheMoment) {
  const test::ScopedTimeZone zone("<+14>-14");  // the local date would differ
  EXPECT_EQ(EpochDate(0), "1970-01-01");
  EXPECT_EQ(EpochDate(86'399), "1970-01-01");
  EXPECT_EQ(EpochDate(86'400), "1970-01-02");
  EXPECT_EQ(EpochDate(1'709'164'800), "2024-02-29");
}

TEST(LocalClock, EveryMinuteAroundAChangeHasTheLibrarysOffset) {
  constexpr int kMinutes = 3 * 1440;  // the day before to the day after
  for (const TTransitionCase& c : kTransitions) {
    const sys_days first = sys_days{year{c.Year} / month{c.Month} / day{c.Day}} - days{1};
    // Forwards and then backwards, so the answers come from what earlier ones taught the
    // clock on either side of the change.
    for (const bool forwards : {true, false}) {
      SCOPED_TRACE(std::string(c.Zone) + " " + std::to_string(c.Month) + "/" +
                   std::to_string(c.Day) + (forwards ? " forwards" : " backwards"));
      const test::ScopedTimeZone zone(c.Zone);
      int changes = 0;
      std::optional<int> previous;
      for (int i = 0; i < kMinutes; ++i) {
        const int at = forwards ? i : kMinutes - 1 - i;
        const year_month_day ymd{first + days{at / 1440}};
        const int y = static_cast<int>(ymd.year());
        const unsigned m = static_cast<unsigned>(ymd.month());
        const unsigned d = static_cast<unsigned>(ymd.day());
        const int expected = LibraryOffsetMinutes(y, m, d, at % 1440);
        ASSERT_EQ(LocalUTCOffsetMinutes(LocalTime(y, m, d, at % 1440)), expected)
            << y << "-" << m << "-" << d << " minute " << at % 1440;
        changes += previous && expected != *previous ? 1 : 0;
        previous = expected;
      }
      EXPECT_EQ(changes, 1);
    }
  }
}

TEST(LocalClock, EitherSideOfAChangeHasItsOwnOffset) {
  const test::ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(DateToISO8601(LocalTime(2024, 3, 10, 119)), "2024-03-10T01:59:00.000-05:00");
  EXPECT_EQ(DateToISO8601(LocalTime(2024, 3, 10, 180)), "2024-03-10T03:00:00.000-04:00");
  EXPECT_EQ(DateToISO8601(LocalTime(2024, 11, 3, 59)), "2024-11-03T00:59:00.000-04:00");
  EXPECT_EQ(DateToISO8601(LocalTime(2024, 11, 3, 120)), "2024-11-03T02:00:00.000-05:00");
  EXPECT_EQ(DateToISO8601(LocalTime(2024, 3, 10, 119)), "2024-03-10T01:59:00.000-05:00");
}

TEST(LocalClock, AChangeOfTZBetweenTwoRecordsIsHonoured) {
  const TDateTime when = LocalTime(2024, 5, 1, 600);
  {
    const test::ScopedTimeZone zone("<+0530>-5:30");
    EXPECT_EQ(DateToISO8601(when), "2024-05-01T10:00:00.000+05:30");
  }
  {
    const test::ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(DateToISO8601(when), "2024-05-01T10:00:00.000-04:00");
  }
  const test::ScopedTimeZone zone("UTC0");
  EXPECT_EQ(DateToISO8601(when), "2024-05-01T10:00:00.000Z");
}

// Now against the library's local time of the same second, zone after zone.
TEST(LocalClock, NowFollowsTheZone) {
  for (const char* name : {"UTC0", "<+0530>-5:30", "<-0930>9:30", "EST5EDT,M3.2.0,M11.1.0"}) {
    SCOPED_TRACE(name);
    const test::ScopedTimeZone zone(name);
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Not std::time: it reads a coarse clock that may still show the last second.
      const auto second = [] {
        return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      };
      const std::time_t before = second();
      const TDateTime now = Now();
      if (second() != before) {
        continue;  // a second went by between the two readings
      }
      std::tm local{};
      localtime_r(&before, &local);
      const double expected =
          static_cast<double>(
              sys_days{year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                       day{static_cast<unsigned>(local.tm_mday)}}
                  .time_since_epoch()
                  .count() +
              kUnixEpochDay) +
          (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
      EXPECT_GE(now.Value, expected - 1e-9);
      EXPECT_LT(now.Value, expected + 1.0 / 86400.0);
      break;
    }
  }
}

}  // namespace
}  // namespace orbisto
