// orbisto lookup with blocks and ranges, --network and -f geojson, on a small offline database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "tests/cli/offline_fixture.h"
#include "tests/cli/run_command.h"

namespace orbisto::test {
namespace {

using ::testing::HasSubstr;

// Runs orbisto lookup as a process on a small offline database and checks its output, messages and
// exit codes for blocks, ranges, the network column and GeoJSON. The fixture puts its database
// into the test's own CommandEnvironment before each test, and the runs within a test share it.
// The last test stands apart: it writes its own database of odd coordinates and sends the same
// eight addresses through geojson, json, summarize and map, so that the four outputs can be held
// against each other.
class LookupRanges : public ::testing::Test {
 protected:
  void SetUp() override { UseOfflineFixture(FEnv); }
  CommandEnvironment FEnv;
};

// The /31 gives two addresses and the IPv6 range crosses a group boundary, from ::ffff to ::1:0,
// so a step that did not carry would show here. The dash comes last, so standard input's range and
// address follow the arguments.
TEST_F(LookupRanges, BlocksAndRangesExpandInOrderAmongSingleAddresses) {
  const CommandResult run =
      FEnv({"lookup", "-f", "csv", "--fields", "ip,city", "-q", "8.8.8.254/31", "1.1.1.1", "-"},
           "2a00:1450::ffff-2a00:1450::1:0\n81.0.0.1\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The six error columns are there for addresses that were found too, each as an empty quoted
  // field.
  const std::string tail = R"("","","","","","")";
  EXPECT_EQ(run.out,
            "\"ip\",\"city\",\"error_kind\",\"error_provider\",\"error_message\","
            "\"error_status_code\",\"error_cause\",\"error_url\"\r\n"
            "\"8.8.8.254\",\"Mountain View\"," +
                tail +
                "\r\n"
                "\"8.8.8.255\",\"Mountain View\"," +
                tail +
                "\r\n"
                "\"1.1.1.1\",\"Sydney\"," +
                tail +
                "\r\n"
                "\"2a00:1450::ffff\",\"Frankfurt\"," +
                tail +
                "\r\n"
                "\"2a00:1450::1:0\",\"Frankfurt\"," +
                tail +
                "\r\n"
                "\"81.0.0.1\",\"Lisbon\"," +
                tail + "\r\n");
}

// The cap counts the addresses of a block: a /8 holds 2^24 = 16777216, past the default of 65536.
// An IPv6 /64 holds 2^64, one more than 64 bits can count, so its message names the power instead
// of a number. A prefix length too long for IPv4 is refused as an invalid block, not as a large
// one.
TEST_F(LookupRanges, ABlockOverTheCapStopsWithAClearError) {
  const struct {
    std::vector<std::string> Args;
    const char* Message;
  } cases[] = {
      {{"lookup", "8.8.8.8", "10.0.0.0/8"},
       "orbisto: \"10.0.0.0/8\" holds 16777216 addresses, more than --max-expand allows (65536); "
       "raise --max-expand or give a smaller block\n"},
      {{"lookup", "--max-expand", "3", "8.8.8.0-8.8.8.3"},
       "orbisto: \"8.8.8.0-8.8.8.3\" holds 4 addresses, more than --max-expand allows (3); "
       "raise --max-expand or give a smaller block\n"},
      {{"lookup", "2a00:1450::/64"},
       "orbisto: \"2a00:1450::/64\" holds 2^64 or more addresses, more than --max-expand allows "
       "(65536); raise --max-expand or give a smaller block\n"},
      {{"lookup", "8.8.8.0/40"},
       "orbisto: \"8.8.8.0/40\" is not a valid block: the prefix length must be 0 to 32\n"},
  };
  for (const auto& c : cases) {
    const CommandResult run = FEnv(c.Args);
    // The code is 2, a usage error, even where a good address stands before the refused block. In
    // each case the last argument is that block, so it labels the failure.
    EXPECT_EQ(run.exitCode, 2) << c.Args.back();
    EXPECT_THAT(run.err, HasSubstr(c.Message));
  }
  // The cap is inclusive: the four addresses refused above under a cap of 3 pass under a cap of 4.
  EXPECT_EQ(
      FEnv({"lookup", "--max-expand", "4", "-f", "ndjson", "--fields", "ip", "-q",
            "8.8.8.0-8.8.8.3"})
          .out,
      "{\"ip\":\"8.8.8.0\"}\n{\"ip\":\"8.8.8.1\"}\n{\"ip\":\"8.8.8.2\"}\n{\"ip\":\"8.8.8.3\"}\n");
}

TEST_F(LookupRanges, NetworkIsOneMoreColumnOrMember) {
  EXPECT_EQ(FEnv({"lookup", "--network", "-f", "ndjson", "--fields", "ip,city", "-q", "8.8.8.9",
                  "2a00:1450:1::1"})
                .out,
            "{\"ip\":\"8.8.8.9\",\"city\":\"Mountain View\",\"network\":\"8.8.8.0/24\"}\n"
            "{\"ip\":\"2a00:1450:1::1\",\"city\":\"Frankfurt\",\"network\":\"2a00:1450::/32\"}\n");
  const std::string whole = FEnv({"lookup", "--network", "-f", "json", "81.9.9.9"}).out;
  EXPECT_THAT(whole, ::testing::EndsWith(",\"isp\":\"\",\"network\":\"81.0.0.0/8\"}\n]\n"))
      << "the record's sixteen members, then the network";
  EXPECT_EQ(nlohmann::json::parse(whole).at(0).size(), 17u);

  const CommandResult csv =
      FEnv({"lookup", "--network", "-f", "csv", "--fields", "ip", "-q", "8.8.8.9", "10.0.0.1"});
  EXPECT_THAT(csv.out, HasSubstr("\"ip\",\"network\",\"error_kind\""));
  EXPECT_THAT(csv.out, HasSubstr("\"8.8.8.9\",\"8.8.8.0/24\",\"\""));
  // A failed address keeps its row, with the network empty, so the error columns stay in their
  // places.
  EXPECT_THAT(csv.out, HasSubstr("\"10.0.0.1\",\"\",\"EXCEPTION_API\""));
  EXPECT_THAT(FEnv({"lookup", "--network", "-f", "table", "1.1.1.1"}).out, HasSubstr("network"));
  EXPECT_THAT(FEnv({"lookup", "-f", "json", "81.9.9.9"}).out, ::testing::Not(HasSubstr("network")));
}

// Failed addresses leave no feature behind, so four addresses with two failures give two features;
// the failures show in the exit code.
TEST_F(LookupRanges, GeoJSONHasOnePointPerLocatedAddress) {
  const CommandResult run =
      FEnv({"lookup", "-f", "geojson", "-q", "8.8.8.8", "10.0.0.1", "9.9.9.9", "2a00:1450::1"});
  ASSERT_EQ(run.exitCode, 1) << "two addresses failed";
  const auto collection = nlohmann::json::parse(run.out);
  EXPECT_EQ(collection["type"], "FeatureCollection");
  ASSERT_EQ(collection["features"].size(), 2u);
  const auto& first = collection["features"][0];
  EXPECT_EQ(first["type"], "Feature");
  EXPECT_EQ(first["geometry"]["type"], "Point");
  // GeoJSON puts the longitude first. The tolerance leaves room for single precision, whose steps
  // near 122 are about 0.000008.
  EXPECT_NEAR(first["geometry"]["coordinates"][0].get<double>(), -122.1, 1e-4);
  EXPECT_NEAR(first["geometry"]["coordinates"][1].get<double>(), 37.4, 1e-4);
  EXPECT_EQ(first["properties"]["ip"], "8.8.8.8");
  EXPECT_EQ(first["properties"]["isp"], "AS15169 Google LLC");
  EXPECT_EQ(first["properties"].size(), 16u);
  EXPECT_EQ(collection["features"][1]["properties"]["city"], "Frankfurt");

  // With nothing located the features are still an empty array; a missing member would read as
  // null and fail the comparison.
  EXPECT_EQ(nlohmann::json::parse(FEnv({"lookup", "-f", "geojson", "10.0.0.1"}).out)["features"],
            nlohmann::json::array());
}

// Coordinates that are no place (missing, not finite, out of range) never become a point at
// 0,0, in GeoJSON, on the map page or in a summary; a real 0,0 is a place like any other.
TEST(LookupPositions, OnlyRecordsWithAPositionArePlaced) {
  CommandEnvironment env;
  // Encodes one city record. An empty latitude or longitude leaves that member out of the record,
  // which differs from storing a zero or a NaN.
  const auto place = [](const char* pCity, const std::string& pLatitude,
                        const std::string& pLongitude) {
    std::vector<std::pair<std::string, std::string>> members{{"city", MMDBText(pCity)},
                                                             {"country_code", MMDBText("GH")}};
    if (!pLatitude.empty()) {
      members.emplace_back("latitude", pLatitude);
    }
    if (!pLongitude.empty()) {
      members.emplace_back("longitude", pLongitude);
    }
    return MMDBMap(members);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  TMMDBWriter city(6, "DBIP-City-Lite");
  city.Insert("20.0.0.0/24", place("NaN", MMDBDouble(nan), MMDBDouble(nan)));
  city.Insert("20.0.1.0/24", place("Inf", MMDBDouble(inf), MMDBDouble(1)));
  city.Insert("20.0.2.0/24", place("Far", MMDBDouble(123456789), MMDBDouble(5)));
  // Both values lie just outside the valid ranges, which end at 90 for the latitude and 180 for
  // the longitude.
  city.Insert("20.0.3.0/24", place("Edge", MMDBDouble(91.5), MMDBDouble(181)));
  city.Insert("20.0.4.0/24", place("Nowhere", "", ""));
  city.Insert("20.0.5.0/24", place("Null Island", MMDBFloat(0), MMDBFloat(0)));
  city.Insert("20.0.6.0/24", place("Half NaN", MMDBDouble(nan), ""));
  city.Insert("20.0.7.0/24", place("Half", "", MMDBFloat(10)));
  ReplaceFile(env.Home() + "/city.mmdb", city.Build());
  env.Set("ORBISTO_MMDB_FILE", env.Home() + "/city.mmdb");
  const std::string input =
      "20.0.0.1\n20.0.1.1\n20.0.2.1\n20.0.3.1\n20.0.4.1\n20.0.5.1\n20.0.6.1\n20.0.7.1\n";

  const CommandResult geojson = env({"-f", "geojson", "-q"}, input);
  // A record without a position is still a found record, so none of the eight counts as a failure.
  ASSERT_EQ(geojson.exitCode, 0) << geojson.err;
  const auto features = nlohmann::json::parse(geojson.out)["features"];
  ASSERT_EQ(features.size(), 1u) << geojson.out;
  EXPECT_EQ(features[0]["properties"]["city"], "Null Island");
  EXPECT_EQ(features[0]["geometry"]["coordinates"], nlohmann::json::parse("[0,0]"));

  // The records themselves hold 0 for what is no place, and JSON numbers only.
  const CommandResult json = env({"-f", "json", "-q"}, input);
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // The search minds case, so the city names NaN and Inf do not trip it.
  for (const char* bad : {"nan", "inf", "123456789", "91.5", "181"}) {
    EXPECT_THAT(json.out, ::testing::Not(HasSubstr(bad)));
  }
  // A coordinate given alone is kept, as a service's is; it places nothing.
  EXPECT_THAT(json.out, HasSubstr(R"("city":"Half","zip_code":"","latitude":0,"longitude":10,)"));

  const auto summary = nlohmann::json::parse(env({"summarize", "-f", "json"}, input).out);
  // Here located counts the records found and placed those with a usable position, so eight
  // against one.
  EXPECT_EQ(summary["located"], 8);
  EXPECT_EQ(summary["placed"], 1);

  const std::string page = env.Home() + "/map.html";
  const CommandResult map = env({"map", "-o", page}, input);
  if (map.exitCode == 0) {  // the map's parts installed
    // The map's message counts as located just the addresses it can place: one here, where the
    // summary says eight.
    EXPECT_THAT(map.err, HasSubstr("1 of 8 addresses located, at 1 places"));
    std::ifstream file(page);
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    const std::size_t data = text.find("\"places\":[");
    ASSERT_NE(data, std::string::npos);
    // Cuts out the list of places, so that words elsewhere in the page cannot trip the searches
    // for nan and inf.
    const std::string places = text.substr(data, text.find("]}", data) - data);
    EXPECT_THAT(places, ::testing::Not(HasSubstr("nan")));
    EXPECT_THAT(places, ::testing::Not(HasSubstr("inf")));
    // The real 0,0 is in the list, which shows that the two checks above did not pass on an empty
    // one.
    EXPECT_THAT(places, HasSubstr("[0,0,1,"));
  }
}

}  // namespace
}  // namespace orbisto::test
