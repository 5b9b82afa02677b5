/*
 * Turns a zone name and a moment into UTC offset text, and picks a zone name for a country and
 * optional coordinates. Offsets come from the system's zone rules through a per-thread cache that
 * stores each text with the time span it holds for. A guess asks the zone table first and then
 * falls back on the country's entries from zone1970.tab. That file is parsed once per process, and
 * both the country index and the returned names point into the parsed list, so the list must stay
 * unchanged after loading.
 */
#include "lookup/core/offline/zones.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <unordered_map>

#include "lookup/core/offline/zone_table.h"
#include "lookup/platform/zoneinfo.h"

namespace orbisto {

namespace {

// The sign comes from the original value because labs drops it; leftover seconds are cut off. For
// example, -12600 gives 210 minutes and so "-03:30".
std::string OffsetText(long pSeconds) {
  const long minutes = std::labs(pSeconds) / 60;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%c%02ld:%02ld", pSeconds < 0 ? '-' : '+',
                              minutes / 60, minutes % 60);
  return std::string(text, static_cast<std::size_t>(n));
}

// Each thread remembers a zone's offset for as long as the zone keeps it (up to its next
// change), since finding the zone and its rule costs more than the rest of an offline lookup.
struct TKnownOffset {
  // The text holds from Begin up to but not including End, so at End itself the zone is looked up
  // again.
  std::chrono::sys_seconds Begin;
  std::chrono::sys_seconds End;
  std::string Text;
};

// Together with std::equal_to<>, is_transparent lets find take a string_view without building a
// std::string for each lookup.
struct TTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view pText) const noexcept {
    return std::hash<std::string_view>{}(pText);
  }
};

// "+4230" / "-02338" (degrees and minutes, maybe seconds) as degrees.
bool ParseISO6709(std::string_view pText, int pDegreeDigits, double& pValue) {
  // The shortest valid text is a sign, the degree digits and two minute digits: 5 characters for a
  // latitude, 6 for a longitude.
  if (pText.size() < static_cast<std::size_t>(pDegreeDigits) + 3 ||
      (pText[0] != '+' && pText[0] != '-')) {
    return false;
  }
  const auto digits = [&](std::size_t pAt, std::size_t pCount, int& pOut) {
    const char* begin = pText.data() + pAt;
    const auto [end, error] = std::from_chars(begin, begin + pCount, pOut);
    // Requiring the parse to end exactly at the field's width rejects a field with a non-digit
    // partway through.
    return error == std::errc() && end == begin + pCount;
  };
  int degrees = 0;
  int minutes = 0;
  int seconds = 0;
  const auto width = static_cast<std::size_t>(pDegreeDigits);
  if (!digits(1, width, degrees) || !digits(1 + width, 2, minutes)) {
    return false;
  }
  if (pText.size() == 1 + width + 4 && !digits(3 + width, 2, seconds)) {
    return false;
  }
  // The sign is applied last, to the whole sum, so minutes count away from zero and "-0023" stays
  // negative. "-02338" gives -(23 + 38/60), about -23.63.
  pValue = (degrees + minutes / 60.0 + seconds / 3600.0) * (pText[0] == '-' ? -1 : 1);
  return true;
}

// Comment lines, lines with fewer than three fields and lines with unreadable coordinates are
// skipped; a file that cannot be opened yields an empty list.
std::vector<TPrincipalLocation> ReadZone1970(const char* pPath) {
  std::vector<TPrincipalLocation> locations;
  std::ifstream in(pPath);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos;) {
      fields.push_back(rest.substr(0, tab));
      rest.remove_prefix(tab + 1);
    }
    // What follows the last tab is a field too; on a line without a trailing comment it is the
    // zone name.
    fields.push_back(rest);
    if (fields.size() < 3) {
      continue;
    }
    TPrincipalLocation location;
    for (std::string_view codes = fields[0]; !codes.empty();) {
      const std::size_t comma = codes.find(',');
      location.Countries.emplace_back(codes.substr(0, comma));
      codes = comma == std::string_view::npos ? std::string_view() : codes.substr(comma + 1);
    }
    const std::string_view coordinates = fields[1];
    // The search starts at 1 to pass the latitude's own sign: "+4230+00131" splits at 5 into
    // "+4230" and "+00131".
    const std::size_t split = coordinates.find_first_of("+-", 1);
    if (split == std::string_view::npos ||
        !ParseISO6709(coordinates.substr(0, split), 2, location.Latitude) ||
        !ParseISO6709(coordinates.substr(split), 3, location.Longitude)) {
      continue;
    }
    location.Zone = std::string(fields[2]);
    locations.push_back(std::move(location));
  }
  return locations;
}

