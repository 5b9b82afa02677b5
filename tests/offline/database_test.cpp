// The offline database as a program opens and shares it: from paths of its choosing or the
// environment's, checked at open, shared by threads, replaced files picked up; the default
// made once; the facade, the batch engine and the column lookups reading through it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <orbisto/batch.h>
#include <orbisto/database.h>
#include <orbisto/offline.h>
#include <orbisto/orbisto.h>
#include <orbisto/settings.h>

#include "lookup/core/offline/zone_table.h"
#include "lookup/helpers/database_build.h"
#include "tests/support/batch_harness.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace orbisto {
namespace {

using test::MMDBFloat;
using test::MMDBMap;
using test::MMDBText;
using test::TMMDBWriter;
using enum TOrbistoProviderKind;

std::string Place(const std::string& pCity, const std::string& pCountry, float pLatitude,
                  float pLongitude) {
  return MMDBMap({{"city", MMDBText(pCity)},
                  {"country_code", MMDBText(pCountry)},
                  {"latitude", MMDBFloat(pLatitude)},
                  {"longitude", MMDBFloat(pLongitude)}});
}

// A city file of both families and no zones (as DB-IP's lite data), its ASN file and a zone
// table, in a folder of the test's own.
struct TFiles {
  TFiles() {
    TMMDBWriter city(6, "DBIP-City-Lite");
    city.Insert("8.8.8.0/24", Place("Mountain View", "US", 37.4056f, -122.0775f));
    city.Insert("2a00:1450::/32", Place("Frankfurt", "DE", 50.1109f, 8.6821f));
    // A country-level record: the United States' centre, in Central time.
    city.Insert("20.0.0.0/8", Place("", "US", 37.751f, -97.822f));
    City = Directory.Write("city.mmdb", city.Build());
    ASN = Directory.Write(
        "asn.mmdb",
        BuildASNDatabase({Directory.Write("asn.csv", "8.8.8.0,8.8.8.255,15169,Google LLC\n")}, 1));
    Zones = Directory.Write("zones.bin",
                            BuildZoneTableFile({{"US", 37.4056, -122.0775, "America/Los_Angeles"},
                                                {"US", 37.751, -97.822, "America/Chicago"},
                                                {"DE", 50.1109, 8.6821, "Europe/Berlin"}},
                                               {"2026-06-17", "test", "CC0", "nobody"}));
  }
  test::TempDir Directory;
  std::string City, ASN, Zones;
};

TEST(OfflineDatabase, OpensThePathsGivenAndServesManyThreadsAtOnce) {
  const TFiles files;
  // The environment names nothing usable: an opened database never reads it.
  const test::ScopedEnv file("ORBISTO_MMDB_FILE", files.Directory.Text() + "/missing.mmdb");
  const auto database = TOrbistoDatabase::Open(
      {.CityFile = files.City, .ASNFile = files.ASN, .ZoneTable = files.Zones});
  EXPECT_EQ(database->Paths().IPv4File, files.City);
  EXPECT_EQ(database->Paths().IPv6File, files.City);
  EXPECT_FALSE(database->Installed());
  const struct {
    const char* Address;
    const char* City;
    const char* ISP;
    const char* Zone;
  } cases[] = {
      {"8.8.8.8", "Mountain View", "AS15169 Google LLC", "America/Los_Angeles"},
      {"2a00:1450::1", "Frankfurt", "", "Europe/Berlin"},
      {"20.1.2.3", "", "", "America/Chicago"},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const auto& c = cases[i % std::size(cases)];
        const auto record = database->LookUp(c.Address);
        if (record->GetCity() != c.City || record->GetISP() != c.ISP ||
            record->GetTimeZoneName() != c.Zone || record->GetIP() != c.Address) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(database->LookUp("8.8.8.8", "pt-BR")->GetProvider(), "#MMDB");
  const auto listed = database->Files();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].Role, "city");
  EXPECT_EQ(listed[0].Setting, "");
  EXPECT_EQ(listed[2].Role, "zones");
  EXPECT_TRUE(listed[2].Usable);
}

TEST(OfflineDatabase, APairServesEachFamilyFromItsFile) {
  const TFiles files;
  TMMDBWriter v4(4, "city ipv4");
  v4.Insert("8.8.8.0/24", Place("Four", "US", 1, 1));
  const std::string four = files.Directory.Write("v4.mmdb", v4.Build());
  const auto database = TOrbistoDatabase::Open({.IPv4File = four, .IPv6File = files.City});
  EXPECT_EQ(database->LookUp("8.8.8.8")->GetCity(), "Four");
  EXPECT_EQ(database->LookUp("2a00:1450::1")->GetCity(), "Frankfurt");
  EXPECT_EQ(database->LookUp("8.8.8.8")->GetISP(), "");  // no ASN file given: none
  EXPECT_THROW(TOrbistoDatabase::Open({.IPv4File = four}), std::invalid_argument);
  EXPECT_THROW(TOrbistoDatabase::Open({.CityFile = four, .IPv6File = four}), std::invalid_argument);
}

