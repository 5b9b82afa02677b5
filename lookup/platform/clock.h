// The local clock, as days since 30 December 1899 with the time of day as fraction.
#pragma once

#include <orbisto/datetime.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orbisto {

// 1970-01-01 counted in days from 1899-12-30, where a TDateTime's days start.
inline constexpr int kUnixEpochDay = 25569;

// The current local date and time, to the millisecond.
TDateTime Now();
// The local date and time of a moment, as Now gives it for the present one.
TDateTime LocalDateTime(std::chrono::system_clock::time_point pWhen);

// The local offset from UTC at that local date and time, in whole minutes (east positive),
// daylight saving included.
int LocalUTCOffsetMinutes(TDateTime pDateTime);

// yyyy-mm-ddThh:nn:ss.zzz followed by "Z" or +hh:mm / -hh:mm for the local zone.
std::string DateToISO8601(TDateTime pDateTime);
// That text written at pOut, which has room for kMostDateBytes; returns its end.
inline constexpr std::size_t kMostDateBytes = 40;
char* WriteISO8601(char* pOut, TDateTime pDateTime);

// yyyy-mm-dd of a moment given in seconds since 1970-01-01 UTC, as a UTC date.
std::string EpochDate(std::uint64_t pSeconds);

}  // namespace orbisto
