/*
 * Loads one time zone from its TZif file and answers which UTC offset holds at an instant.
 * SystemZone checks the name, reads the file whole and keeps the parsed zone in a process-wide map
 * under a mutex. The constructor decodes the bytes into change times, a type index for each, a
 * table of offsets and the closing rule from the footer. SpanAt searches the change times and
 * turns to SpanOfRule for instants past the last one. The Take helpers consume text from the front
 * of a shared view, so they must be called in the order of the rule's grammar.
 */
#include "lookup/platform/zoneinfo.h"
#include "lookup/platform/fork_safe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace orbisto {

namespace {

using namespace std::chrono;

constexpr std::size_t kHeaderSize = 44;
// Far more than any zone's file; a larger one is not a zone.
constexpr off_t kLargestFile = 1 << 20;

[[noreturn]] void Malformed(const char* pWhat) {
  throw std::runtime_error(std::string("not a zoneinfo file: ") + pWhat);
}

std::uint32_t BigEndian32(const unsigned char* pAt) {
  return (std::uint32_t{pAt[0]} << 24) | (std::uint32_t{pAt[1]} << 16) |
         (std::uint32_t{pAt[2]} << 8) | std::uint32_t{pAt[3]};
}

std::int64_t BigEndian64(const unsigned char* pAt) {
  const std::uint64_t value =
      (std::uint64_t{BigEndian32(pAt)} << 32) | std::uint64_t{BigEndian32(pAt + 4)};
  return static_cast<std::int64_t>(value);
}

struct THeader {
  char Version = 0;
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  std::uint32_t UT = 0, Standard = 0, Leaps = 0, Times = 0, Types = 0, Chars = 0;