// What a lookup says of a file that cannot serve, said at open instead.
TEST(OfflineDatabase, AFileThatCannotServeFailsAtOpen) {
  const TFiles files;
  const std::string missing = files.Directory.Text() + "/missing.mmdb";
  const std::string text = files.Directory.Write("text.mmdb", "not a database");
  const struct {
    TOrbistoDatabasePaths Paths;
    std::string Path;
    std::string Message;
  } cases[] = {
      {{.CityFile = missing},
       missing,
       "The city database, " + missing + ", cannot be used: the file does not exist."},
      {{.CityFile = text},
       text,
       "The city database, " + text +
           ", cannot be used: it is not an MMDB database, or it is truncated or corrupt."},
      {{.CityFile = files.ASN},
       files.ASN,
       "The city database, " + files.ASN +
           ", cannot be used: it is an ASN database (type \"Orbisto-ASN\"), not a city or "
           "country one."},
      {{.CityFile = files.City, .ASNFile = files.City},
       files.City,
       "The ASN database, " + files.City +
           ", cannot be used: it is not an ASN database (type \"DBIP-City-Lite\")."},
      {{.CityFile = files.City, .ZoneTable = text},
       text,
       "The zone table, " + text + ", cannot be used: it is not a zone table."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    try {
      TOrbistoDatabase::Open(c.Paths);
      ADD_FAILURE() << "opened";
    } catch (const EOrbistoRequestException& e) {
      EXPECT_EQ(e.Message(), c.Message);
      EXPECT_EQ(e.Kind(), orbEXCEPTION_UNKNOWN);
      EXPECT_EQ(e.Provider(), "#MMDB");
      EXPECT_EQ(e.URL(), c.Path);
    }
  }
  // Made from the environment, a database never fails to be made: its lookups say why, in
  // the words they always have.
  const test::ScopedEnv file("ORBISTO_MMDB_FILE", missing);
  const auto fromEnvironment = TOrbistoDatabase::FromEnvironment();
  try {
    fromEnvironment->LookUp("8.8.8.8");
    ADD_FAILURE() << "looked up";
  } catch (const EOrbistoRequestException& e) {
    EXPECT_EQ(e.Message(), "The database of ORBISTO_MMDB_FILE, " + missing +
                               ", cannot be used: the file does not exist.");
  }
}

TEST(OfflineDatabase, AFileReplacedByRenameIsWhatTheNextLookupsRead) {
  const TFiles files;
  const auto database = TOrbistoDatabase::Open({.CityFile = files.City});
  EXPECT_EQ(database->LookUp("8.8.8.8")->GetCity(), "Mountain View");
  TMMDBWriter newer(6, "DBIP-City-Lite");
  newer.Insert("8.8.8.0/24", Place("Sunnyvale", "US", 37.3688f, -122.0363f));
  test::ReplaceFile(files.City, newer.Build());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string city;
  while ((city = database->LookUp("8.8.8.8")->GetCity()) != "Sunnyvale" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(city, "Sunnyvale");
}

// The environment is read once, when the default is first wanted; a program that changes
// it says so with SetDefault.
TEST(OfflineDatabase, TheDefaultIsMadeOnceFromTheEnvironment) {
  const TFiles files;
  const test::ScopedEnv file("ORBISTO_MMDB_FILE", files.City);
  const auto first = TOrbistoDatabase::Default();
  EXPECT_EQ(first, TOrbistoDatabase::Default());
  EXPECT_EQ(first->Paths().CityFile, files.City);
  ::setenv("ORBISTO_MMDB_FILE", "/elsewhere.mmdb", 1);  // the guard restores it
  EXPECT_EQ(TOrbistoDatabase::Default(), first);
  EXPECT_EQ(OrbistoOfflineDatabaseFiles().front().Path, files.City);
  TOrbistoDatabase::SetDefault(nullptr);
  EXPECT_EQ(TOrbistoDatabase::Default()->Paths().CityFile, "/elsewhere.mmdb");
  const auto opened = TOrbistoDatabase::Open({.CityFile = files.City});
  TOrbistoDatabase::SetDefault(opened);
  EXPECT_EQ(TOrbistoDatabase::Default(), opened);
  EXPECT_EQ(
      TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(MMDB)->GetRequest()->Execute()->GetCity(),
      "Mountain View");
  TOrbistoDatabase::SetDefault(nullptr);
}

// A database passed in the settings serves the facade, the batch engine and the column
// lookups; the record's ip is the caller's text in each, whatever form the address took.
TEST(OfflineDatabase, EveryEntryPointReadsThroughTheDatabaseItIsGiven) {
  const TFiles files;
  const test::ScopedEnv file("ORBISTO_MMDB_FILE", files.Directory.Text() + "/missing.mmdb");
  auto settings = std::make_shared<TOrbistoSettings>();
  settings->Database = TOrbistoDatabase::Open({.CityFile = files.City});
  for (const char* text : {"8.8.8.8", "::ffff:8.8.8.8", "::FFFF:8.8.8.8"}) {
    SCOPED_TRACE(text);
    const auto record =
        TOrbisto::New(settings)->SetIP(text)->SelectProvider(MMDB)->GetRequest()->Execute();
    EXPECT_EQ(record->GetCity(), "Mountain View");
    EXPECT_EQ(record->GetIP(), text);
    EXPECT_EQ(settings->Database->LookUp(text)->GetIP(), text);

    TOrbistoBatchOptions options;
    options.Chain = {MMDB};
    options.Settings = settings;
    const auto results = test::RunBatch(options, {text});
    ASSERT_TRUE(results.at(0).Succeeded());
    EXPECT_EQ(results[0].Record->GetIP(), text);
    EXPECT_EQ(OrbistoLookUpOnce(MMDB, text, options).Record->GetIP(), text);

    TOrbistoOfflineColumns columns({TOrbistoField::IP, TOrbistoField::City}, "",
                                   settings->Database);
    const std::string_view addresses[] = {text};
    columns.LookUp(addresses);
    ASSERT_TRUE(columns.Found(0));
    EXPECT_EQ(columns.Text(0, 0), text);
    EXPECT_EQ(columns.Text(0, 1), "Mountain View");
    EXPECT_TRUE(columns.HasPosition(0));
  }
  // Without settings, the facade reads the default, which the environment named.
  EXPECT_THROW(TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(MMDB)->GetRequest()->Execute(),
               EOrbistoRequestException);
}

}  // namespace
}  // namespace orbisto
