// orbisto services, compare, myip and cache as processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <orbisto/services.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/cli/run_command.h"
#include "tests/support/fake_service.h"
#include "tests/support/mmdb_writer.h"

namespace orbisto::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ServicesCommand, ListsEveryServiceWithoutItsKey) {
  CommandEnvironment env;
  env.Service("IPINFO", "http://127.0.0.1:9/", "ipinfo-secret-token-42");
  env.Service("IPSTACK", "https://stack.example.test");
  const CommandResult run = env({"services"});
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.out, Not(HasSubstr("ipinfo-secret-token-42")));
  EXPECT_THAT(run.out,
              HasSubstr("IPInfo          #IPINFO          set          http://127.0.0.1:9"));
  EXPECT_THAT(run.out, HasSubstr("#IPDATA          not set"));
  EXPECT_THAT(run.out, HasSubstr("#IPWHOIS         none needed"));
  EXPECT_THAT(run.out, HasSubstr("https://stack.example.test"));
  EXPECT_THAT(run.out, HasSubstr("plain HTTP: the key travels unencrypted"));

  const auto rows = nlohmann::json::parse(env({"services", "-f", "json"}).out);
  ASSERT_EQ(rows.size(), OrbistoServices().size());
  EXPECT_EQ(rows[0]["id"], "#IPINFO");
  EXPECT_EQ(rows[0]["key_set"], true);
  EXPECT_EQ(rows[0]["base_url"], "http://127.0.0.1:9") << "trailing slash dropped";
  EXPECT_EQ(rows[0]["plain_http"], true);
  for (const auto& row : rows) {
    if (row.contains("databases")) {
      // Nothing is installed in the test's home: the default files are named, and unusable.
      for (const auto& file : row["databases"]) {
        EXPECT_THAT(file["path"].get<std::string>(), HasSubstr(env.Home() + "/data/orbisto/"));
        EXPECT_EQ(file["usable"], false);
      }
    }
  }
}

TEST(ServicesCommand, ARefusedBaseURLIsNamedButNeverShown) {
  CommandEnvironment env;
  env.Service("IPINFO", "https://user:pa55word@ipinfo.example.test/");
  const CommandResult run = env({"services"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("ORBISTO_IPINFO_URL is refused"));
  const CommandResult json = env({"services", "-f", "json"});
  for (const std::string& text : {run.out, run.err, json.out, json.err}) {
    EXPECT_THAT(text, Not(HasSubstr("pa55word")));
  }
  EXPECT_EQ(nlohmann::json::parse(json.out)[0]["base_url"], "");
}

TEST(ServicesCommand, NamesTheOfflineFilesWithTheirBuildDates) {
  if (FindOrbistoService(TOrbistoProviderKind::MMDB) == nullptr) {
    GTEST_SKIP() << "no offline database in this build";
  }
  CommandEnvironment env;
  const std::string city = env.Home() + "/city.mmdb";
  test::TMMDBWriter writer(4, "GeoLite2-City");
  writer.Insert("5.0.0.0/8", test::MMDBMap({{"city", test::MMDBText("Offline")}}));
  test::ReplaceFile(city, writer.Build());  // the writer stamps 2023-11-14 as its build time
  env.Set("ORBISTO_MMDB_FILE", city);
  env.Set("ORBISTO_MMDB_ASN_FILE", env.Home() + "/missing-asn.mmdb");

  const CommandResult run = env({"services"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("city " + city + " (built 2023-11-14)"));
  EXPECT_THAT(run.out, HasSubstr("asn " + env.Home() + "/missing-asn.mmdb (unusable: "));
  // A GeoLite2 file is credited to MaxMind, not to DB-IP as the installed data is.
  EXPECT_THAT(run.out, HasSubstr("GeoLite2 data created by MaxMind"));
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("IP Geolocation by DB-IP")));

  const auto rows = nlohmann::json::parse(env({"services", "-f", "json"}).out);
  const auto& offline = rows.back();
  ASSERT_EQ(offline["id"], "#MMDB");
  ASSERT_EQ(offline["databases"].size(), 3u);
  EXPECT_EQ(offline["databases"][0]["type"], "GeoLite2-City");
  EXPECT_EQ(offline["databases"][0]["build_date"], "2023-11-14");
  EXPECT_EQ(offline["databases"][1]["usable"], false);
  // No zone table is installed here: its stand-in says what zones then come from.
  EXPECT_EQ(offline["databases"][2]["role"], "zones");
  EXPECT_EQ(offline["databases"][2]["usable"], false);
}