  // The data block's size with pTimeSize-byte times.
  std::size_t DataSize(std::size_t pTimeSize) const {
    // A change takes a time and a one-byte type index, a type six bytes, a leap second a time and
    // a four-byte correction. With 2 changes, 1 type, 4 chars and nothing else, 8-byte times give
    // 2 * 9 + 6 + 4 = 28.
    return Times * (pTimeSize + 1) + Types * 6 + Chars + Leaps * (pTimeSize + 4) + Standard + UT;
  }
};

THeader ReadHeader(std::string_view pBytes, std::size_t pAt) {
  // The size test comes first because substr throws its own exception for a position past the end.
  if (pBytes.size() < pAt + kHeaderSize || pBytes.substr(pAt, 4) != "TZif") {
    Malformed("no TZif header");
  }
  const auto* at = reinterpret_cast<const unsigned char*>(pBytes.data() + pAt);
  THeader header;
  header.Version = static_cast<char>(at[4]);
  // The counts start at byte 20, after the magic, the version byte and fifteen reserved bytes.
  header.UT = BigEndian32(at + 20);
  header.Standard = BigEndian32(at + 24);
  header.Leaps = BigEndian32(at + 28);
  header.Times = BigEndian32(at + 32);
  header.Types = BigEndian32(at + 36);
  header.Chars = BigEndian32(at + 40);
  // Each count fits its file, so the sizes below cannot overflow.
  if (header.Types == 0 || header.UT > pBytes.size() || header.Standard > pBytes.size() ||
      header.Leaps > pBytes.size() || header.Times > pBytes.size() ||
      header.Types > pBytes.size() || header.Chars > pBytes.size()) {
    Malformed("counts out of range");
  }
  return header;
}

// "[+-]h[h[h]][:mm[:ss]]" from pText's front, as seconds.
bool TakeTime(std::string_view& pText, std::int32_t& pSeconds) {
  int sign = 1;
  if (!pText.empty() && (pText.front() == '+' || pText.front() == '-')) {
    sign = pText.front() == '-' ? -1 : 1;
    pText.remove_prefix(1);
  }
  // Stops after pMost digits and leaves the rest in pText for the next step to accept or refuse.
  const auto number = [&pText](int pMost, int& pValue) {
    int digits = 0;
    pValue = 0;
    while (!pText.empty() && pText.front() >= '0' && pText.front() <= '9' && digits < pMost) {
      pValue = pValue * 10 + (pText.front() - '0');
      pText.remove_prefix(1);
      ++digits;
    }
    return digits > 0;
  };
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  // Hours run to 167, not 24, so a change may fall days away from the date its rule names.
  if (!number(3, hours) || hours > 167) {
    return false;
  }
  if (!pText.empty() && pText.front() == ':') {
    pText.remove_prefix(1);
    if (!number(2, minutes) || minutes > 59) {
      return false;
    }
    if (!pText.empty() && pText.front() == ':') {
      pText.remove_prefix(1);
      if (!number(2, seconds) || seconds > 59) {
        return false;
      }
    }
  }
  // The sign covers the minutes and seconds too: "-3:30" gives -(10800 + 1800) = -12600.
  pSeconds = sign * (hours * 3600 + minutes * 60 + seconds);
  return true;
}

// A zone abbreviation: letters, or anything but '>' between '<' and '>'.
bool TakeName(std::string_view& pText) {
  if (!pText.empty() && pText.front() == '<') {
    // Brackets allow names with digits and signs: in "<-03>3" the offset is the 3 after the
    // bracket. A close at 1 is the empty name "<>". The name itself is dropped, as only offsets
    // are kept.
    const std::size_t close = pText.find('>');
    if (close == std::string_view::npos || close == 1) {
      return false;
    }
    pText.remove_prefix(close + 1);
    return true;
  }
  std::size_t length = 0;
  while (length < pText.size() && ((pText[length] >= 'A' && pText[length] <= 'Z') ||
                                   (pText[length] >= 'a' && pText[length] <= 'z'))) {
    ++length;
  }
  pText.remove_prefix(length);
  return length > 0;
}

// The digits are consumed even when the value is out of range, so a caller has to give up on
// false. Three digits are enough for 365 and keep pValue far from overflow.
bool TakeNumber(std::string_view& pText, int pLowest, int pHighest, int& pValue) {
  std::size_t length = 0;
  pValue = 0;
  while (length < pText.size() && length < 3 && pText[length] >= '0' && pText[length] <= '9') {
    pValue = pValue * 10 + (pText[length] - '0');
    ++length;
  }
  pText.remove_prefix(length);
  return length > 0 && pValue >= pLowest && pValue <= pHighest;
}

// "M3.2.0/2" gives month 3, week 2, day 0 and 7200 seconds. On false pDate may be partly filled.
bool TakeDate(std::string_view& pText, TZoneInfo::TRule::TDate& pDate) {
  using TForm = TZoneInfo::TRule::TDate::TForm;
  if (pText.empty()) {
    return false;
  }
  if (pText.front() == 'M') {
    pText.remove_prefix(1);
    pDate.Form = TForm::MonthWeekDay;
    if (!TakeNumber(pText, 1, 12, pDate.Month) || pText.empty() || pText.front() != '.') {
      return false;
    }
    pText.remove_prefix(1);
    if (!TakeNumber(pText, 1, 5, pDate.Week) || pText.empty() || pText.front() != '.') {
      return false;
    }
    pText.remove_prefix(1);
    if (!TakeNumber(pText, 0, 6, pDate.Day)) {
      return false;
    }
  } else if (pText.front() == 'J') {
    pText.remove_prefix(1);
    pDate.Form = TForm::Julian;
    if (!TakeNumber(pText, 1, 365, pDate.Day)) {
      return false;
    }
  } else {
    pDate.Form = TForm::ZeroBased;
    if (!TakeNumber(pText, 0, 365, pDate.Day)) {
      return false;
    }
  }
  // Without a "/time" the change comes at 02:00. The time may also be negative: "/-1" gives -3600,
  // which is 23:00 on the day before.
  pDate.Time = 7200;
  if (!pText.empty() && pText.front() == '/') {
    pText.remove_prefix(1);
    return TakeTime(pText, pDate.Time);
  }
  return true;
}

sys_days DayOf(const TZoneInfo::TRule::TDate& pDate, int pYear) {
  using TForm = TZoneInfo::TRule::TDate::TForm;
  const year y{pYear};
  switch (pDate.Form) {
    case TForm::Julian:
      // Day 60 is 1 March whether or not the year has a 29 February.
      return sys_days(y / January / 1) + days(pDate.Day - 1 + (y.is_leap() && pDate.Day >= 60));
    case TForm::ZeroBased:
      // This form counts 29 February: 59 is that day in a leap year and 1 March in others.
      return sys_days(y / January / 1) + days(pDate.Day);
    case TForm::MonthWeekDay:
      break;
  }
  const month m{static_cast<unsigned>(pDate.Month)};
  const weekday w{static_cast<unsigned>(pDate.Day)};
  // Week 5 means the last such weekday, since a month may have only four of them.
  if (pDate.Week == 5) {
    return sys_days(year_month_weekday_last(y, m, weekday_last(w)));
  }
  // Weeks 1 to 4 exist in every month: M3.2.0 in 2024 is Sunday, 10 March.
  return sys_days(year_month_weekday(y, m, w[static_cast<unsigned>(pDate.Week)]));
}

// Relative, each part of letters, digits, '_', '-' and '+': never a path that leaves the
// zoneinfo tree, nor one of its files that are not zones ("zone1970.tab").
bool ZoneName(std::string_view pName) {
  if (pName.empty() || pName.size() > 255) {
    return false;
  }
  // True while the current part has no character yet, which refuses "/UTC", "A//B" and "A/" alike.
  bool partStart = true;
  for (const char c : pName) {
    if (c == '/') {
      if (partStart) {
        return false;
      }
      partStart = true;
      continue;
    }
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+';
    if (!allowed) {
      return false;
    }
    partStart = false;
  }
  return !partStart;
}

std::string ReadZoneFile(const std::string& pPath) {
  const int fd = ::open(pPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("cannot read " + pPath + ": " + std::strerror(errno));
  }
  // Closes the descriptor on every way out, the throws below included.
  struct TClose {
    int Fd;
    ~TClose() { ::close(Fd); }
  } closer{fd};
  struct stat info {};
  // A directory such as "America" passes ZoneName and opens for reading; S_ISREG refuses it here.
  // Asking the descriptor, not the path, ties the size to the file that is read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kLargestFile) {
    throw std::runtime_error(pPath + " is not a zone file");
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero here means the file ended before the size fstat gave; raising avoids returning a tail
    // of zero bytes.
    if (got <= 0) {
      throw std::runtime_error("cannot read " + pPath);
    }
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace

// Any failed check throws, so a finished object has one type index per change, each index valid in
// FOffsets, and at least one offset. SpanAt relies on this and checks none of it again.
TZoneInfo::TZoneInfo(std::string_view pBytes) {
  THeader header = ReadHeader(pBytes, 0);
  std::size_t at = kHeaderSize;
  std::size_t timeSize = 4;
  if (header.Version >= '2') {
    // The second header and its 64-bit data supersede the first.
    at += header.DataSize(4);
    // The second block has counts of its own; those of the first serve only to skip its data.
    header = ReadHeader(pBytes, at);
    at += kHeaderSize;
    timeSize = 8;
  }
  // ReadHeader has shown that the header fits, so at is not past the end and the subtraction
  // cannot wrap.
  if (pBytes.size() - at < header.DataSize(timeSize)) {
    Malformed("truncated");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(pBytes.data() + at);
  FTimes.reserve(header.Times);
  for (std::uint32_t i = 0; i < header.Times; ++i) {
    const unsigned char* time = data + i * timeSize;
    // The cast keeps the sign of 4-byte times: 0xFFFFFFFF is -1, a second before 1970, not
    // 4294967295.
    FTimes.push_back(timeSize == 8 ? BigEndian64(time)
                                   : static_cast<std::int32_t>(BigEndian32(time)));
    // SpanAt's binary search needs ascending times.
    if (i > 0 && FTimes[i] <= FTimes[i - 1]) {
      Malformed("changes out of order");
    }
  }
  data += header.Times * timeSize;
  FTypes.assign(data, data + header.Times);
  if (std::any_of(FTypes.begin(), FTypes.end(),
                  [&header](std::uint8_t pType) { return pType >= header.Types; })) {
    Malformed("a change to no type");
  }
  data += header.Times;
  for (std::uint32_t i = 0; i < header.Types; ++i) {
    // Only the first four of a type's six bytes are used; the daylight flag and abbreviation index
    // are passed over.
    FOffsets.push_back(static_cast<std::int32_t>(BigEndian32(data + 6 * i)));
  }
  if (timeSize == 8) {
    std::string_view footer = pBytes.substr(at + header.DataSize(8));
    if (footer.size() < 2 || footer.front() != '\n') {
      Malformed("no closing rule");
    }
    footer.remove_prefix(1);
    const std::size_t end = footer.find('\n');
    if (end == std::string_view::npos) {
      Malformed("no closing rule");
    }
    // An empty footer is valid and means no rule: the last change's offset then holds without end.
    if (end > 0) {
      FRule = ParseRule(footer.substr(0, end));
      FHasRule = true;
    }
  }
}

TZoneInfo::TRule TZoneInfo::ParseRule(std::string_view pText) {
  const std::string_view whole = pText;
  // Keeps the whole text for the message, as pText shrinks with each step.
  const auto bad = [whole]() -> TRule {
    throw std::runtime_error("not a time zone rule: \"" + std::string(whole) + "\"");
  };
  TRule rule;
  std::int32_t west = 0;
  if (!TakeName(pText) || !TakeTime(pText, west)) {
    return bad();
  }
  // The text counts west of UTC as positive and TRule counts east: "PST8" gives west = 28800 and
  // Standard = -28800.
  rule.Standard = -west;
  if (pText.empty()) {
    rule.Daylight = rule.Standard;
    return rule;
  }
  if (!TakeName(pText)) {
    return bad();
  }
  rule.HasDaylight = true;
  // Daylight time is an hour ahead unless the text gives its own offset: "PST8PDT" gives -28800 +
  // 3600 = -25200.
  rule.Daylight = rule.Standard + 3600;
  if (!pText.empty() && pText.front() != ',') {
    if (!TakeTime(pText, west)) {
      return bad();
    }
    rule.Daylight = -west;
  }
  if (pText.empty()) {
    // No dates: the rule POSIX leaves to each system; the usual one is the United States'.
    rule.Start = {TRule::TDate::TForm::MonthWeekDay, 0, 3, 2, 7200};
    rule.End = {TRule::TDate::TForm::MonthWeekDay, 0, 11, 1, 7200};
    return rule;
  }
  pText.remove_prefix(1);  // ','
  if (!TakeDate(pText, rule.Start) || pText.empty() || pText.front() != ',') {
    return bad();
  }
  pText.remove_prefix(1);
  if (!TakeDate(pText, rule.End) || !pText.empty()) {
    return bad();
  }
  return rule;
}

TZoneSpan TZoneInfo::SpanOfRule(const TRule& pRule, sys_seconds pWhen) {
  if (!pRule.HasDaylight) {
    return {sys_seconds::min(), sys_seconds::max(), pRule.Standard};
  }
  // The changes of the years around pWhen: daylight time starts at a standard-time hour and
  // ends at a daylight-time one.
  struct TChange {
    sys_seconds When;
    bool Daylight;
  };
  std::array<TChange, 6> changes{};
  // Three years are needed because in January the change in force dates from last year, and in
  // December the next one falls in the coming year.
  const int thisYear = static_cast<int>(year_month_day(floor<days>(pWhen)).year());
  std::size_t count = 0;
  for (int y = thisYear - 1; y <= thisYear + 1; ++y) {
    // Subtracting the offset in force before the change turns local time into UTC. For
    // "PST8PDT,M3.2.0,M11.1.0" the start is at 7200 + 28800 = 36000, 10:00 UTC, and the end at
    // 7200 + 25200 = 32400, 09:00 UTC.
    changes[count++] = {DayOf(pRule.Start, y) + seconds(pRule.Start.Time - pRule.Standard), true};
    changes[count++] = {DayOf(pRule.End, y) + seconds(pRule.End.Time - pRule.Daylight), false};
  }
  // At the same instant an end comes before a start: all-year daylight time stays daylight.
  std::sort(changes.begin(), changes.end(), [](const TChange& pA, const TChange& pB) {
    return pA.When != pB.When ? pA.When < pB.When : pA.Daylight < pB.Daylight;
  });
  const auto next = std::upper_bound(
      changes.begin(), changes.end(), pWhen,
      [](sys_seconds pTime, const TChange& pChange) { return pTime < pChange.When; });
  if (next == changes.begin()) {
    // With no earlier change at hand, the offset is the opposite of the one next brings in.
    return {sys_seconds::min(), next->When, next->Daylight ? pRule.Standard : pRule.Daylight};
  }
  // The last change at or before pWhen; when an end and a start coincide, this is the start.
  const TChange& current = *(next - 1);
  return {current.When, next == changes.end() ? sys_seconds::max() : next->When,
          current.Daylight ? pRule.Daylight : pRule.Standard};
}

TZoneSpan TZoneInfo::SpanAt(sys_seconds pWhen) const {
  const std::int64_t when = pWhen.time_since_epoch().count();
  // Finds the first change after when, so a change at exactly that second already counts as in
  // force.
  const auto next = std::upper_bound(FTimes.begin(), FTimes.end(), when);
  if (next == FTimes.begin()) {
    // Before the first change (or with none): the first type, or the rule for a zone whose
    // file has no changes at all.
    if (FTimes.empty() && FHasRule) {
      return SpanOfRule(FRule, pWhen);
    }
    return {sys_seconds::min(), FTimes.empty() ? sys_seconds::max() : sys_seconds(seconds(*next)),
            FOffsets.front()};
  }
  const std::size_t index = static_cast<std::size_t>(next - FTimes.begin()) - 1;
  const sys_seconds begin{seconds(FTimes[index])};
  if (next != FTimes.end()) {
    return {begin, sys_seconds(seconds(*next)), FOffsets[FTypes[index]]};
  }
  if (!FHasRule) {
    return {begin, sys_seconds::max(), FOffsets[FTypes[index]]};
  }
  TZoneSpan span = SpanOfRule(FRule, pWhen);
  // The rule knows nothing of the file's changes, and its span may begin before the last of them.
  // Without this the span would cover instants that the table answers.
  span.Begin = std::max(span.Begin, begin);
  return span;
}

const TZoneInfo& SystemZone(std::string_view pName) {
  static TForkSafeMutex mutex;
  // Only zones that exist are kept, so the map is bounded by the zoneinfo tree.
  static std::map<std::string, std::unique_ptr<const TZoneInfo>, std::less<>> zones;
  // Held through the read and parse as well, so threads asking for the same new zone load it once.
  std::lock_guard lock(mutex);
  if (const auto found = zones.find(pName); found != zones.end()) {
    return *found->second;
  }
  // Must come before the name is joined to the path, as it keeps ".." out.
  if (!ZoneName(pName)) {
    throw std::runtime_error("not a time zone name");
  }
  // A throw here leaves the map as it was, so a failed name is tried again at the next call.
  auto zone =
      std::make_unique<const TZoneInfo>(ReadZoneFile("/usr/share/zoneinfo/" + std::string(pName)));
  // The map owns the zone through a pointer and this function erases nothing, so references
  // returned earlier stay valid as it grows.
  return *zones.emplace(std::string(pName), std::move(zone)).first->second;
}

}  // namespace orbisto
