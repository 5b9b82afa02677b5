// One time zone of the system's zoneinfo, read from its own file (the TZif form of RFC 8536):
// its changes of offset, and the closing rule for the times after the last of them. A zone is
// read by itself, never through TZ and never by listing the whole zoneinfo tree, so any thread
// may ask at any time and a short run pays for its one file only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto {

// The offset from UTC in force at an instant, with the span it holds for.
struct TZoneSpan {
  std::chrono::sys_seconds Begin;  // the change that set it (the earliest time before any)
  std::chrono::sys_seconds End;    // the next change (the latest time when none comes)
  std::int32_t OffsetSeconds = 0;  // east of UTC positive
};

class TZoneInfo {
 public:
  // The zone's data from a TZif file's bytes; raises std::runtime_error for anything else.
  explicit TZoneInfo(std::string_view pBytes);

  TZoneSpan SpanAt(std::chrono::sys_seconds pWhen) const;

  // The closing rule, a POSIX TZ text such as "PST8PDT,M3.2.0,M11.1.0".
  struct TRule {
    struct TDate {
      enum class TForm { Julian, ZeroBased, MonthWeekDay } Form = TForm::MonthWeekDay;
      int Day = 0;  // Jn: 1-365 (no 29 February); n: 0-365; Mm.w.d: the weekday, 0 Sunday
      int Month = 0;
      int Week = 0;              // 1-5, 5 the last
      std::int32_t Time = 7200;  // seconds after local midnight
    };
    std::int32_t Standard = 0;  // offsets east of UTC
    std::int32_t Daylight = 0;
    bool HasDaylight = false;
    TDate Start;
    TDate End;
  };
  // Raises std::runtime_error for a text that is not one.
  static TRule ParseRule(std::string_view pText);
  static TZoneSpan SpanOfRule(const TRule& pRule, std::chrono::sys_seconds pWhen);

 private:
  std::vector<std::int64_t> FTimes;    // the changes, ascending
  std::vector<std::uint8_t> FTypes;    // the type each change brings in
  std::vector<std::int32_t> FOffsets;  // each type's offset
  bool FHasRule = false;
  TRule FRule;
};

// The zone of that name ("America/Sao_Paulo") from /usr/share/zoneinfo, read once per process;
// raises std::runtime_error when the system has no such zone. Thread-safe.
const TZoneInfo& SystemZone(std::string_view pName);

}  // namespace orbisto
