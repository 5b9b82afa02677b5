/*
 * Checks IPLabstack lookups against a fake service: the path and bearer header of the request, and
 * how flat and nested members of the answer end up in response fields. The fixture holds the fake
 * and the settings that lead to it. Tests of the answer go through Answering, which sets the body
 * and then does the lookup, while tests of the request call Lookup and read LastRequest
 * afterwards.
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

constexpr const char* kKey = "Ab3_De5fGh7jKl9mNp1qRs3tUv5wXy7zAb9cDe1fGh3jKl5mNp7qR";

// Several members sit close to the ones that are mapped, so a wrong pick shows: "region_code"
// beside "region", the zone's "id" beside its "name", and "GOOGLE" under "as" beside "Google LLC"
// under "organization".
constexpr const char* kFullAnswer = R"({
  "ip": "8.8.8.8", "hostname": "dns.google", "city": "Mountain View",
  "region": "California", "region_code": "CA", "postal": "94043", "country": "United States",
  "country_code": "US", "continent": "North America", "continent_code": "NA",
  "latitude": 37.4056, "longitude": -122.0775,
  "time_zone": {"id": "America/Los_Angeles", "name": "Pacific Daylight Time",
                "abbr": "PDT", "offset": "-07:00", "time": "2024-05-01T10:20:30-07:00"},
  "currency": {"name": "US Dollar", "code": "USD", "symbol": "$"},
  "languages": [{"name": "English", "code": "en"}],
  "organization": {"name": "Google LLC", "domain": "google.com"},
  "as": {"number": 15169, "name": "GOOGLE", "route": "8.8.8.0/24"},
  "flags": []
})";

class IPLabstackLookup : public ::testing::Test {
 protected:
  // The body has to be set before Lookup, since the lookup is what fetches it. The address is a
  // separate argument, so a test can ask for one that differs from the "ip" in the body.
  LookupResult Answering(std::string pBody, const std::string& pIP = "8.8.8.8") {
    FService.Answer({.body = std::move(pBody)});
    return Lookup(IPLabstack, pIP);
  }

  FakeService FService;
  // Needs FService already built for its BaseURL, so the order of these two members matters.
  test::ProviderSettings FSettings{"IPLABSTACK", FService.BaseURL(), kKey};
};

TEST_F(IPLabstackLookup, WireFormIsTheAddressUnderApiV1WithABearerToken) {
  const LookupResult result = Lookup(IPLabstack, "8.8.8.8");
  ASSERT_TRUE(result.Response) << result;
  const RecordedRequest sent = FService.LastRequest();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/api/v1/8.8.8.8");
  EXPECT_EQ(sent.Header("User-Agent"), "Orbisto");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  // Comparing the whole list, not one header, makes an added header fail too. User-Agent and
  // Accept are not in that list and so are checked on their own above.
  EXPECT_EQ(test::ProviderHeaders(sent),
            (FakeHeaders{{"Authorization", std::string("Bearer ") + kKey}}));
  EXPECT_EQ(sent.body, "");
}

TEST_F(IPLabstackLookup, AnEmptyKeyStillSendsTheBearerWord) {
  // The key here is three blanks, not a missing one; the header must still go out exactly once.
  test::ProviderSettings keyless("IPLABSTACK", FService.BaseURL(), "   ");
  ASSERT_TRUE(Lookup(IPLabstack, "8.8.8.8").Response);
  const RecordedRequest sent = FService.LastRequest();
  EXPECT_EQ(sent.HeaderCount("Authorization"), 1u);
  // "Bearer " on the wire; the fake drops the trailing blank.
  EXPECT_EQ(sent.Header("Authorization").substr(0, 6), "Bearer");
}

TEST_F(IPLabstackLookup, MapsEveryFieldItFills) {
  const LookupResult result = Answering(kFullAnswer, "8.8.4.4");
  ASSERT_TRUE(result.Response) << result;
  EXPECT_EQ(test::JSONWithoutTime(*result.Response),
            R"({"ip":"8.8.4.4","provider":"#IPLABSTACK","datetime":"*",)"
            R"("hostname":"dns.google","country_code":"US","country_code3":"",)"
            R"("country_name":"United States","country_flag":"","state":"California",)"
            R"("city":"Mountain View","zip_code":"94043","latitude":37.4056,)"
            R"("longitude":-122.0775,"timezone_name":"Pacific Daylight Time",)"
            R"("timezone_offset":"-07:00","isp":"Google LLC"})");
}

TEST_F(IPLabstackLookup, NestedObjectsFeedOnlyTheirOwnFields) {
  struct Case {
    const char* body;
    const char* isp;
    const char* zoneName;
    const char* zoneOffset;
  };
  // Members count only inside their own object: a top-level "name" or "offset" feeds nothing, and
  // a text or array in place of the object leaves its fields empty. The number 5.50 keeps its
  // written form and does not become 5.5. When "time_zone" occurs twice, the first one wins.
  const Case cases[] = {
      {R"({"city": "Lisboa", "name": "top level", "offset": "+01:00"})", "", "", ""},
      {R"({"organization": "Google LLC"})", "", "", ""},
      {R"({"organization": {"name": "MEO"}})", "MEO", "", ""},
      {R"({"time_zone": {"name": "Europe/Lisbon", "offset": "+01:00"}})", "", "Europe/Lisbon",
       "+01:00"},
      {R"({"time_zone": {"offset": 5.50}})", "", "", "5.50"},
      {R"({"time_zone": "Europe/Lisbon", "organization": ["MEO"]})", "", "", ""},
      {R"({"organization": {"name": null}, "time_zone": {"name": {"long": "x"}}})", "", "", ""},
      {R"({"time_zone": {"name": "First"}, "time_zone": {"name": "Second"}})", "", "First", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const LookupResult result = Answering(c.body);
    // Recorded without leaving the function, so one bad row does not hide the results of those
    // after it.
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_EQ(result.Response->GetISP(), c.isp);
    EXPECT_EQ(result.Response->GetTimeZoneName(), c.zoneName);
    EXPECT_EQ(result.Response->GetTimeZoneOffset(), c.zoneOffset);
  }
}

TEST_F(IPLabstackLookup, CoordinatesReadFromNumbersAndDecimalTexts) {
  struct Case {
    const char* body;
    double latitude, longitude;
  };
  // A decimal text counts as much as a number, but it must be readable as a whole: "38,7223" gives
  // 0, not 38. An object gives 0 as well, and the lookup still succeeds.
  const Case cases[] = {
      {R"({"latitude": 38.7223, "longitude": -9.1393})", 38.7223, -9.1393},
      {R"({"latitude": "38.7223", "longitude": "-9.1393"})", 38.7223, -9.1393},
      {R"({"latitude": "38,7223", "longitude": {"value": 1}})", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const LookupResult result = Answering(c.body);
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLatitude()), c.latitude);
    EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLongitude()), c.longitude);
  }
}

}  // namespace
}  // namespace orbisto
