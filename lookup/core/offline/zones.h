// Time zones of offline records: the UTC offset of a named zone, from the system's zoneinfo
// and never through TZ, so any thread may ask at any time; and a zone for a record whose
// database names none, from its country and coordinates.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto {

class TZoneTable;

// The offset of an IANA zone ("America/Sao_Paulo") at pWhen, daylight saving included, as
// "+hh:mm" or "-hh:mm" ("-03:00", "+05:30", "+00:00"); empty when the zone is unknown.
std::string ZoneOffsetText(std::string_view pZone, std::chrono::system_clock::time_point pWhen);

// One line of the system's zone1970.tab: a zone with its principal location.
struct TPrincipalLocation {
  std::vector<std::string> Countries;  // the first is the one the location lies in
  double Latitude = 0;
  double Longitude = 0;
  std::string Zone;
};

// zone1970.tab's lines, read once; empty when the system has no such file.
const std::vector<TPrincipalLocation>& PrincipalLocations();

// The zone of a place of pCountryCode: the zone table's when pTable is given and knows it;
// else the zone of the country's nearest principal location in zone1970.tab; without
// coordinates, the country's zone only when it has one. Empty when nothing tells.
std::string_view GuessZone(const TZoneTable* pTable, std::string_view pCountryCode,
                           bool pHasCoordinates, double pLatitude, double pLongitude);

}  // namespace orbisto
