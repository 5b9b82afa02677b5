#include "lookup/platform/clock.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace orbisto {

namespace {

using namespace std::chrono;

constexpr long long kMsPerDay = 86'400'000;
constexpr int kUnixEpochDay = 25569;  // 1970-01-01 counted from 1899-12-30

struct TDecoded {
  int Year, Month, Day, Hour, Minute, Second, Millisecond;
};

TDecoded Decode(TDateTime pDateTime) {
  const long long total = std::llround(pDateTime.Value * static_cast<double>(kMsPerDay));
  long long days = total / kMsPerDay;
  long long ms = total % kMsPerDay;
  if (ms < 0) {
    ms += kMsPerDay;
    --days;
  }
  const year_month_day ymd{sys_days{} + std::chrono::days{days - kUnixEpochDay}};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(ms / 3'600'000),
          static_cast<int>(ms / 60'000 % 60),
          static_cast<int>(ms / 1000 % 60),
          static_cast<int>(ms % 1000)};
}

}  // namespace

TDateTime Now() {
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  const year_month_day ymd{year{local.tm_year + 1900},
                           month{static_cast<unsigned>(local.tm_mon + 1)},
                           day{static_cast<unsigned>(local.tm_mday)}};
  const long long dayNumber = sys_days{ymd}.time_since_epoch().count() + kUnixEpochDay;
  const long long msOfDay =
      (local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec) * 1000LL + (ms < 0 ? 0 : ms);
  return {static_cast<double>(dayNumber) +
          static_cast<double>(msOfDay) / static_cast<double>(kMsPerDay)};
}

int LocalUTCOffsetMinutes(TDateTime pDateTime) {
  const TDecoded d = Decode(pDateTime);
  std::tm local{};
  local.tm_year = d.Year - 1900;
  local.tm_mon = d.Month - 1;
  local.tm_mday = d.Day;
  local.tm_hour = d.Hour;
  local.tm_min = d.Minute;
  local.tm_sec = d.Second;
  local.tm_isdst = -1;  // let the zone rules decide whether daylight saving applies
  const std::time_t when = std::mktime(&local);
  std::tm check{};
  if (when == static_cast<std::time_t>(-1) || localtime_r(&when, &check) == nullptr) {
    return 0;
  }
  return static_cast<int>(check.tm_gmtoff / 60);
}

std::string DateToISO8601(TDateTime pDateTime) {
  const TDecoded d = Decode(pDateTime);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", d.Year, d.Month,
                        d.Day, d.Hour, d.Minute, d.Second, d.Millisecond);
  std::string out(buf, static_cast<std::size_t>(n));
  const int offset = LocalUTCOffsetMinutes(pDateTime);
  if (offset == 0) {
    out += 'Z';
  } else {
    const int magnitude = std::abs(offset);
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset > 0 ? '+' : '-', magnitude / 60,
                      magnitude % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace orbisto
