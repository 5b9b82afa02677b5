// Network owners and time zones of offline records from the installed extras (asn.mmdb, the
// zone table), the fallback on zone1970.tab, and the accuracy of both on the installed data.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <orbisto/orbisto.h>
#include "lookup/core/offline/mmdb.h"
#include "lookup/core/offline/zone_table.h"
#include "lookup/core/offline/zones.h"
#include "lookup/helpers/database_build.h"
#include "lookup/helpers/mmdb_writer.h"
#include "tests/support/provider_harness.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zone_points.h"

namespace orbisto {
namespace {

using enum TOrbistoProviderKind;

// El Paso keeps Mountain time; the nearest principal location of the country is Phoenix's,
// so only the zone table gets its zone right.
constexpr float kLatitude = 31.7619f;
constexpr float kLongitude = -106.4850f;

std::string ElPasoCity() {
  TMMDBWriter writer(6, {"city ipv6", "", {"en"}, 1}, 0);
  writer.Insert("8.8.8.0/24", MMDBMap({{"city", MMDBText("El Paso")},
                                       {"country_code", MMDBText("US")},
                                       {"latitude", MMDBFloat(kLatitude)},
                                       {"longitude", MMDBFloat(kLongitude)}}));
  return writer.Build();
}

// Takes one CSV line of the form first address, last address, AS number, owner. The database comes
// back as a string and not as a path, so a later call that writes the same asn.csv leaves an
// earlier result as it was.
std::string ASNFile(const test::TempDir& pDirectory, const std::string& pLine) {
  return BuildASNDatabase({pDirectory.Write("asn.csv", pLine + "\n")}, 1);
}

// One installed data folder: the city pair, and whichever extras a case gives.
struct TInstalled {
  // Both arguments are file contents, not paths. An empty one leaves its file out altogether,
  // while any other text is written as it stands, which is how a case can install a broken file.
  explicit TInstalled(const std::string& pASN, const std::string& pZones) {
    std::filesystem::create_directories(FDirectory.Path() / "orbisto");
    // The same bytes go under both names, so the lookup finds El Paso whichever of the pair it
    // opens.
    for (const char* name : {kInstalledIPv4File, kInstalledIPv6File}) {
      FDirectory.Write(std::string("orbisto/") + name, ElPasoCity());
    }
    if (!pASN.empty()) {
      FDirectory.Write(std::string("orbisto/") + kInstalledASNFile, pASN);
    }
    if (!pZones.empty()) {
      FDirectory.Write(std::string("orbisto/") + kInstalledZoneTable, pZones);
    }
  }
  // The root given to XDG_DATA_HOME; the data lies one level down, in orbisto/. The object has to
  // outlive the lookup that reads it.
  test::TempDir FDirectory;
};

TEST(OfflineExtras, InstalledOwnersAndZonesFillTheRecordWithoutASetting) {
  const test::TempDir sources;
  // Both databases cover the same 256 addresses and differ only in the owner, so the ISP text
  // tells which file answered.
  const std::string google = ASNFile(sources, "8.8.8.0,8.8.8.255,15169,Google LLC");
  const std::string other = ASNFile(sources, "8.8.8.0,8.8.8.255,64500,Other Net");
  // One point at exactly the record's coordinates. The installed table says Denver, the one named
  // by the setting says Boise and the fallback gives Phoenix, so the zone name alone shows which
  // source was used.
  const std::string zones = BuildZoneTableFile({{"US", kLatitude, kLongitude, "America/Denver"}},
                                               {"2026-06-17", "test", "CC0", "nobody"});
  const std::string overriding = sources.Write("override.mmdb", other);
  const std::string ownZones = sources.Write(
      "zones.bin", BuildZoneTableFile({{"US", kLatitude, kLongitude, "America/Boise"}},
                                      {"2026-06-17", "test", "CC0", "nobody"}));
  // ASN and Zones hold the contents to install, empty for no file; ISP and Zone are the expected
  // answers, an empty ISP meaning that no owner is found.
  const struct {
    const char* Name;
    std::string ASN;
    std::string Zones;
    bool SetCity;   // ORBISTO_MMDB_FILE names the city file: no installed ASN file
    bool SetASN;    // ORBISTO_MMDB_ASN_FILE names another file
    bool SetZones;  // ORBISTO_MMDB_ZONES_FILE names another table
    const char* ISP;
    const char* Zone;
  } cases[] = {
      {"all installed", google, zones, false, false, false, "AS15169 Google LLC", "America/Denver"},
      {"the setting wins", google, zones, false, true, false, "AS64500 Other Net",
       "America/Denver"},
      {"no extras", "", "", false, false, false, "", "America/Phoenix"},
      {"broken extras", "not a database", "not a table", false, false, false, "",
       "America/Phoenix"},
      // Any city file takes the installed zone table.
      {"own city file", google, zones, true, false, false, "", "America/Denver"},
      {"own zone table", google, zones, true, false, true, "", "America/Boise"},
      {"own zone table, installed data", google, "", false, false, true, "AS15169 Google LLC",
       "America/Boise"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new folder for each row, so that no row finds the files of the one before.
    const TInstalled installed(c.ASN, c.Zones);
    const test::ScopedEnv data("XDG_DATA_HOME", installed.FDirectory.Text());
    // All three settings are scoped in every row, with nullopt where a row does not use one, so a
    // value from the caller's environment cannot decide the result.
    const test::ScopedEnv city("ORBISTO_MMDB_FILE",
                               c.SetCity
                                   ? std::optional<std::string>(installed.FDirectory.Text() +
                                                                "/orbisto/" + kInstalledIPv4File)
                                   : std::nullopt);
    const test::ScopedEnv asn("ORBISTO_MMDB_ASN_FILE",
                              c.SetASN ? std::optional<std::string>(overriding) : std::nullopt);
    const test::ScopedEnv zoneTable(
        "ORBISTO_MMDB_ZONES_FILE",
        c.SetZones ? std::optional<std::string>(ownZones) : std::nullopt);
    const test::LookupResult result = test::Lookup(MMDB, "8.8.8.8");
    ASSERT_TRUE(result.Response) << result;
    EXPECT_EQ(result.Response->GetISP(), c.ISP);
    EXPECT_EQ(result.Response->GetTimeZoneName(), c.Zone);
    // The expected offset is worked out for the present moment because Denver and Boise observe
    // daylight saving; a fixed text would hold for only part of the year. The two share their
    // offset, so only the name check above separates them.
    EXPECT_EQ(result.Response->GetTimeZoneOffset(),
              ZoneOffsetText(c.Zone, std::chrono::system_clock::now()));
  }
}

TEST(OfflineExtras, WithoutTheTableTheCountrysNearestPrincipalLocationDecides) {
  if (PrincipalLocations().empty()) {
    GTEST_SKIP() << "no zone1970.tab on this system";
  }
  const std::tuple<const char*, bool, double, double, const char*> cases[] = {
      {"US", true, 34.05, -118.25, "America/Los_Angeles"},
      {"US", true, 40.71, -74.00, "America/New_York"},
      {"BR", true, -3.12, -60.02, "America/Manaus"},
      {"FR", false, 0, 0, "Europe/Paris"},   // one zone: no coordinates needed
      {"NO", false, 0, 0, "Europe/Berlin"},  // a zone that several countries share
      {"AU", false, 0, 0, ""},               // several zones and no coordinates
      {"ZZ", true, 10, 10, ""},
      {"", true, 10, 10, ""},
  };
  for (const auto& [country, placed, latitude, longitude, zone] : cases) {
    // A null table forces the fallback. An unknown or empty country gives an empty zone even with
    // coordinates, and so does a country of several zones without them.
    EXPECT_EQ(GuessZone(nullptr, country, placed, latitude, longitude), zone) << country;
  }
}

// ---- on the installed data ----

const TZoneTable* InstalledTable() {
  // Joined without a separator, so the directory's text must already end in one.
  const std::string path = InstalledDataDirectory() + kInstalledZoneTable;
  // Null stands for "not installed", which the tests below turn into a skip.
  return std::filesystem::exists(path) ? AcquireZoneTable(path) : nullptr;
}

TEST(InstalledZones, PrincipalLocationsMapToTheirOwnZone) {
  test::ScopedEnv unset("ORBISTO_MMDB_FILE", std::nullopt);
  const TZoneTable* table = InstalledTable();
  if (table == nullptr || PrincipalLocations().empty()) {
    GTEST_SKIP() << "no zone table installed; run scripts/install-data";
  }
  std::size_t right = 0;
  std::string wrong;
  for (const TPrincipalLocation& location : PrincipalLocations()) {
    // A location can list several countries and the first one stands for it, so the list must not
    // be empty.
    const std::string_view zone =
        GuessZone(table, location.Countries.front(), true, location.Latitude, location.Longitude);
    if (zone == location.Zone) {
      ++right;
    } else {
      // Misses are gathered as expected->found and shown only if the share falls too low.
      wrong += " " + location.Zone + "->" + std::string(zone);
    }
  }
  // The skip above rules out an empty list, so the divisor is not zero.
  const double share =
      static_cast<double>(right) / static_cast<double>(PrincipalLocations().size());
  // Some misses are tolerated: of 300 locations, 294 right would just pass.
  EXPECT_GE(share, 0.98) << wrong;
}

TEST(InstalledZones, PlacesEitherSideOfZoneBordersFallInTheRightZone) {
  test::ScopedEnv unset("ORBISTO_MMDB_FILE", std::nullopt);
  const TZoneTable* table = InstalledTable();
  if (table == nullptr) {
    GTEST_SKIP() << "no zone table installed; run scripts/install-data";
  }
  for (const test::TZonePoint& point : test::kZoneBorderPoints) {
    // Unlike the share above, every point here must match exactly; a miss names its place and the
    // loop goes on.
    EXPECT_EQ(GuessZone(table, point.Country, true, point.Latitude, point.Longitude), point.Zone)
        << point.Place;
  }
}

TEST(InstalledZones, GooglesPublicResolverIsMountainViewWithItsOwner) {
  test::ScopedEnv unset("ORBISTO_MMDB_FILE", std::nullopt);
  // Both settings are cleared because either would change the owner: one names another ASN file,
  // and a city file of one's own turns the installed ASN file off.
  test::ScopedEnv noASN("ORBISTO_MMDB_ASN_FILE", std::nullopt);
  const std::string directory = InstalledDataDirectory();
  if (!std::filesystem::exists(directory + kInstalledASNFile) || InstalledTable() == nullptr) {
    GTEST_SKIP() << "the ASN data or the zone table is not installed; run scripts/install-data";
  }
  const test::LookupResult google = test::Lookup(MMDB, "8.8.8.8");
  ASSERT_TRUE(google.Response) << google;
  EXPECT_EQ(google.Response->GetISP(), "AS15169 Google LLC");
  EXPECT_EQ(google.Response->GetTimeZoneName(), "America/Los_Angeles");
  EXPECT_EQ(google.Response->GetTimeZoneOffset(),
            ZoneOffsetText("America/Los_Angeles", std::chrono::system_clock::now()));
}

}  // namespace
}  // namespace orbisto
