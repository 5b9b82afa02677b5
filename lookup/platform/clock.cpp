#include "lookup/platform/clock.h"
#include "lookup/platform/fork_safe.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace orbisto {

namespace {

using namespace std::chrono;

constexpr long long kMsPerDay = 86'400'000;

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

// The C library's local time takes a process-wide lock and may re-read the zone's file on
// every call, which a batch of a million records feels. Each thread keeps the offset of the
// run of time around the last instant asked about, found from the library itself, for as long
// as TZ reads the same. It assumes what every zone's history allows: no two changes of offset
// within one quarter hour.
constexpr long long kProbeStep = 900;
constexpr long long kProbeReach = 2 * 86'400;
constexpr long long kLargestSwing = 26 * 3600;  // UTC-12 to UTC+14

long long FloorDiv(long long pValue, long long pStep) {
  const long long quotient = pValue / pStep;
  return quotient * pStep > pValue ? quotient - 1 : quotient;
}

std::optional<long long> LibraryOffset(long long pUTC) {
  const auto when = static_cast<std::time_t>(pUTC);
  std::tm local{};
  const std::lock_guard lock(TimeZoneCallLock());
  if (localtime_r(&when, &local) == nullptr) {
    return std::nullopt;
  }
  return static_cast<long long>(local.tm_gmtoff);
}

class TZoneRun {
 public:
  // The offset at a UTC second, when known without the library.
  std::optional<long long> AtUTC(long long pUTC) const {
    if (Current() && FFrom <= pUTC && pUTC <= FTo) {
      return FOffset;
    }
    return std::nullopt;
  }
  // The offset of a local wall time, when exactly one instant of the run shows it and no
  // instant outside the run can.
  std::optional<long long> AtLocal(long long pLocal) const {
    if (!Current()) {
      return std::nullopt;
    }
    const long long utc = pLocal - FOffset;
    if (FLocalFrom <= utc && utc <= FLocalTo) {
      return FOffset;
    }
    return std::nullopt;
  }
  // Learning a run costs a few hundred of the library's answers, which only pays once a
  // thread asks more than a couple of times: a one-address run asks twice.
  bool WorthLearning() noexcept { return ++FMisses > 2; }

  // Relearns around pUTC unless it lies in the run already known for this zone.
  void Learn(long long pUTC) {
    if (Current() && FFrom <= pUTC && pUTC <= FTo) {
      return;
    }
    FKnown = false;
    const char* zone = std::getenv("TZ");
    FHadZone = zone != nullptr;
    FZone = zone != nullptr ? zone : "";
    FKnown = Probe(pUTC);
  }

 private:
  bool Current() const {
    if (!FKnown) {
      return false;
    }
    const char* zone = std::getenv("TZ");
    return zone == nullptr ? !FHadZone : FHadZone && FZone == zone;
  }

  // The first second of (pLow, pHigh] with pHigh's offset; one change between them.
  static std::optional<long long> Change(long long pLow, long long pHigh) {
    const auto target = LibraryOffset(pHigh);
    while (target && pHigh - pLow > 1) {
      const long long middle = pLow + (pHigh - pLow) / 2;
      const auto offset = LibraryOffset(middle);
      if (!offset) {
        return std::nullopt;
      }
      (*offset == *target ? pHigh : pLow) = middle;
    }
    return target ? std::optional<long long>(pHigh) : std::nullopt;
  }

  bool Probe(long long pUTC);

