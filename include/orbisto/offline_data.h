// The upkeep of the offline data: building databases from CSV ranges and fetching a newer
// city database. Public because front ends build and update them, and writing a database is
// the library's job, not a front end's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <orbisto/export.h>

namespace orbisto {

// One build of offline data from its sources ("orbisto db build").
struct TOrbistoDataBuild {
  enum class TKind { ASN, City, Zones } Kind = TKind::ASN;
  std::vector<std::string> Inputs;  // CSV files; for the zone table, city databases
  std::string Output;
  std::string Date;           // yyyy-mm-dd the data is from; empty: today
  std::string NodeModules;    // the zone table: the node_modules folder holding geo-tz
  std::string SourceVersion;  // the zone table: geo-tz's version
  // A city database: the terms of the CSV's data, kept in the file for "db info" and the
  // front ends' credits; empty: unknown (no source is credited on a guess).
  std::string Licence;
  std::string Attribution;
  // Ranges that meet one given before them: refused (an error naming the line), or with this
  // set the later line wins where they meet.
  bool AllowOverlap = false;
};

// Writes the file atomically; returns a line saying what was written. Raises
// std::runtime_error saying why not (with file and line for a bad CSV line).
ORBISTO_API std::string OrbistoBuildOfflineData(const TOrbistoDataBuild& pBuild);

// Fetching a newer city database and putting it in place of the one in use.
struct TOrbistoUpdateOptions {
  // {year} and {month} are filled in; empty: ORBISTO_MMDB_UPDATE_URL, else DB-IP's monthly
  // "IP to City Lite" download.
  std::string URLTemplate;
  bool Force = false;                   // take an older build too
  std::uint64_t MaxBytes = 2ull << 30;  // of the unpacked file
  std::int32_t StallSeconds = 60;       // slower than 1 KiB/s for this long fails
  // The whole download's time limit; 0: 3 minutes for each 100 MB announced, at least 5.
  std::int32_t MaxSeconds = 0;
  std::chrono::system_clock::time_point When{};  // the month to ask for first; {}: now
  // Called as the download goes: bytes so far, and the announced total (-1 when unknown).
  std::function<void(std::uint64_t pDone, std::int64_t pTotal)> Progress;
};

struct TOrbistoUpdateResult {
  bool Replaced = false;
  std::string URL;                 // where the file came from
  std::vector<std::string> Paths;  // the files replaced (each keeps the last as .previous)
  std::string Type;
  std::string OldBuildDate;  // empty when there was no usable file
  std::string NewBuildDate;
  std::string Message;  // one line for a person
};

// Downloads beside the file in use, unpacks gzip within MaxBytes, checks that the result is
// a whole city database (every node of its tree and every record read), not older than the
// installed one (unless Force), serving each family the installed data serves and answering
// a sample of its addresses alike, then renames it into place, keeping the old file as
// PATH.previous. Temporary files a killed run left are removed first; URLs in messages have
// their secrets masked. Raises std::runtime_error saying why when
// anything fails; the installed file is then as it was.
ORBISTO_API TOrbistoUpdateResult OrbistoUpdateCityDatabase(const TOrbistoUpdateOptions& pOptions);

// The default of ORBISTO_MMDB_UPDATE_URL.
inline constexpr const char* kOrbistoDefaultUpdateURL =
    "https://download.db-ip.com/free/dbip-city-lite-{year}-{month}.mmdb.gz";

}  // namespace orbisto
