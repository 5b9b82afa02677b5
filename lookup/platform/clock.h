// The local clock, as days since 30 December 1899 with the time of day as fraction.
#pragma once

#include <orbisto/datetime.h>

#include <string>

namespace orbisto {

// The current local date and time, to the millisecond.
TDateTime Now();

// The local offset from UTC at that local date and time, in whole minutes (east positive),
// daylight saving included.
int LocalUTCOffsetMinutes(TDateTime pDateTime);

// yyyy-mm-ddThh:nn:ss.zzz followed by "Z" or +hh:mm / -hh:mm for the local zone.
std::string DateToISO8601(TDateTime pDateTime);

}  // namespace orbisto
