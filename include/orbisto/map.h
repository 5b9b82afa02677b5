// A world map of located records as one self-contained HTML page: Leaflet and Natural Earth's
// country shapes (installed by scripts/install-data) are written into the page itself, so it
// opens with no network and asks for nothing outside itself. Records at one place are drawn
// as one point with their count; the page clusters nearby points and colours each country
// by its count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <orbisto/export.h>
#include <orbisto/interfaces.h>

namespace orbisto {

class ORBISTO_API TOrbistoMap {
 public:
  // Adds a record at its place; false (and nothing added) when it has no position
  // (IOrbistoResponse::HasPosition). A real 0,0 is a place like any other.
  bool Add(const IOrbistoResponse& pRecord);
  std::uint64_t Located() const noexcept { return FLocated; }
  std::size_t Places() const noexcept { return FPlaces.size(); }

  // The whole page. Raises std::runtime_error naming the missing file when Leaflet or the
  // shapes are not installed.
  std::string Page() const;

 private:
  struct TPlace {
    double Latitude = 0;
    double Longitude = 0;
    std::uint64_t Count = 0;
    std::vector<std::string> Addresses;  // the first few
    std::string City, Region, Country, ISP;
  };
  std::unordered_map<std::string, TPlace> FPlaces;  // by "latitude,longitude"
  std::map<std::string, std::uint64_t> FCountries;  // by ISO 3166-1 numeric code
  std::uint64_t FLocated = 0;
};

// Where the page's parts are read from: ORBISTO_MAP_DIR, or the folder scripts/install-data
// fills, ${XDG_DATA_HOME:-$HOME/.local/share}/orbisto/map.
ORBISTO_API std::string OrbistoMapDirectory();

}  // namespace orbisto
