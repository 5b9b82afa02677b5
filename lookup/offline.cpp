/*
 * Reports which offline database files the settings name and whether each can be opened. Each is
 * really acquired, and a failure is recorded in its entry instead of stopping the list.
 */
#include <orbisto/offline.h>

#include <chrono>
#include <cstdio>

#include "lookup/platform/mmdb_file.h"
#include "lookup/providers/mmdb.h"

namespace orbisto {

namespace {

std::string EpochDate(std::uint64_t pSeconds) {
  using namespace std::chrono;
  // Rounds down to the UTC day: 86399 gives 1970-01-01 and 86400 gives 1970-01-02.
  const year_month_day day{floor<days>(sys_seconds{seconds{pSeconds}})};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

TOrbistoDatabaseFile Describe(std::string pRole, std::string pSetting, std::string pPath) {
  TOrbistoDatabaseFile file;
  file.Role = std::move(pRole);
  file.Setting = std::move(pSetting);
  file.Path = std::move(pPath);
  try {
    // Held until the function returns, as the type and build time are read through it.
    const auto database = AcquireMMDBFile(file.Path);
    file.Usable = true;
    file.Type = database->DatabaseType();
    file.BuildDate = EpochDate(database->Handle()->metadata.build_epoch);
  } catch (const std::exception& e) {
    file.Problem = e.what();
  }
  return file;
}

}  // namespace

std::vector<TOrbistoDatabaseFile> OrbistoOfflineDatabaseFiles() {
  const auto settings = ReadMMDBSettings();
  std::vector<TOrbistoDatabaseFile> files;
  // Installed files come as an IPv4 and IPv6 pair with no setting to name; otherwise one file from
  // the setting is listed.
  if (settings->Installed) {
    files.push_back(Describe("city (IPv4)", "", settings->IPv4File));
    files.push_back(Describe("city (IPv6)", "", settings->IPv6File));
  } else {
    files.push_back(Describe("city", "ORBISTO_MMDB_FILE", settings->IPv4File));
  }
  if (!settings->ASNFile.empty()) {
    files.push_back(Describe("asn", "ORBISTO_MMDB_ASN_FILE", settings->ASNFile));
  }
  return files;
}

}  // namespace orbisto
