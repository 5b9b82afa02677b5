// orbisto db as a process: info, build, update and install.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lookup/core/offline/zone_table.h"
#include "lookup/helpers/database_build.h"
#include "tests/cli/run_command.h"
#include "tests/support/fake_service.h"
#include "tests/support/gzip.h"
#include "tests/support/mmdb_writer.h"

namespace orbisto::test {
namespace {

using ::testing::HasSubstr;

std::string City(std::uint64_t pBuild) {
  TMMDBWriter writer(6, {"DBIP-City-Lite", "", {"en"}, pBuild}, 0);
  writer.Insert("8.8.8.0/24", MMDBMap({{"city", MMDBText("Mountain View")},
                                       {"country_code", MMDBText("US")},
                                       {"latitude", MMDBFloat(37.422f)},
                                       {"longitude", MMDBFloat(-122.085f)}}));
  return writer.Build();
}

// Creates the parent directories first, since a fresh home has no data/orbisto. The stream is a
// temporary that closes at the end of its statement, so the bytes are written out before a command
// starts. An existing file is replaced, not appended to.
void WriteFile(const std::string& pPath, const std::string& pBytes) {
  std::filesystem::create_directories(std::filesystem::path(pPath).parent_path());
  std::ofstream(pPath, std::ios::binary) << pBytes;
}

TEST(DbCommand, InfoListsEachFileAndFailsWithoutTheCityData) {
  CommandEnvironment env;
  // Nothing is installed in a new environment. The state of the files goes to the standard output
  // and the advice to the error output, so a script can still read the list when the exit code is
  // 1.
  const CommandResult missing = env({"db", "info"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.out, HasSubstr("unusable: the file does not exist"));
  EXPECT_THAT(missing.err, HasSubstr("run \"orbisto db install\" or \"orbisto db update\""));
  // The lookup's own hint names the installer too.
  EXPECT_THAT(env({"8.8.8.8"}).err, HasSubstr(R"(Run "orbisto db install")"));

  // No variable names these files: they are found by their place and name under the home
  // directory, so both must stay as written here.
  const std::string data = env.Home() + "/data/orbisto/";
  WriteFile(data + "dbip-city-ipv4.mmdb", City(1'780'000'000));
  WriteFile(data + "dbip-city-ipv6.mmdb", City(1'780'000'000));
  const std::string csv = env.Home() + "/asn.csv";
  WriteFile(csv, "8.8.8.0,8.8.8.255,15169,Google LLC\n");
  // 1'781'654'400 is midnight UTC on 2026-06-17, the date expected in the asn row below.
  WriteFile(data + "asn.mmdb", BuildASNDatabase({csv}, 1'781'654'400));
  // The table's one point has the same coordinates as the record from City(), so the lookup at the
  // end must get this zone.
  WriteFile(data + "zones.bin",
            BuildZoneTableFile({{"US", 37.422, -122.085, "America/Los_Angeles"}},
                               {"2026-06-18", "geo-tz 8", "ODbL 1.0", "OpenStreetMap"}));
  const CommandResult info = env({"db", "info", "-f", "json"});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  const auto rows = nlohmann::json::parse(info.out);
  // This has to be an ASSERT: the loop below takes its bound from rows and indexes expected with
  // it, so a fifth row would read past the table.
  ASSERT_EQ(rows.size(), 4u);
  const std::tuple<const char*, const char*, const char*, const char*> expected[] = {
      {"city (IPv4)", "DBIP-City-Lite", "2026-05-28",
       "IP Geolocation by DB-IP (https://db-ip.com)"},
      {"city (IPv6)", "DBIP-City-Lite", "2026-05-28",
       "IP Geolocation by DB-IP (https://db-ip.com)"},
      {"asn", "Orbisto-ASN", "2026-06-17",
       "AS data from Route Views (https://www.routeviews.org), DB-IP (https://db-ip.com) and "
       "NRO (https://www.nro.net)"},
      {"zones", "zone table", "2026-06-18", "OpenStreetMap"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [role, type, built, attribution] = expected[i];
    // Names the row in a failure message, as the checks are the same for all four.
    SCOPED_TRACE(role);
    EXPECT_EQ(rows[i]["role"], role);
    EXPECT_EQ(rows[i]["type"], type);
    EXPECT_EQ(rows[i]["build_date"], built);
    EXPECT_EQ(rows[i]["attribution"], attribution);
    // Each file was written with a single range or point.
    EXPECT_EQ(rows[i]["records"], 1);
    EXPECT_GT(rows[i]["size_bytes"].get<std::uint64_t>(), 0u);
  }
  CommandEnvironment::Run full;
  full.args = {"db", "info"};
  // A failed write of the list must give the write error's code, although the databases themselves
  // are fine.
  full.outputFile = "/dev/full";
  EXPECT_EQ(env.Start(full).exitCode, 74);
  // One lookup joins three files: the place from the city data, the owner from asn.mmdb and the
  // zone from zones.bin.
  const CommandResult lookup = env({"8.8.8.8", "-f", "json"});
  // The JSON output writes a slash as \/, so the raw text is matched with the backslash in it.
  EXPECT_THAT(lookup.out, HasSubstr(R"("timezone_name":"America\/Los_Angeles")"));
  EXPECT_THAT(lookup.out, HasSubstr(R"("isp":"AS15169 Google LLC")"));
}

TEST(DbCommand, BuildTurnsCSVRangesIntoADatabaseOrSaysWhichLineIsWrong) {
  CommandEnvironment env;
  const std::string csv = env.Home() + "/asn.csv";
  const std::string out = env.Home() + "/asn.mmdb";
  // The second range lies below the first, and its quoted name holds a comma, so neither sorted
  // input nor a plain split at commas may be assumed.
  WriteFile(csv,
            "8.8.8.0,8.8.8.255,15169,Google LLC\n1.0.0.0,1.0.0.255,13335,\"Cloudflare, Inc.\"\n");
  const CommandResult built =
      env({"db", "build", "--asn-csv", csv, "-o", out, "--date", "2026-06-17"});
  EXPECT_EQ(built.exitCode, 0) << built.err;
  EXPECT_THAT(built.out, HasSubstr("wrote " + out + ": 2 ranges, 2 distinct records"));
  // The built file has owners only, so the lookup gets a city database beside it.
  env.Set("ORBISTO_MMDB_FILE", env.Home() + "/city.mmdb");
  WriteFile(env.Home() + "/city.mmdb", City(1'780'000'000));
  env.Set("ORBISTO_MMDB_ASN_FILE", out);
  EXPECT_THAT(env({"8.8.8.8", "-f", "json"}).out, HasSubstr(R"("isp":"AS15169 Google LLC")"));

  WriteFile(csv, "8.8.8.0,8.8.8.255,15169,Google LLC\n8.8.9.0,8.8.8.255,1,x\n");
  const CommandResult bad = env({"db", "build", "--asn-csv", csv, "-o", out});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(bad.err, HasSubstr(csv + ":2: the range ends before it starts"));
  // A missing option is a usage error with 2, while wrong data in the CSV above gave 1.
  EXPECT_EQ(env({"db", "build", "-o", out}).exitCode, 2);
  EXPECT_EQ(env({"db", "build", "--asn-csv", csv}).exitCode, 2);  // no -o
}

// A city CSV names no source: the build credits what it is told (and says it does not know
// otherwise), never DB-IP on a guess; its codes come out in capitals, with ISO's names, and
// its records get the installed zone table's zones like any city data.
TEST(DbCommand, CityBuildCreditsTheSourceItIsGiven) {
  CommandEnvironment env;
  const std::string csv = env.Home() + "/city.csv";
  const std::string out = env.Home() + "/built.mmdb";
  // The country code is in lower case and the country's name is not given, so the capitals and
  // "United States" checked at the end can only come from the build.
  WriteFile(csv, "8.8.8.0,8.8.8.255,us,California,,Mountain View,,37.4056,-122.0775,\n");
  // The variable names the build's own output, so each later command reads what the latest build
  // wrote.
  env.Set("ORBISTO_MMDB_FILE", out);
  // An ASSERT, because the JSON parsed next would come from a database that was not built.
  ASSERT_EQ(env({"db", "build", "--city-csv", csv, "-o", out}).exitCode, 0);
  const auto unknown = nlohmann::json::parse(env({"db", "info", "-f", "json"}).out);
  EXPECT_EQ(unknown[0]["licence"], "");
  EXPECT_EQ(unknown[0]["attribution"], "");
  EXPECT_THAT(env({"services"}).out, ::testing::Not(HasSubstr("DB-IP")));
  // No zone table is installed here: db info says what zones then come from.
  EXPECT_THAT(env({"db", "info"}).out,
              HasSubstr("get the zone of their country's nearest principal location in "
                        "zone1970.tab, a last resort"));

  // Builds over the same file again, now with both credits, so the change in db info and services
  // is due to these options alone.
  const CommandResult built = env({"db", "build", "--city-csv", csv, "-o", out, "--licence",
                                   "CC0 1.0", "--attribution", "Data by Example Org"});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  const auto info = nlohmann::json::parse(env({"db", "info", "-f", "json"}).out);
  EXPECT_EQ(info[0]["licence"], "CC0 1.0");
  EXPECT_EQ(info[0]["attribution"], "Data by Example Org");
  EXPECT_THAT(env({"services"}).out, HasSubstr("Data by Example Org"));

  // The answer is an array even for one address, hence the index.
  const auto record = nlohmann::json::parse(env({"-f", "json", "8.8.8.8"}).out)[0];
  EXPECT_EQ(record["country_code"], "US");
  EXPECT_EQ(record["country_name"], "United States");
  // The licence options belong to a city build, so together with --asn-csv they are refused with
  // 2.
  EXPECT_EQ(env({"db", "build", "--asn-csv", csv, "-o", out, "--licence", "x"}).exitCode, 2);
}

TEST(DbCommand, UpdateReplacesTheFileOrSaysWhyNot) {
  CommandEnvironment env;
  FakeService service;
  const std::string city = env.Home() + "/city.mmdb";
  // The older build is put in place first, so that the update has a date to compare with and a
  // file to keep.
  WriteFile(city, City(1'780'000'000));
  env.Set("ORBISTO_MMDB_FILE", city);
  // The template points at the local fake service, so the update never leaves the machine.
  env.Set("ORBISTO_MMDB_UPDATE_URL", service.BaseURL() + "/lite-{year}-{month}.mmdb.gz");
  service.Answer(FakeAnswer().Body(Gzip(City(1'782'000'000))));
  const CommandResult updated = env({"db", "update"});
  EXPECT_EQ(updated.exitCode, 0) << updated.err;
  EXPECT_THAT(updated.out, HasSubstr("updated " + city + " from " + service.BaseURL()));
  EXPECT_THAT(updated.out, HasSubstr("built 2026-06-21; was 2026-05-28"));
  // The replaced database stays beside the new one under this name.
  EXPECT_TRUE(std::filesystem::exists(city + ".previous"));

  // The second download is refused by the server, to see that a failed update leaves the file
  // alone.
  service.Answer(FakeAnswer().Status(403).Body("no"));
  const CommandResult refused = env({"db", "update", "--force"});
  EXPECT_EQ(refused.exitCode, 1);
  // The message names the URL it tried.
  EXPECT_THAT(refused.err,
              HasSubstr("the server answered 403 Forbidden (" + service.BaseURL() + "/lite-"));
  // The address is checked in two pieces around the year and month, which are filled in from the
  // template.
  EXPECT_THAT(refused.err, HasSubstr(".mmdb.gz); " + city + " is unchanged"));
}

TEST(DbCommand, AnEmptyURLIsAUsageError) {
  CommandEnvironment env;
  // A URL of blanks must count as empty, not be tried as an address.
  for (const char* url : {"", "  "}) {
    const CommandResult run = env({"db", "update", "--url", url});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_THAT(run.err, HasSubstr("--url needs a URL template"));
  }
}

TEST(DbCommand, InstallWithoutNpmPointsAtUpdate) {
  CommandEnvironment env;
  // This directory is never created, so npm is not found even on a machine that has it.
  env.Set("PATH", env.Home() + "/no-tools");
  const CommandResult run = env({"db", "install"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("npm is not installed"));
  // The message has to offer the way that works without npm.
  EXPECT_THAT(run.err, HasSubstr("\"orbisto db update\""));
}

}  // namespace
}  // namespace orbisto::test
