/*
 * Looks a zone up in the time zone database and writes its offset at the given moment as signed
 * hours and minutes.
 */
#include "lookup/platform/zones.h"

#include <date/tz.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace orbisto {

std::string ZoneOffsetText(std::string_view pZone, std::chrono::system_clock::time_point pWhen) {
  if (pZone.empty()) {
    return {};
  }
  long seconds = 0;
  try {
    const date::time_zone* zone = date::locate_zone(pZone);
    seconds = static_cast<long>(zone->get_info(pWhen).offset.count());
  } catch (const std::exception&) {
    return {};  // not a zone the system knows, or no zoneinfo at all
  }
  // The sign is written apart, so both parts must be positive: -12600 seconds become 210 minutes
  // and "-03:30".
  const long minutes = std::labs(seconds) / 60;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%c%02ld:%02ld", seconds < 0 ? '-' : '+',
                              minutes / 60, minutes % 60);
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace orbisto
