// Databases built from range lists: the CSV layout of the ip-location-db packages
// ("start,end,..." with inclusive IPv4 or IPv6 ranges) turned into MMDB files that the offline
// service reads, and the distinct locations of a city database (for the zone table). Depends
// only on the standard library, POSIX and libmaxminddb, so the installer can compile it.
#pragma once

#include <maxminddb.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/core/offline/database_files.h"

namespace orbisto {

// A build that cannot go on; the message names the file and line.
class EDatabaseBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a build read and wrote.
struct TBuildSummary {
  std::size_t Ranges = 0;   // CSV lines taken
  std::size_t Records = 0;  // distinct records in the data section
  std::size_t Nodes = 0;
};

// "start,end,number,organisation" lines (IPv4 and IPv6, any mix, in one or more files) as
// one IPv6 database of autonomous_system_number / autonomous_system_organization records,
// the layout of GeoLite2 ASN. pBuildEpoch: the data's date, in seconds since 1970. A range
// that meets one before it is an error naming its line, unless pAllowOverlap: the later line
// wins where they meet.
std::string BuildASNDatabase(const std::vector<std::string>& pCSVFiles, std::uint64_t pBuildEpoch,
                             TBuildSummary* pSummary = nullptr, bool pAllowOverlap = false);

// The terms of the data a build is made from, kept in the database's description under
// kLicenceTag and kAttributionTag; empty: unknown.
struct TDataTerms {
  std::string Licence;
  std::string Attribution;
};

// "start,end,country_code,state1,state2,city,postcode,latitude,longitude,timezone" lines as
// one IPv6 database of DB-IP's flat records (empty fields left out, country codes in capitals).
std::string BuildCityDatabase(const std::vector<std::string>& pCSVFiles, std::uint64_t pBuildEpoch,
                              TBuildSummary* pSummary = nullptr, bool pAllowOverlap = false,
                              const TDataTerms& pTerms = {});

// Either of them handed to pSink in pieces as the file is made, never held whole.
enum class TRangeKind { ASN, City };
void WriteRangeDatabase(TRangeKind pKind, const std::vector<std::string>& pCSVFiles,
                        std::uint64_t pBuildEpoch,
                        const std::function<void(std::string_view)>& pSink, TBuildSummary* pSummary,
                        bool pAllowOverlap, const TDataTerms& pTerms = {});

// One place a city database names.
struct TLocation {
  std::string CountryCode;
  double Latitude = 0;
  double Longitude = 0;
};

// Every distinct (country, latitude, longitude) of a city database, flat or nested layout,
// in no particular order; records without coordinates are left out. Raises
// EDatabaseBuildError when the file cannot be read.
std::vector<TLocation> ListLocations(const std::string& pCityFile);

// "2026-06-17" as seconds since 1970 (UTC midnight); raises EDatabaseBuildError otherwise.
std::uint64_t ParseBuildDate(const std::string& pDate);

}  // namespace orbisto