// Three services that disagree; the keyless others fail, and show it.
class CompareCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    FIPInfo.Answer(FakeAnswer::JSON(
        R"({"ip":"8.8.8.8","city":"Mountain View","country":"US","loc":"37.4056,-122.0775"})"));
    FIPData.Answer(FakeAnswer::JSON(
        R"({"ip":"8.8.8.8","city":"Sunnyvale","country_code":"US","latitude":37.386,)"
        R"("longitude":-122.0838})"));
    FGeolocationAPI.Answer(
        FakeAnswer::JSON(R"({"alpha2":"US","geo":{"latitude":37.09024,"longitude":-95.712891}})"));
    FDown.Answer(FakeAnswer::JSON(R"({"error":"down"})", 404));
    FEnv.Service("IPINFO", FIPInfo.BaseURL(), "ipinfo-key-0123456789");
    FEnv.Service("IPDATA", FIPData.BaseURL(), "ipdata-key-0123456789");
    FEnv.Service("GEOLOCATIONAPI", FGeolocationAPI.BaseURL());
    FEnv.Service("IPWHOIS", FDown.BaseURL());
    FEnv.Service("IPDIG", FDown.BaseURL());
  }

  FakeService FIPInfo, FIPData, FGeolocationAPI, FDown;
  CommandEnvironment FEnv;
};

