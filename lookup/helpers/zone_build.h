// Making the zone table at install time: the places of the installed city databases, each
// looked up once in the time zone boundaries of the npm package geo-tz (code MIT; data from
// timezone-boundary-builder, ODbL 1.0, from OpenStreetMap) by Node.js.
#pragma once

#include <string>
#include <vector>

namespace orbisto {

// Attribution and licence of the boundary data, as the table records them.
inline constexpr const char* kZoneDataSource = "geo-tz (timezone-boundary-builder, all zones)";
inline constexpr const char* kZoneDataLicence = "ODbL 1.0 (boundary data); MIT (geo-tz code)";
inline constexpr const char* kZoneDataAttribution =
    "Time zone boundaries: timezone-boundary-builder, (c) OpenStreetMap contributors";

struct TZoneBuildSummary {
  std::size_t Places = 0;  // distinct places of the city databases
  std::size_t Zoned = 0;   // of them, those the boundaries put in a zone
};

// Looks every place of pCityFiles up with `node` and the geo-tz package under pNodeModules
// (a node_modules folder), and writes the table to pOutput (atomically). pSourceVersion goes
// into the table's source line. Raises std::runtime_error saying what failed.
TZoneBuildSummary BuildZoneTable(const std::vector<std::string>& pCityFiles,
                                 const std::string& pNodeModules, const std::string& pOutput,
                                 const std::string& pSourceVersion);

}  // namespace orbisto
