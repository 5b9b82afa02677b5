// A small offline database for the command's tests: four places and one ASN, written into
// the environment's home and named by ORBISTO_MMDB_FILE and ORBISTO_MMDB_ASN_FILE.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/cli/run_command.h"
#include "tests/support/mmdb_writer.h"

namespace orbisto::test {

inline std::string FixturePlace(const char* pCountry, const char* pState, const char* pCity,
                                float pLatitude, float pLongitude) {
  return MMDBMap({{"city", MMDBText(pCity)},
                  {"country_code", MMDBText(pCountry)},
                  {"latitude", MMDBFloat(pLatitude)},
                  {"longitude", MMDBFloat(pLongitude)},
                  {"state1", MMDBText(pState)}});
}

// 8.8.8.0/24 Mountain View (AS15169 Google LLC), 1.1.1.0/24 Sydney, 81.0.0.0/8 Lisbon,
// 2a00:1450::/32 Frankfurt; every other public address is not in it.
inline void UseOfflineFixture(CommandEnvironment& pEnv) {
  TMMDBWriter city(6, "DBIP-City-Lite");
  city.Insert("8.8.8.0/24", FixturePlace("US", "California", "Mountain View", 37.4f, -122.1f));
  city.Insert("1.1.1.0/24", FixturePlace("AU", "New South Wales", "Sydney", -33.9f, 151.2f));
  city.Insert("81.0.0.0/8", FixturePlace("PT", "Lisbon", "Lisbon", 38.7f, -9.1f));
  city.Insert("2a00:1450::/32", FixturePlace("DE", "Hesse", "Frankfurt", 50.1f, 8.7f));
  TMMDBWriter asn(6, "GeoLite2-ASN");
  asn.Insert("8.8.8.0/24", MMDBMap({{"autonomous_system_number", MMDBUInt32(15169)},
                                    {"autonomous_system_organization", MMDBText("Google LLC")}}));
  ReplaceFile(pEnv.Home() + "/city.mmdb", city.Build());
  ReplaceFile(pEnv.Home() + "/asn.mmdb", asn.Build());
  pEnv.Set("ORBISTO_MMDB_FILE", pEnv.Home() + "/city.mmdb");
  pEnv.Set("ORBISTO_MMDB_ASN_FILE", pEnv.Home() + "/asn.mmdb");
}

// Leaflet and the shapes as scripts/install-data installs them for this user, or empty.
inline std::string InstalledMapDirectory() {
  const char* home = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const std::string directory =
      (dataHome != nullptr && *dataHome != '\0' ? std::string(dataHome)
                                                : std::string(home ? home : "") + "/.local/share") +
      "/orbisto/map";
  return std::ifstream(directory + "/leaflet.js").good() ? directory : std::string();
}

}  // namespace orbisto::test