TEST_F(CompareCommand, JSONGivesMajorityMedoidDistancesAndAgreement) {
  const CommandResult run = FEnv({"compare", "-f", "json", "8.8.8.8"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto data = nlohmann::json::parse(run.out);
  EXPECT_EQ(data["ip"], "8.8.8.8");
  std::map<std::string, nlohmann::json> services;
  for (const auto& service : data["services"]) {
    services[service["provider"]] = service;
  }
  EXPECT_FALSE(services.contains("#IPSTACK")) << "a keyed service without its key is not asked";
  ASSERT_TRUE(services.contains("#IPWHOIS"));
  EXPECT_EQ(services["#IPWHOIS"]["error"]["kind"], "EXCEPTION_API");
  EXPECT_EQ(services["#IPWHOIS"]["error"]["status_code"], 404);
  EXPECT_EQ(services["#IPINFO"]["record"]["city"], "Mountain View");

  const auto& consensus = data["consensus"];
  EXPECT_EQ(consensus["country_code"], "US");
  EXPECT_EQ(consensus["city"], "Mountain View") << "a tie goes to the earlier service";
  EXPECT_EQ(consensus["city_tie"], true);
  EXPECT_EQ(consensus["country_code_tie"], false);
  EXPECT_EQ(consensus["medoid"], "#IPINFO");
  EXPECT_DOUBLE_EQ(consensus["latitude"].get<double>(), 37.4056);
  EXPECT_NEAR(services["#IPINFO"]["distance_km"].get<double>(), 0.0, 1e-9);
  EXPECT_NEAR(services["#IPDATA"]["distance_km"].get<double>(), 2.25, 0.05);
  EXPECT_NEAR(services["#GEOLOCATIONAPI"]["distance_km"].get<double>(), 2326.25, 0.05);
  // Country 3 of 3, city 1 of 3, within 50 km 2 of 3.
  EXPECT_NEAR(consensus["agreement"].get<double>(), 6.0 / 9.0, 1e-9);
}

// An answer without coordinates is no place: it has no distance and is no medoid. A real 0,0
// is a place, however far from the others.
TEST_F(CompareCommand, AnAnswerWithoutCoordinatesIsNoPlace) {
  const struct {
    const char* Answer;
    bool Placed;
  } cases[] = {
      {R"({"alpha2":"US"})", false},
      {R"({"alpha2":"US","geo":{"latitude":0,"longitude":0}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Answer);
    FGeolocationAPI.Answer(FakeAnswer::JSON(c.Answer));
    const CommandResult run = FEnv({"compare", "-f", "json", "8.8.8.8"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto data = nlohmann::json::parse(run.out);
    for (const auto& service : data["services"]) {
      if (service["provider"] == "#GEOLOCATIONAPI") {
        EXPECT_EQ(service["record"]["latitude"], 0);
        EXPECT_EQ(service["distance_km"].is_null(), !c.Placed) << service.dump();
      }
    }
    EXPECT_EQ(data["consensus"]["medoid"], "#IPINFO");
  }
}

TEST_F(CompareCommand, TableShowsServicesSideBySide) {
  const CommandResult run = FEnv({"compare", "8.8.8.8"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string header = run.out.substr(0, run.out.find('\n'));
  EXPECT_THAT(header, HasSubstr("#IPINFO"));
  EXPECT_THAT(header, HasSubstr("#GEOLOCATIONAPI"));
  EXPECT_TRUE(header.ends_with("consensus"));
  EXPECT_THAT(run.out, HasSubstr("Mountain View"));
  EXPECT_THAT(run.out, HasSubstr("Sunnyvale"));
  EXPECT_THAT(run.out, HasSubstr("medoid #IPINFO"));
  EXPECT_THAT(run.out, HasSubstr("Mountain View (tie)"));
  EXPECT_THAT(run.out, HasSubstr("EXCEPTION_API 404"));
  EXPECT_THAT(run.out, HasSubstr("#IPWHOIS  {\"error\":\"down\"}\n"));
  EXPECT_THAT(run.out, HasSubstr("agreement: 67% (same country, same city, within 50 km"));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("key-0123456789")));
}

// An address the engine would refuse is refused here too, before any service is asked.
TEST_F(CompareCommand, AsksNobodyAboutARefusedAddress) {
  for (const char* address : {"10.0.0.1", "8.8.8.08", "hello"}) {
    SCOPED_TRACE(address);
    const CommandResult run = FEnv({"compare", address});
    EXPECT_EQ(run.exitCode, 6);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("orbisto: "));
  }
  EXPECT_THAT(FEnv({"compare", "10.0.0.1"}).err,
              HasSubstr("10.0.0.1 is a private-use address (10.0.0.0/8)"));
  EXPECT_EQ(FIPInfo.RequestCount() + FIPData.RequestCount() + FGeolocationAPI.RequestCount() +
                FDown.RequestCount(),
            0u);
}

TEST(CompareAlone, FailsWhenNoServiceAnswers) {
  CommandEnvironment env;
  const CommandResult run = env({"compare", "--timeout", "2000", "-f", "json", "8.8.8.8"});
  EXPECT_EQ(run.exitCode, 1);
  const auto data = nlohmann::json::parse(run.out);
  EXPECT_TRUE(data["consensus"]["agreement"].is_null());
  EXPECT_EQ(data["services"][0]["error"]["kind"], "EXCEPTION_HTTP");
}

TEST(MyIPCommand, PrintsTheEchoedAddress) {
  FakeService echo;
  echo.Answer(FakeAnswer::JSON(R"({"ip":"203.0.113.7"})"));
  CommandEnvironment env;
  env.Set("ORBISTO_GETIP_URL", echo.BaseURL() + "/getip");
  const CommandResult plain = env({"myip"});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.out, "203.0.113.7\n");
  EXPECT_EQ(env({"myip", "-f", "json"}).out, "{\"ip\":\"203.0.113.7\"}\n");
  EXPECT_EQ(echo.LastRequest().path, "/getip");

  echo.Answer(FakeAnswer::JSON("{}"));
  const CommandResult empty = env({"myip"});
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_THAT(empty.err, HasSubstr("the address-echo service gave no address"));
}

class CacheCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    FService.Answer(FakeAnswer::JSON(R"({"ip":"8.8.8.8","city":"Mountain View"})"));
    FEnv.Service("IPINFO", FService.BaseURL(), "ipinfo-key-0123456789");
  }

  FakeService FService;
  CommandEnvironment FEnv;
};

TEST_F(CacheCommand, SecondLookupComesFromTheCacheUntilCleared) {
  const std::vector<std::string> lookup = {"-p", "ipinfo", "8.8.8.8", "8.8.4.4"};
  ASSERT_EQ(FEnv(lookup).exitCode, 0);
  const CommandResult again = FEnv(lookup);
  EXPECT_THAT(again.err, HasSubstr("2 from cache"));
  EXPECT_EQ(FService.RequestCount(), 2u);

  const CommandResult stats = FEnv({"cache", "stats"});
  EXPECT_EQ(stats.exitCode, 0);
  EXPECT_THAT(stats.out, HasSubstr(FEnv.Home() + "/cache/orbisto/cache.sqlite"));
  EXPECT_THAT(stats.out, HasSubstr("entries  2"));

  EXPECT_THAT(FEnv({"cache", "clear"}).out, HasSubstr("cleared 2 entries"));
  EXPECT_THAT(FEnv(lookup).err, HasSubstr("0 from cache"));
  EXPECT_EQ(FService.RequestCount(), 4u);
}

TEST_F(CacheCommand, NoCacheNeitherReadsNorFills) {
  ASSERT_EQ(FEnv({"-p", "ipinfo", "--no-cache", "8.8.8.8"}).exitCode, 0);
  ASSERT_EQ(FEnv({"-p", "ipinfo", "--no-cache", "8.8.8.8"}).exitCode, 0);
  EXPECT_EQ(FService.RequestCount(), 2u);
  EXPECT_THAT(FEnv({"cache", "stats"}).out, HasSubstr("entries  0"));
}

// stats and clear make nothing, and say so when there is no cache they can use.
TEST_F(CacheCommand, StatsAndClearSayWhatIsTrue) {
  const std::string directory = FEnv.Home() + "/cache/orbisto";
  for (const char* action : {"stats", "clear"}) {
    SCOPED_TRACE(action);
    const CommandResult run = FEnv({"cache", action});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_THAT(run.out,
                HasSubstr(std::string(action) == "clear" ? "cleared 0 entries" : "entries  0"));
    EXPECT_FALSE(std::filesystem::exists(directory)) << "made by cache " << action;
    CommandEnvironment::Run full;
    full.args = {"cache", action};
    full.outputFile = "/dev/full";
    const CommandResult unwritten = FEnv.Start(full);
    EXPECT_EQ(unwritten.exitCode, 74);
    EXPECT_THAT(unwritten.err, HasSubstr("cannot write the output: No space left on device"));
  }
  ASSERT_EQ(FEnv({"-p", "ipinfo", "8.8.8.8"}).exitCode, 0);
  std::filesystem::permissions(directory, std::filesystem::perms(0777));  // no safe place
  for (const char* action : {"stats", "clear"}) {
    SCOPED_TRACE(action);
    const CommandResult run = FEnv({"cache", action});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("is writable by others"));
  }
}

TEST_F(CacheCommand, KeysNeverReachTheCacheFile) {
  ASSERT_EQ(FEnv({"-p", "ipinfo", "8.8.8.8"}).exitCode, 0);
  for (const char* suffix : {"", "-wal"}) {
    std::ifstream file(FEnv.Home() + "/cache/orbisto/cache.sqlite" + suffix, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    EXPECT_THAT(bytes, Not(HasSubstr("ipinfo-key-0123456789"))) << suffix;
  }
}

}  // namespace
}  // namespace orbisto::test
