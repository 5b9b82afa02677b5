#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "lookup/core/offline/zones.h"
#include "lookup/platform/zoneinfo.h"

namespace orbisto {
namespace {

using namespace std::chrono;

sys_seconds At(int pYear, unsigned pMonth, unsigned pDay, int pHour = 12) {
  return sys_days(year{pYear} / month{pMonth} / day{pDay}) + hours(pHour);
}

// Every principal zone, at instants from 1970 to the last change the files spell out, as the
// date library reads the same files.
TEST(ZoneInfo, AgreesWithTheDateLibraryOnEveryPrincipalZone) {
  if (PrincipalLocations().empty()) {
    GTEST_SKIP() << "no zone1970.tab on this system";
  }
  for (const TPrincipalLocation& location : PrincipalLocations()) {
    SCOPED_TRACE(location.Zone);
    const date::time_zone* reference = date::locate_zone(location.Zone);
    const TZoneInfo& zone = SystemZone(location.Zone);
    for (int y = 1970; y <= 2036; y += 3) {
      for (const unsigned m : {1u, 4u, 7u, 10u}) {
        const sys_seconds when = At(y, m, 15);
        const date::sys_info info = reference->get_info(when);
        const TZoneSpan span = zone.SpanAt(when);
        ASSERT_EQ(span.OffsetSeconds, info.offset.count()) << y << "-" << m;
        EXPECT_LE(span.Begin, when);
        EXPECT_GT(span.End, when);
      }
    }
  }
}

TEST(ZoneInfo, TheClosingRuleGivesTheOffsetPastTheFilesChanges) {
  const struct {
    const char* Rule;
    sys_seconds When;
    int Offset;  // seconds east of UTC
  } cases[] = {
      {"PST8PDT,M3.2.0,M11.1.0", At(2040, 1, 15), -8 * 3600},
      {"PST8PDT,M3.2.0,M11.1.0", At(2040, 7, 15), -7 * 3600},
      // 11 March 2040 is the second Sunday: 02:00 PST is 10:00 UTC.
      {"PST8PDT,M3.2.0,M11.1.0", At(2040, 3, 11, 9), -8 * 3600},
      {"PST8PDT,M3.2.0,M11.1.0", At(2040, 3, 11, 10), -7 * 3600},
      // The southern hemisphere: summer time over the new year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", At(2041, 1, 15), 11 * 3600},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", At(2041, 7, 15), 10 * 3600},
      // Winter time as the "daylight" one, an hour behind.
      {"IST-1GMT0,M10.5.0,M3.5.0/1", At(2041, 1, 15), 0},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", At(2041, 7, 15), 3600},
      {"<+0530>-5:30", At(2050, 1, 1), 5 * 3600 + 1800},
      {"<-03>3", At(2050, 7, 1), -3 * 3600},
      // Daylight time all year round.
      {"EST5EDT4,0/0,J365/25", At(2045, 1, 1, 3), -4 * 3600},
      {"EST5EDT4,0/0,J365/25", At(2045, 12, 31, 23), -4 * 3600},
      // Julian days never count 29 February: J60 is 1 March in a leap year too.
      {"XST0XDT,J60/0,J300", At(2044, 2, 29, 23), 0},
      {"XST0XDT,J60/0,J300", At(2044, 3, 1, 1), 3600},
      // Hours past 24 (RFC 8536): the change lands on the next day.
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/25", At(2041, 6, 1), -3600},
  };
  for (const auto& c : cases) {
    const TZoneSpan span = TZoneInfo::SpanOfRule(TZoneInfo::ParseRule(c.Rule), c.When);
    EXPECT_EQ(span.OffsetSeconds, c.Offset) << c.Rule;
    EXPECT_LE(span.Begin, c.When) << c.Rule;
    EXPECT_GT(span.End, c.When) << c.Rule;
  }
}

TEST(ZoneInfo, ASpanEndsAtTheNextChange) {
  const TZoneSpan summer =
      TZoneInfo::SpanOfRule(TZoneInfo::ParseRule("CET-1CEST,M3.5.0,M10.5.0/3"), At(2042, 7, 1));
  EXPECT_EQ(summer.Begin, At(2042, 3, 30, 1));  // last Sunday of March, 02:00 CET
  EXPECT_EQ(summer.End, At(2042, 10, 26, 1));   // last Sunday of October, 03:00 CEST
}

TEST(ZoneInfo, WhatIsNoRuleOrNoZoneRaises) {
  for (const char* rule :
       {"", "PST", "8", "PST8PDT,M13.1.0,M11.1.0", "PST8PDT,M3.2.0", "PST8PDT,M3.6.0,M11.1.0",
        "PST8PDT,M3.2.7,M11.1.0", "<PST8", "PST8PDT,J0,J365", "PST200"}) {
    EXPECT_THROW(TZoneInfo::ParseRule(rule), std::runtime_error) << rule;
  }
  for (const char* name : {"", "../../etc/passwd", "/etc/localtime", "America//New_York",
                           "America/", "zone1970.tab", "No/Such_Zone", "America"}) {
    EXPECT_THROW(SystemZone(name), std::runtime_error) << name;
  }
  for (const std::string& bytes : {std::string(), std::string("TZif2"),
                                   std::string("TZif2").append(39, '\0'), std::string(60, 'x')}) {
    EXPECT_THROW(TZoneInfo{bytes}, std::runtime_error);
  }
}

TEST(ZoneInfo, ZoneOffsetTextIsEmptyForNoZone) {
  EXPECT_EQ(ZoneOffsetText("Not/A_Zone", system_clock::now()), "");
  EXPECT_EQ(ZoneOffsetText("../../etc/passwd", system_clock::now()), "");
  EXPECT_EQ(ZoneOffsetText("Asia/Kolkata", system_clock::now()), "+05:30");
  EXPECT_EQ(ZoneOffsetText("Etc/GMT+5", system_clock::now()), "-05:00");
}

}  // namespace
}  // namespace orbisto