// Haversine great-circle distance. Rounding can push h slightly above 1, where asin would return
// NaN, hence the min.
double DistanceKm(double pLat1, double pLon1, double pLat2, double pLon2) {
  constexpr double kRadians = 3.14159265358979323846 / 180.0;
  const double a = std::sin((pLat2 - pLat1) * kRadians / 2);
  const double b = std::sin((pLon2 - pLon1) * kRadians / 2);
  const double h = a * a + std::cos(pLat1 * kRadians) * std::cos(pLat2 * kRadians) * b * b;
  return 2 * 6371.0 * std::asin(std::sqrt(std::min(1.0, h)));
}

}  // namespace

std::string ZoneOffsetText(std::string_view pZone, std::chrono::system_clock::time_point pWhen) {
  if (pZone.empty()) {
    return {};
  }
  thread_local std::unordered_map<std::string, TKnownOffset, TTextHash, std::equal_to<>> known;
  const auto when = std::chrono::floor<std::chrono::seconds>(pWhen);
  const auto found = known.find(pZone);
  if (found != known.end() && found->second.Begin <= when && when < found->second.End) {
    return found->second.Text;
  }
  TKnownOffset offset;
  try {
    const TZoneSpan span =
        SystemZone(pZone).SpanAt(std::chrono::floor<std::chrono::seconds>(pWhen));
    offset = {span.Begin, span.End, OffsetText(span.OffsetSeconds)};
  } catch (const std::exception&) {
    // Failures are not cached, so an unknown name is tried again on each call.
    return {};  // not a zone the system knows, or no zoneinfo at all
  }
  if (known.size() >= 1024) {
    known.clear();  // names never seen in real data must not pile up
  }
  std::string text = offset.Text;
  // Replaces an expired span of the same zone. The text was copied out first because offset is
  // moved from here.
  known.insert_or_assign(std::string(pZone), std::move(offset));
  return text;
}

const std::vector<TPrincipalLocation>& PrincipalLocations() {
  static const std::vector<TPrincipalLocation> locations =
      ReadZone1970("/usr/share/zoneinfo/zone1970.tab");
  return locations;
}

namespace {

// The principal locations of each country code, in the file's order.
const std::vector<const TPrincipalLocation*>* ZonesOfCountry(std::string_view pCountryCode) {
  using TIndex = std::unordered_map<std::string, std::vector<const TPrincipalLocation*>, TTextHash,
                                    std::equal_to<>>;
  // Built on first use; a location shared by several countries is listed under each of them.
  static const TIndex index = [] {
    TIndex built;
    for (const TPrincipalLocation& location : PrincipalLocations()) {
      for (const std::string& country : location.Countries) {
        built[country].push_back(&location);
      }
    }
    return built;
  }();
  const auto found = index.find(pCountryCode);
  return found == index.end() ? nullptr : &found->second;
}

}  // namespace

std::string_view GuessZone(const TZoneTable* pTable, std::string_view pCountryCode,
                           bool pHasCoordinates, double pLatitude, double pLongitude) {
  if (pCountryCode.empty()) {
    return {};
  }
  if (pTable != nullptr && pHasCoordinates) {
    const std::string_view zone = pTable->Find(pCountryCode, pLatitude, pLongitude);
    // An empty answer from the table is not final: the search goes on with the principal
    // locations.
    if (!zone.empty()) {
      return zone;
    }
  }
  const std::vector<const TPrincipalLocation*>* candidates = ZonesOfCountry(pCountryCode);
  if (candidates == nullptr) {
    // zone1970.tab lists ISO's countries only; Kosovo keeps Belgrade's time.
    return pCountryCode == "XK" ? std::string_view("Europe/Belgrade") : std::string_view();
  }
  const TPrincipalLocation* best = candidates->front();
  const std::size_t zones = candidates->size();
  if (pHasCoordinates && zones > 1) {
    // Larger than any distance on Earth (about 20015 km at most), so the first candidate always
    // replaces it; on a tie the earlier one stays.
    double bestDistance = 1e9;
    for (const TPrincipalLocation* location : *candidates) {
      const double distance =
          DistanceKm(pLatitude, pLongitude, location->Latitude, location->Longitude);
      if (distance < bestDistance) {
        best = location;
        bestDistance = distance;
      }
    }
  }
  // Several zones and no coordinates leave nothing to choose by, so no zone is returned rather
  // than the first listed.
  if (!pHasCoordinates && zones > 1) {
    return {};
  }
  return best->Zone;
}

}  // namespace orbisto
