// UTC offsets of named time zones, from the system's zoneinfo; never through TZ, so any
// thread may ask at any time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orbisto {

// The offset of an IANA zone ("America/Sao_Paulo") at pWhen, daylight saving included, as
// "+hh:mm" or "-hh:mm" ("-03:00", "+05:30", "+00:00"); empty when the zone is unknown.
std::string ZoneOffsetText(std::string_view pZone, std::chrono::system_clock::time_point pWhen);

}  // namespace orbisto
