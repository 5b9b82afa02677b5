// Fetching a newer city database, against loopback servers only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <orbisto/offline.h>
#include <orbisto/offline_data.h>
#include "lookup/helpers/mmdb_writer.h"
#include "tests/support/fake_service.h"
#include "tests/support/gzip.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace orbisto {
namespace {

// Runs OrbistoUpdateCityDatabase against local HTTP servers and checks what it installs, what it
// refuses and how it words a refusal. Small databases are built in memory, packed with gzip and
// set as the server's answer; an environment variable names the installed data, and FOptions
// carries the URL template and the limits. A success is judged by the returned result, a refusal
// by the text of the std::runtime_error, and in most cases the files on disk are then read back.
// Options and server answers last from one call to the next inside a test, so the order of steps
// matters, while each test starts with a fresh fixture.
constexpr std::uint64_t kOldBuild = 1'780'000'000;  // 2026-05-28
// Two million seconds after kOldBuild, a little over 23 days, so the two stamps fall on different
// dates and a file with this one is the newer.
constexpr std::uint64_t kNewBuild = 1'782'000'000;  // 2026-06-21

// Builds a tiny database image in memory with one IPv4 network and one IPv6 network. The tests
// call it again with the same arguments to get the bytes they expect on disk, so its output must
// depend on nothing but the arguments.
std::string CityFile(std::uint64_t pBuild, const std::string& pType = "DBIP-City-Lite",
                     const std::string& pCity = "Sydney") {
  TMMDBWriter writer(6, {pType, "", {"en"}, pBuild}, 0);
  writer.Insert("1.1.1.0/24",
                MMDBMap({{"city", MMDBText(pCity)}, {"country_code", MMDBText("AU")}}));
  writer.Insert("2001:db8::/32", MMDBMap({{"country_code", MMDBText("US")}}));
  return writer.Build();
}

// Reads in binary mode, since the result is compared byte for byte with a database image. A file
// that can't be opened gives an empty string, which then fails the comparison.
std::string Read(const std::string& pPath) {
  std::ifstream in(pPath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// 2026-03-15: the first month asked for is 2026-03.
std::chrono::system_clock::time_point March2026() {
  using namespace std::chrono;
  // Midnight UTC in the middle of the month, so no time zone offset can move it into another
  // month.
  return sys_days{year{2026} / 3 / 15};
}

// Gives each test its own folder with an old database in it, its own server, and options pointing
// at that server. The constructor only writes the file: a test must still name the installed data
// through the environment before it calls the update.
class DatabaseUpdate : public ::testing::Test {
 protected:
  DatabaseUpdate() {
    FCity = FDirectory.Write("city.mmdb", CityFile(kOldBuild));
    FOptions.URLTemplate = FService.BaseURL() + "/lite-{year}-{month}.mmdb.gz";
    FOptions.When = March2026();
    // One second keeps the stall test short; the test of the overall time limit raises it again.
    FOptions.StallSeconds = 1;
  }

  // The folder holds the city file (and its .previous when pReplaced) and nothing else.
  void ExpectOnlyTheDatabase(bool pReplaced) const {
    // Comparing whole sets of names catches a missing file as well as a leftover one, such as a
    // partial download. The listing doesn't descend into subfolders, but a subfolder would itself
    // show up as an extra name.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(FDirectory.Path())) {
      names.insert(entry.path().filename().string());
    }
    std::set<std::string> expected{"city.mmdb"};
    if (pReplaced) {
      expected.insert("city.mmdb.previous");
    }
    EXPECT_EQ(names, expected);
  }

  test::TempDir FDirectory;
  std::string FCity;
  FakeService FService;
  // Keeps a value from the developer's own environment out of the tests. A test that needs the
  // variable declares a local ScopedEnv, which is destroyed before this member, so the settings
  // are undone in reverse order.
  test::ScopedEnv FFile{"ORBISTO_MMDB_FILE", std::nullopt};
  test::ScopedEnv FURL{"ORBISTO_MMDB_UPDATE_URL", std::nullopt};
  TOrbistoUpdateOptions FOptions;
};

TEST_F(DatabaseUpdate, AGoodFileReplacesTheOldOneWhichStaysAsPrevious) {
  test::ScopedEnv file("ORBISTO_MMDB_FILE", FCity);
  // The different city name makes these bytes differ from the old file in content as well as in
  // build date.
  const std::string fresh = CityFile(kNewBuild, "DBIP-City-Lite", "Brisbane");
  FService.Answer(FakeAnswer().ContentType("application/gzip").Body(test::Gzip(fresh)));
  std::uint64_t reported = 0;
  FOptions.Progress = [&](std::uint64_t pDone, std::int64_t) { reported = pDone; };
  const TOrbistoUpdateResult result = OrbistoUpdateCityDatabase(FOptions);
  EXPECT_TRUE(result.Replaced);
  EXPECT_EQ(result.URL, FService.BaseURL() + "/lite-2026-03.mmdb.gz");
  EXPECT_EQ(result.OldBuildDate, "2026-05-28");
  EXPECT_EQ(result.NewBuildDate, "2026-06-21");
  EXPECT_EQ(Read(FCity), fresh);
  // The backup must be the old file byte for byte, not merely a file with the right name.
  EXPECT_EQ(Read(FCity + ".previous"), CityFile(kOldBuild));
  EXPECT_GT(reported, 0u);
  EXPECT_EQ(FService.LastRequest().Header("User-Agent"), "Orbisto");
  ExpectOnlyTheDatabase(true);
}

TEST_F(DatabaseUpdate, NotYetPublishedMonthFallsBackToTheOneBefore) {
  test::ScopedEnv file("ORBISTO_MMDB_FILE", FCity);
  using namespace std::chrono;
  const struct {
    sys_days When;
    const char* First;
    const char* Second;
  } cases[] = {
      {sys_days{year{2026} / 3 / 15}, "/lite-2026-03.mmdb.gz", "/lite-2026-02.mmdb.gz"},
      {sys_days{year{2027} / 1 / 2}, "/lite-2027-01.mmdb.gz", "/lite-2026-12.mmdb.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.First);
    // Drops the requests of the previous case, so that the count of 2 and the indexes 0 and 1
    // below belong to this case alone.
    FService.ClearRequests();
    FService.AnswerPath(c.First, FakeAnswer().Status(404).Body("not yet"));
    FService.AnswerPath(c.Second, FakeAnswer().Body(test::Gzip(CityFile(kNewBuild))));
    FOptions.When = c.When;
    FOptions.Force = true;  // the second case takes the same build again
    const TOrbistoUpdateResult result = OrbistoUpdateCityDatabase(FOptions);
    EXPECT_TRUE(result.Replaced);
    // Fatal on purpose: with fewer than two requests the indexing below would run past the end.
    ASSERT_EQ(FService.RequestCount(), 2u);
    EXPECT_EQ(FService.Requests()[0].path, c.First);
    EXPECT_EQ(FService.Requests()[1].path, c.Second);
  }
  // Neither month published: both are named in the message.
  FService.Answer(FakeAnswer().Status(404));
  FService.AnswerPath("/lite-2026-03.mmdb.gz", FakeAnswer().Status(404));
  // The loop gave this path a working database in its first case, so it needs a 404 of its own
  // here.
  FService.AnswerPath("/lite-2026-02.mmdb.gz", FakeAnswer().Status(404));
  FOptions.When = March2026();
  try {
    OrbistoUpdateCityDatabase(FOptions);
    // Reached only if the update returns without throwing. An exception of another type isn't
    // caught here and fails the test as well.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // The month asked for first leads, the one tried after it follows.
    EXPECT_NE(std::string(e.what()).find(
                  "no database at " + FService.BaseURL() + "/lite-2026-03.mmdb.gz (404), nor at " +
                  FService.BaseURL() + "/lite-2026-02.mmdb.gz for the month before"),
              std::string::npos)
        << e.what();
  }
}

TEST_F(DatabaseUpdate, BadDownloadsLeaveTheInstalledFileAsItWas) {
  test::ScopedEnv file("ORBISTO_MMDB_FILE", FCity);
  const std::string good = test::Gzip(CityFile(kNewBuild));
  const struct {
    const char* Name;
    FakeAnswer Answer;
    // Copied into FOptions for each case. 1u << 30 is 1 GiB, far above these files; only the gzip
    // bomb gets 1u << 20, which is the 1048576 in its message, against 8 MiB of zeros that pack
    // down to a few KiB.
    std::uint64_t MaxBytes;
    const char* Reason;
  } cases[] = {
      {"truncated gzip", FakeAnswer().Body(good.substr(0, good.size() / 2)), 1u << 30,
       "the download is a truncated gzip file"},
      {"gzip bomb", FakeAnswer().Body(test::Gzip(std::string(8u << 20, '\0'))), 1u << 20,
       "the unpacked database would be larger than 1048576 bytes"},
      {"not gzip, not MMDB", FakeAnswer().Body("<html>maintenance</html>"), 1u << 30,
       "the download is no usable database: it is not an MMDB database"},
      {"ASN database", FakeAnswer().Body(test::Gzip(CityFile(kNewBuild, "GeoLite2-ASN"))), 1u << 30,
       "the download is a database of type \"GeoLite2-ASN\", not a city database"},
      {"older build", FakeAnswer().Body(test::Gzip(CityFile(kOldBuild - 86400))), 1u << 30,
       "the download was built 2026-05-27, before the installed database (2026-05-28); "
       "--force takes it all the same"},
      {"server error", FakeAnswer().Status(503).Body("busy"), 1u << 30,
       "the server answered 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FService.Answer(c.Answer);
    FOptions.MaxBytes = c.MaxBytes;
    try {
      OrbistoUpdateCityDatabase(FOptions);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.Reason), std::string::npos) << message;
      EXPECT_NE(message.find(FCity + " is unchanged"), std::string::npos) << message;
    }
    // Checked after every case, so damage is pinned to the download that caused it. No backup may
    // appear either, since nothing was replaced.
    EXPECT_EQ(Read(FCity), CityFile(kOldBuild));
    ExpectOnlyTheDatabase(false);
  }
  // --force takes the older one.
  FService.Answer(FakeAnswer().Body(test::Gzip(CityFile(kOldBuild - 86400))));
  FOptions.Force = true;
  EXPECT_TRUE(OrbistoUpdateCityDatabase(FOptions).Replaced);
  EXPECT_EQ(Read(FCity), CityFile(kOldBuild - 86400));
}

TEST_F(DatabaseUpdate, ADrippingServerIsGivenUpOn) {
  test::ScopedEnv file("ORBISTO_MMDB_FILE", FCity);
  RawService drip([](RawConnection& pConnection) {
    pConnection.ReadRequest();
    pConnection.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
    // One byte every 200 ms is about 5 bytes per second, far below 1 KiB/s, yet the connection
    // never falls silent. A limit on silence alone would not end this download. The loop stops
    // once Write or Sleep returns false.
    while (pConnection.Write("x") && pConnection.Sleep(std::chrono::milliseconds(200))) {
    }
  });
  FOptions.URLTemplate = "http://127.0.0.1:" + std::to_string(drip.Port()) + "/{year}-{month}";
  const auto start = std::chrono::steady_clock::now();
  try {
    OrbistoUpdateCityDatabase(FOptions);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("the download stalled (less than 1 KiB/s for 1 s)"),
              std::string::npos)
        << e.what();
  }
  // A generous bound for a 1 s stall limit, leaving room for a slow machine. The steady clock is
  // used because the wall clock may be set while the test runs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Read(FCity), CityFile(kOldBuild));
  ExpectOnlyTheDatabase(false);
}

TEST_F(DatabaseUpdate, TheInstalledPairBecomesOneFileUnderBothNames) {
  test::ScopedEnv data("XDG_DATA_HOME", FDirectory.Text());
  const std::string fresh = CityFile(kNewBuild);
  FService.Answer(FakeAnswer().Body(test::Gzip(fresh)));
  // Must come before the clear below, because it takes its value from the option. With the option
  // empty, the variable is the only source of the server's URL.
  test::ScopedEnv url("ORBISTO_MMDB_UPDATE_URL", FOptions.URLTemplate);
  FOptions.URLTemplate.clear();
  const TOrbistoUpdateResult result = OrbistoUpdateCityDatabase(FOptions);
  const std::string v4 = FDirectory.Text() + "/orbisto/dbip-city-ipv4.mmdb";
  const std::string v6 = FDirectory.Text() + "/orbisto/dbip-city-ipv6.mmdb";
  // True although the orbisto folder did not exist before the call: a first install counts as a
  // replacement.
  EXPECT_TRUE(result.Replaced);
  EXPECT_EQ(result.Paths, (std::vector<std::string>{v6, v4}));
  EXPECT_EQ(result.OldBuildDate, "");
  struct stat one {};
  struct stat two {};
  ASSERT_EQ(::stat(v4.c_str(), &one), 0);
  ASSERT_EQ(::stat(v6.c_str(), &two), 0);
  // stat follows symbolic links, so equal inode numbers in one folder mean that both names lead to
  // the same file, not to two equal copies.
  EXPECT_EQ(one.st_ino, two.st_ino);
  EXPECT_EQ(Read(v4), fresh);
  // The same build again changes nothing.
  const TOrbistoUpdateResult again = OrbistoUpdateCityDatabase(FOptions);
  EXPECT_FALSE(again.Replaced);
  EXPECT_NE(again.Message.find("already up to date"), std::string::npos) << again.Message;
}

// A city file with many networks in both families, each placed in a country by its number.
std::string WideCityFile(std::uint64_t pBuild, int pIPVersion = 6, const char* pShift = "",
                         bool pIPv6Networks = true) {
  TMMDBWriter writer(pIPVersion, {"DBIP-City-Lite", "", {"en"}, pBuild}, 0);
  static const char* const kCountries[] = {"AU", "BR", "DE", "FR", "JP", "US", "ZA", "IN"};
  for (int i = 0; i < 200; ++i) {
    const std::string country = kCountries[(i + std::strlen(pShift)) % 8];
    const auto record = MMDBMap({{"city", MMDBText("City number " + std::to_string(i))},
                                 {"country_code", MMDBText(country)}});
    writer.Insert(std::to_string(1 + i) + ".0.0.0/8", record);
    if (pIPVersion == 6 && pIPv6Networks) {
      char network[32];
      // i stays below 200, so the networks run from 2a00 to 2ac7 without repeating, and the text
      // fits the buffer easily.
      std::snprintf(network, sizeof network, "2a%02x::/16", i % 256);
      writer.Insert(network, record);
    }
  }
  return writer.Build();
}

// What a download must be to replace the installed data: whole, serving each family the
// installed data serves, and answering like it. None of these is installed.
TEST_F(DatabaseUpdate, OnlyAFileThatServesAsTheOldOneDidIsInstalled) {
  const std::string installed = WideCityFile(kOldBuild);
  std::string flipped = WideCityFile(kNewBuild);
  // One byte in 97 of the search tree and the data changed; the metadata kept.
  const std::size_t metadata = flipped.rfind("\xAB\xCD\xEFMaxMind.com");
  for (std::size_t at = 50; at < metadata; at += 97) {
    // XOR with a nonzero value changes every byte it touches, whatever that byte was.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
  }
  const struct {
    const char* Name;
    std::string Download;
    bool Pair;  // the installed data is the pair of files
    const char* Reason;
  } cases[] = {
      {"IPv4 only for the pair", WideCityFile(kNewBuild, 4), true,
       "the download holds IPv4 addresses only, and the installed data serves IPv6 addresses too"},
      {"an IPv6 file without IPv6 networks", WideCityFile(kNewBuild, 6, "", false), false,
       "sample IPv6 addresses"},
      {"bytes flipped", flipped, false, "corrupt"},
      {"every network in another country", WideCityFile(kNewBuild, 6, "x"), false,
       "in another country than the installed data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets its own folder, declared before the two optional settings so that they are
    // undone before the folder goes away. Only one of them is set, which decides whether the
    // update sees a pair or a single file.
    test::TempDir directory;
    std::string city;
    std::optional<test::ScopedEnv> file;
    std::optional<test::ScopedEnv> data;
    if (c.Pair) {
      data.emplace("XDG_DATA_HOME", directory.Text());
      std::filesystem::create_directories(directory.Path() / "orbisto");
      city = directory.Write("orbisto/dbip-city-ipv6.mmdb", installed);
      directory.Write("orbisto/dbip-city-ipv4.mmdb", installed);
    } else {
      city = directory.Write("city.mmdb", installed);
      file.emplace("ORBISTO_MMDB_FILE", city);
    }
    FService.Answer(FakeAnswer().Body(test::Gzip(c.Download)));
    try {
      OrbistoUpdateCityDatabase(FOptions);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.Reason), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(city + " is unchanged"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Read(city), installed);
  }
  // A good successor passes the same checks.
  test::ScopedEnv file("ORBISTO_MMDB_FILE", FDirectory.Write("wide.mmdb", installed));
  // Same networks, cities and countries as the installed file, with only the build date changed.
  FService.Answer(FakeAnswer().Body(test::Gzip(WideCityFile(kNewBuild))));
  EXPECT_TRUE(OrbistoUpdateCityDatabase(FOptions).Replaced);
}

TEST_F(DatabaseUpdate, ADownloadThatTakesTooLongIsGivenUpOn) {
  test::ScopedEnv file("ORBISTO_MMDB_FILE", FCity);
  // Fast enough for the stall limit, far too slow for the whole.
  RawService drip([](RawConnection& pConnection) {
    pConnection.ReadRequest();
    pConnection.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
    // 2 KiB every 100 ms is about 20 KiB/s, well above the stall limit, but the promised
    // 100,000,000 bytes would still take over an hour.
    while (pConnection.Write(std::string(2048, 'x')) &&
           pConnection.Sleep(std::chrono::milliseconds(100))) {
    }
  });
  FOptions.URLTemplate = "http://127.0.0.1:" + std::to_string(drip.Port()) + "/{year}-{month}";
  // Longer than MaxSeconds, so that the stall limit can't end the download first.
  FOptions.StallSeconds = 60;
  FOptions.MaxSeconds = 2;
  const auto start = std::chrono::steady_clock::now();
  try {
    OrbistoUpdateCityDatabase(FOptions);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("the download took longer than 2 s (--max-seconds)"),
              std::string::npos)
        << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Read(FCity), CityFile(kOldBuild));
  ExpectOnlyTheDatabase(false);
}

TEST_F(DatabaseUpdate, WhatAKilledRunLeftIsRemovedAndSecretsInURLsAreMasked) {
  test::ScopedEnv file("ORBISTO_MMDB_FILE", FCity);
  // A download a killed run left beside the database, as the writer names it.
  const std::string left = FDirectory.Write(".city.mmdb.orbisto-killed12345", "half a download");
  FService.Answer(FakeAnswer().Status(404));
  const std::string base = FService.BaseURL();
  // Cuts the scheme off the base URL so that a user name and password can go in front of the host.
  // The template then carries a secret in two places, the user part and the query.
  FOptions.URLTemplate = "http://me:hunter2@" + base.substr(base.find("//") + 2) +
                         "/lite-{month}.mmdb?license_key=s3cr3t&edition=city";
  FOptions.When = March2026();
  std::string message;
  try {
    OrbistoUpdateCityDatabase(FOptions);
  } catch (const std::runtime_error& e) {
    // If the update did not throw, message stays empty and the checks below for the masked text
    // fail.
    message = e.what();
  }
  EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
  EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
  EXPECT_NE(message.find("http://me:***@"), std::string::npos) << message;
  EXPECT_NE(message.find("license_key=***&edition=city"), std::string::npos) << message;
  // The leftover goes away even though this run itself ends in an error.
  EXPECT_FALSE(std::filesystem::exists(left));
  ExpectOnlyTheDatabase(false);
  // With nothing installed, nothing is said to be unchanged.
  test::ScopedEnv none("ORBISTO_MMDB_FILE", FDirectory.Text() + "/none.mmdb");
  // The variable now names a file that does not exist, while the server still answers 404, so only
  // the closing words of the message should differ.
  try {
    OrbistoUpdateCityDatabase(FOptions);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_EQ(message.find("unchanged"), std::string::npos) << message;
  EXPECT_NE(message.find("nothing was installed"), std::string::npos) << message;
}

}  // namespace
}  // namespace orbisto
