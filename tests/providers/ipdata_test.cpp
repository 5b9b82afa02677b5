/*
 * Checks IPData lookups against a fake HTTP service, from the request to the finished record. The
 * address is the path itself and the key the sole query parameter, so the request tests centre on
 * how the key is encoded. The answer tests centre on its nested objects, since the provider takes
 * the ISP from "asn" and the zone from "time_zone". A test sets its answer or its settings first,
 * because the lookup uses what is in place when it runs.
 */
#include <gtest/gtest.h>

#include "tests/support/fake_service.h"
#include "tests/support/provider_harness.h"
#include "tests/support/wire_headers.h"

namespace orbisto {
namespace {

using test::Lookup;
using test::LookupResult;
using enum TOrbistoProviderKind;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef01234567";

// "name" occurs in asn, currency, time_zone and a languages entry with different values, so a
// mapping that looked in the wrong object would show up in the record.
constexpr const char* kFullAnswer = R"({
  "ip": "8.8.8.8", "is_eu": false, "city": "Mountain View", "region": "California",
  "region_code": "CA", "region_type": "state", "country_name": "United States",
  "country_code": "US", "continent_name": "North America", "continent_code": "NA",
  "latitude": 37.386, "longitude": -122.0838, "postal": "94035", "calling_code": "1",
  "flag": "https://ipdata.co/flags/us.png", "emoji_flag": "\ud83c\uddfa\ud83c\uddf8",
  "emoji_unicode": "U+1F1FA U+1F1F8",
  "asn": {"asn": "AS15169", "name": "Google LLC", "domain": "google.com",
          "route": "8.8.8.0/24", "type": "business"},
  "languages": [{"name": "English", "native": "English", "code": "en"}],
  "currency": {"name": "US Dollar", "code": "USD", "symbol": "$", "native": "$",
               "plural": "US dollars"},
  "time_zone": {"name": "America/Los_Angeles", "abbr": "PDT", "offset": "-0700",
                "is_dst": true, "current_time": "2024-05-01T10:20:30-07:00"},
  "threat": {"is_tor": false, "is_proxy": false, "is_anonymous": false},
  "count": "0"
})";

class IPDataLookup : public ::testing::Test {
 protected:
  // Puts the body in place and then looks up. The default address equals the one in the sample
  // body, so a test that must tell the two apart passes another.
  LookupResult Answering(std::string pBody, const std::string& pIP = "8.8.8.8") {
    FService.Answer({.body = std::move(pBody)});
    return Lookup(IPData, pIP);
  }

  // Comes before the settings because their initialiser asks it for its URL.
  FakeService FService;
  test::ProviderSettings FSettings{"IPDATA", FService.BaseURL(), kKey};
};

TEST_F(IPDataLookup, WireFormIsTheAddressWithTheKeyInTheQuery) {
  const LookupResult result = Lookup(IPData, "8.8.8.8");
  ASSERT_TRUE(result.Response) << result;
  const RecordedRequest sent = FService.LastRequest();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.path, "/8.8.8.8");
  EXPECT_EQ(sent.query, std::string("api-key=") + kKey);
  EXPECT_EQ(sent.Header("User-Agent"), "Orbisto");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(test::ProviderHeaders(sent), FakeHeaders{});
  EXPECT_EQ(sent.body, "");
}

