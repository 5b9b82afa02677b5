// The database object's listing of its files: what each is, its terms, and whether it can
// be used.
#include <orbisto/offline.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "lookup/core/offline/database_files.h"
#include "lookup/core/offline/mmdb.h"
#include "lookup/core/offline/mmdb_file.h"
#include "lookup/core/offline/zone_table.h"
#include "lookup/platform/clock.h"
#include "lookup/platform/text.h"

namespace orbisto {

namespace {

// The terms of the data families Orbisto knows by their database type.
void KnownOrigin(TOrbistoDatabaseFile& pFile) {
  // The exact type is compared before the looser substring tests. A type that matches none leaves
  // licence and attribution as they were.
  if (pFile.Type == kBuiltASNType) {
    pFile.Licence = "CC BY 4.0";
    pFile.Attribution =
        "AS data from Route Views (https://www.routeviews.org), DB-IP (https://db-ip.com) and "
        "NRO (https://www.nro.net)";
  } else if (ContainsText(pFile.Type, "DBIP") || ContainsText(pFile.Type, "DB-IP")) {
    pFile.Licence = "CC BY 4.0";
    pFile.Attribution = "IP Geolocation by DB-IP (https://db-ip.com)";
  } else if (ContainsText(pFile.Type, "GeoLite2")) {
    pFile.Licence = "GeoLite2 End User License Agreement (MaxMind)";
    pFile.Attribution =
        "This product includes GeoLite2 data created by MaxMind, available from "
        "https://www.maxmind.com";
  }
}

// A file that cannot be examined counts as 0 bytes; the reason comes from the attempt to open it.
std::uint64_t FileSize(const std::string& pPath) {
  struct stat info {};
  return ::stat(pPath.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Opens the file and fills one entry of the listing. A standard exception does not escape: it
// becomes Problem, with whatever was already filled in left in place, so one bad file does not
// hide the others. The terms come from three sources in a fixed order: the known type, then the
// file's own description, then the installer's default.
TOrbistoDatabaseFile Describe(std::string pRole, std::string pSetting, std::string pPath,
                              bool pRequired, bool pCount, bool pInstalledCity = false) {
  TOrbistoDatabaseFile file;
  file.Role = std::move(pRole);
  file.Setting = std::move(pSetting);
  file.Path = std::move(pPath);
  file.Required = pRequired;
  file.SizeBytes = FileSize(file.Path);
  try {
    const auto database = AcquireMMDBFile(file.Path);
    file.Usable = true;
    file.Type = database->DatabaseType();
    const MMDB_metadata_s& metadata = database->Handle()->metadata;
    file.BuildDate = EpochDate(metadata.build_epoch);
    KnownOrigin(file);
    for (std::size_t i = 0; i < metadata.description.count; ++i) {
      const MMDB_description_s* text = metadata.description.descriptions[i];
      // An incomplete description is passed over, since building a string from a null pointer is
      // undefined.
      if (text == nullptr || text->language == nullptr || text->description == nullptr) {
        continue;
      }
      const std::string_view tag = text->language;
      // The terms a build was given win over what its type suggests.
      std::string* place = tag == "en"              ? &file.Description
                           : tag == kLicenceTag     ? &file.Licence
                           : tag == kAttributionTag ? &file.Attribution
                                                    : nullptr;
      // Other languages have no place and are ignored: "en" fills Description, "x-licence" fills
      // Licence, "de" fills nothing.
      if (place != nullptr) {
        *place = text->description;
      }
    }
    // Comes after both other sources, so a licence found by either of them is kept.
    if (pInstalledCity && file.Licence.empty()) {
      // What the installer puts there is DB-IP's data, whatever its type says.
      file.Licence = "CC BY 4.0";
      file.Attribution = "IP Geolocation by DB-IP (https://db-ip.com)";
    }
    // Counting walks the whole search tree, so it is done on request alone. A corrupt tree raises
    // here, and the entry then ends up unusable although the file opened.
    if (pCount) {
      file.RecordCount = CountMMDBRecords(*database->Handle());
    }
  } catch (const std::exception& e) {
    // Takes back the true set right after opening, for failures in the steps that followed.
    file.Usable = false;
    file.Problem = e.what();
  }
  return file;
}

TOrbistoDatabaseFile DescribeZoneTable(const std::string& pPath) {
  TOrbistoDatabaseFile file;
  file.Role = "zones";
  file.Path = pPath;
  file.Type = "zone table";
  file.SizeBytes = FileSize(pPath);
  try {
    // Loading the table is the test of whether it can be used. Its place count is known once it
    // has loaded, so it is reported without being asked for.
    const TZoneTable table(pPath);
    file.Usable = true;
    file.BuildDate = table.About().BuildDate;
    file.Description = table.About().Source;
    file.Licence = table.About().Licence;
    file.Attribution = table.About().Attribution;
    file.RecordCount = table.PlaceCount();
  } catch (const EZoneTableError& e) {
    file.Problem = e.what();
  }
  return file;
}

}  // namespace

// Lists the city files first, then the ASN file if one is configured, and the zone table last.
// Setting names the environment variable a path came from, and stays empty for installed defaults
// and for paths given in code.
std::vector<TOrbistoDatabaseFile> DescribeMMDBFiles(const TMMDBSettings& pSettings, bool pCount) {
  std::vector<TOrbistoDatabaseFile> files;
  const std::string citySetting = pSettings.Explicit ? "" : kMMDBFileSetting;
  if (pSettings.Installed) {
    files.push_back(Describe("city (IPv4)", "", pSettings.IPv4File, true, pCount, true));
    // The last argument marks installed city data, which gets the installer's terms when the file
    // yields no licence.
    files.push_back(Describe("city (IPv6)", "", pSettings.IPv6File, true, pCount, true));
  } else if (pSettings.IPv4File != pSettings.IPv6File) {
    files.push_back(Describe("city (IPv4)", "", pSettings.IPv4File, true, pCount));
    files.push_back(Describe("city (IPv6)", "", pSettings.IPv6File, true, pCount));
  } else {
    // Both families share one path here, so the file is listed once instead of twice.
    files.push_back(Describe("city", citySetting, pSettings.IPv4File, true, pCount));
  }
  // Listed even when the file is missing, but not as required: lookups can do without an installed
  // one.
  if (!pSettings.ASNFile.empty()) {
    const bool named = !pSettings.ASNInstalled && !pSettings.Explicit;
    files.push_back(
        Describe("asn", named ? kMMDBASNFileSetting : "", pSettings.ASNFile, false, pCount));
  }
  TOrbistoDatabaseFile zones = DescribeZoneTable(pSettings.ZoneTable);
  if (pSettings.ZoneTableGiven && !pSettings.Explicit) {
    zones.Setting = kMMDBZonesFileSetting;
  }
  // Appended to the reason the table failed, so the reader sees both the cause and its effect on
  // lookups.
  if (!zones.Usable) {
    // What stands in for the table, which only knows one place per zone.
    zones.Problem +=
        "; records whose data names no zone get the zone of their country's "
        "nearest principal location in zone1970.tab, a last resort";
  }
  files.push_back(std::move(zones));
  return files;
}

}  // namespace orbisto