  bool FKnown = false;
  bool FHadZone = false;
  int FMisses = 0;
  std::string FZone;
  long long FOffset = 0;
  long long FFrom = 0, FTo = -1;            // the run, UTC seconds, both included
  long long FLocalFrom = 0, FLocalTo = -1;  // where AtLocal may answer
};

// Offsets every quarter hour for two days either side give the run around pUTC, with its
// exact ends where it changes; a wall time maps to one instant only well inside the run.
bool TZoneRun::Probe(long long pUTC) {
  const auto offset = LibraryOffset(pUTC);
  if (!offset) {
    return false;
  }
  FOffset = *offset;
  const long long base = FloorDiv(pUTC, kProbeStep) * kProbeStep;
  const long long steps = kProbeReach / kProbeStep;
  long long swing = 0;
  bool lowChange = false, highChange = false;
  long long low = pUTC, high = pUTC;
  for (long long k = 0; k <= steps && !lowChange; ++k) {
    const long long at = base - k * kProbeStep;
    const auto probe = LibraryOffset(at);
    const auto change = probe && *probe != FOffset ? Change(at, low) : std::nullopt;
    if (!probe || (*probe != FOffset && !change)) {
      return false;
    }
    lowChange = *probe != FOffset;
    low = lowChange ? *change : at;
    swing = std::max(swing, std::abs(*probe - FOffset));
  }
  for (long long k = 1; k <= steps + 1 && !highChange; ++k) {
    const long long at = base + k * kProbeStep;
    const auto probe = LibraryOffset(at);
    const auto change = probe && *probe != FOffset ? Change(high, at) : std::nullopt;
    if (!probe || (*probe != FOffset && !change)) {
      return false;
    }
    highChange = *probe != FOffset;
    high = highChange ? *change - 1 : at;
    swing = std::max(swing, std::abs(*probe - FOffset));
  }
  FFrom = low;
  FTo = high;
  // Past a change, a wall time may also belong to the other side: keep off by the swing.
  FLocalFrom = FFrom + (lowChange ? swing : kLargestSwing);
  FLocalTo = FTo - (highChange ? swing : kLargestSwing);
  return true;
}

thread_local TZoneRun tZoneRun;

// Days since 1970-01-01 of a civil date.
long long DaysOf(int pYear, int pMonth, int pDay) {
  const year_month_day ymd{year{pYear}, month{static_cast<unsigned>(pMonth)},
                           day{static_cast<unsigned>(pDay)}};
  return sys_days{ymd}.time_since_epoch().count();
}

// The library's answer for a wall time: the offset of the instant mktime picks for it.
int LibraryLocalOffset(const TDecoded& pDecoded) {
  std::tm local{};
  local.tm_year = pDecoded.Year - 1900;
  local.tm_mon = pDecoded.Month - 1;
  local.tm_mday = pDecoded.Day;
  local.tm_hour = pDecoded.Hour;
  local.tm_min = pDecoded.Minute;
  local.tm_sec = pDecoded.Second;
  local.tm_isdst = -1;  // let the zone rules decide whether daylight saving applies
  std::time_t when = -1;
  std::tm check{};
  {
    const std::lock_guard lock(TimeZoneCallLock());
    when = std::mktime(&local);
    if (when == static_cast<std::time_t>(-1) || localtime_r(&when, &check) == nullptr) {
      return 0;
    }
  }
  if (tZoneRun.WorthLearning()) {
    tZoneRun.Learn(static_cast<long long>(when));
  }
  return static_cast<int>(check.tm_gmtoff / 60);
}

}  // namespace

TDateTime Now() {
  return LocalDateTime(system_clock::now());
}

TDateTime LocalDateTime(system_clock::time_point pWhen) {
  const auto now = pWhen;
  const long long ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const long long utc = FloorDiv(ms, 1000);
  auto offset = tZoneRun.AtUTC(utc);
  if (!offset && tZoneRun.WorthLearning()) {
    tZoneRun.Learn(utc);
    offset = tZoneRun.AtUTC(utc);
  }
  if (!offset) {
    offset = LibraryOffset(utc).value_or(0);
  }
  const long long localMs = ms + *offset * 1000;
  const long long dayNumber = FloorDiv(localMs, kMsPerDay);
  const long long msOfDay = localMs - dayNumber * kMsPerDay;
  return {static_cast<double>(dayNumber + kUnixEpochDay) +
          static_cast<double>(msOfDay) / static_cast<double>(kMsPerDay)};
}

namespace {

int OffsetMinutesOf(const TDecoded& pDecoded) {
  const long long local = DaysOf(pDecoded.Year, pDecoded.Month, pDecoded.Day) * 86'400 +
                          pDecoded.Hour * 3600LL + pDecoded.Minute * 60LL + pDecoded.Second;
  if (const auto offset = tZoneRun.AtLocal(local)) {
    return static_cast<int>(*offset / 60);
  }
  return LibraryLocalOffset(pDecoded);
}

}  // namespace

int LocalUTCOffsetMinutes(TDateTime pDateTime) {
  return OffsetMinutesOf(Decode(pDateTime));
}

char* WriteISO8601(char* pOut, TDateTime pDateTime) {
  const TDecoded d = Decode(pDateTime);
  // Written digit by digit: this runs for every record a batch writes.
  char* at = pOut;
  const auto put = [&at](int pValue, int pWidth) {
    for (int i = pWidth - 1; i >= 0; --i) {
      at[i] = static_cast<char>('0' + pValue % 10);
      pValue /= 10;
    }
    at += pWidth;
  };
  if (d.Year < 0 || d.Year > 9999) {
    char year[16];
    const int length = std::snprintf(year, sizeof year, "%04d", d.Year);
    std::memcpy(at, year, static_cast<std::size_t>(length));
    at += length;
  } else {
    put(d.Year, 4);
  }
  *at++ = '-';
  put(d.Month, 2);
  *at++ = '-';
  put(d.Day, 2);
  *at++ = 'T';
  put(d.Hour, 2);
  *at++ = ':';
  put(d.Minute, 2);
  *at++ = ':';
  put(d.Second, 2);
  *at++ = '.';
  put(d.Millisecond, 3);
  const int offset = OffsetMinutesOf(d);
  if (offset == 0) {
    *at++ = 'Z';
  } else {
    const int magnitude = std::abs(offset);
    *at++ = offset > 0 ? '+' : '-';
    put(magnitude / 60, 2);
    *at++ = ':';
    put(magnitude % 60, 2);
  }
  return at;
}

std::string DateToISO8601(TDateTime pDateTime) {
  char text[kMostDateBytes];
  return {text, WriteISO8601(text, pDateTime)};
}

std::string EpochDate(std::uint64_t pSeconds) {
  const year_month_day day{floor<days>(sys_seconds{seconds{pSeconds}})};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

}  // namespace orbisto