// A missing key still sends "api-key=", and an empty address leaves the bare "/". In "k#x %41" the
// "#" becomes %23, the space %20 and the percent sign %25, giving "k%23x%20%2541". Had the percent
// sign been left alone, %41 would be decoded as "A" and the "#" would have cut the query short.
TEST_F(IPDataLookup, KeyCannotReshapeTheRequest) {
  struct Case {
    const char* address;
    std::optional<std::string> key;
    const char* target;
  };
  const Case cases[] = {
      {"8.8.8.8", std::nullopt, "/8.8.8.8?api-key="},
      {"", "k", "/?api-key=k"},
      {"2001:4860:4860::8888", "k", "/2001:4860:4860::8888?api-key=k"},
      {"8.8.8.8", "k&fields=ip", "/8.8.8.8?api-key=k%26fields%3Dip"},
      {"8.8.8.8", "k#x %41", "/8.8.8.8?api-key=k%23x%20%2541"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Built anew in each round, so that the case's key is in force instead of the fixture's before
    // the lookup starts.
    test::ProviderSettings settings("IPDATA", FService.BaseURL(), c.key);
    const LookupResult result = Lookup(IPData, c.address);
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_EQ(FService.LastRequest().target, c.target);
  }
}

TEST_F(IPDataLookup, MapsEveryFieldItFills) {
  const LookupResult result = Answering(kFullAnswer, "8.8.4.4");
  ASSERT_TRUE(result.Response) << result;
  EXPECT_EQ(test::JSONWithoutTime(*result.Response),
            R"({"ip":"8.8.4.4","provider":"#IPDATA","datetime":"*","hostname":"",)"
            R"("country_code":"US","country_code3":"","country_name":"United States",)"
            R"("country_flag":"https:\/\/ipdata.co\/flags\/us.png","state":"California",)"
            R"("city":"Mountain View","zip_code":"94035","latitude":37.386,)"
            R"("longitude":-122.0838,"timezone_name":"America\/Los_Angeles",)"
            R"("timezone_offset":"-0700","isp":"Google LLC"})");
}

// A top-level "name" feeds neither the ISP nor the zone. Numbers become text as written, so 3215
// gives "3215" and 5.50 gives "5.50". A name that is itself an object or array gives an empty
// text, as does a parent of the wrong type. If "asn" occurs twice the first is used, so "First" is
// expected.
TEST_F(IPDataLookup, NestedObjectsFeedOnlyTheirOwnFields) {
  struct Case {
    const char* body;
    const char* isp;
    const char* zoneName;
    const char* zoneOffset;
  };
  const Case cases[] = {
      {R"({"city": "Paris", "name": "top level"})", "", "", ""},
      {R"({"asn": {"name": "Orange"}})", "Orange", "", ""},
      {R"({"time_zone": {"name": "Europe/Paris", "offset": "+0200"}})", "", "Europe/Paris",
       "+0200"},
      {R"({"time_zone": {"offset": 5.50}, "asn": {"name": 3215}})", "3215", "", "5.50"},
      {R"({"asn": "AS3215", "time_zone": "Europe/Paris"})", "", "", ""},
      {R"({"asn": [{"name": "Orange"}], "time_zone": null})", "", "", ""},
      {R"({"asn": {"name": {"short": "Orange"}}, "time_zone": {"name": ["Europe/Paris"]}})", "", "",
       ""},
      {R"({"asn": {"name": "First"}, "asn": {"name": "Second"}})", "First", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const LookupResult result = Answering(c.body);
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_EQ(result.Response->GetISP(), c.isp);
    EXPECT_EQ(result.Response->GetTimeZoneName(), c.zoneName);
    EXPECT_EQ(result.Response->GetTimeZoneOffset(), c.zoneOffset);
  }
}

// Blanks around a decimal text are ignored, so " -46.6333 " is read in full. A decimal comma makes
// the text unreadable and gives 0, the same value as null or a missing member. The two coordinates
// are read apart: 1e1 gives a latitude of 10 while the absent longitude stays 0.
TEST_F(IPDataLookup, CoordinatesReadFromNumbersAndDecimalTexts) {
  struct Case {
    const char* body;
    double latitude, longitude;
  };
  const Case cases[] = {
      {R"({"latitude": -23.5505, "longitude": -46.6333})", -23.5505, -46.6333},
      {R"({"latitude": "-23.5505", "longitude": " -46.6333 "})", -23.5505, -46.6333},
      {R"({"latitude": "-23,5505", "longitude": null})", 0, 0},
      {R"({"latitude": 1e1})", 10, 0},
      {R"({})", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const LookupResult result = Answering(c.body);
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    // Compares with a tolerance of a few units in the last place rather than bit for bit.
    EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLatitude()), c.latitude);
    EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLongitude()), c.longitude);
  }
}

}  // namespace
}  // namespace orbisto
