/*
 * Runs lookups for the GeolocationAPI provider against a fake local service and checks both the
 * request sent and the record built from the answer. The fixture points the provider's settings at
 * the service; a test then sets a body, looks an address up and reads the result. Only two country
 * codes and the coordinates may reach the record, and odd values for these leave a field empty or
 * zero without failing the lookup.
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

// Country data rather than a location: names and regions here must not reach the record.
constexpr const char* kFullAnswer = R"({
  "continent": "North America", "address_format": null, "alpha2": "US", "alpha3": "USA",
  "country_code": "1", "international_prefix": "011", "ioc": "USA", "gec": "US",
  "name": "United States", "national_destination_code_lengths": [3],
  "national_number_lengths": [10], "national_prefix": "1", "number": "840",
  "region": "Americas", "subregion": "Northern America", "world_region": "AMER",
  "un_locode": "US", "nationality": "American", "postal_code": true,
  "unofficial_names": ["United States", "Vereinigte Staaten von Amerika"],
  "languages_official": ["en"], "languages_spoken": ["en"],
  "geo": {"latitude": 37.09024, "latitude_dec": "39.44325637817383",
          "longitude": -95.712891, "longitude_dec": "-98.95733642578125",
          "max_latitude": 71.5388001, "max_longitude": -66.885417,
          "min_latitude": 18.7763, "min_longitude": 170.5957,
          "bounds": {"northeast": {"lat": 71.5388001, "lng": -66.885417},
                     "southwest": {"lat": 18.7763, "lng": 170.5957}}},
  "currency_code": "USD", "start_of_week": "sunday"
})";

class GeolocationAPILookup : public ::testing::Test {
 protected:
  // The body has to be set before the lookup, which fetches it. The whole result is returned, not
  // just the response, so that a failing test can print it.
  LookupResult Answering(std::string pBody, const std::string& pIP = "8.8.8.8") {
    FService.Answer({.body = std::move(pBody)});
    return Lookup(GeolocationAPI, pIP);
  }

  // Must stay declared before FSettings, whose initialiser calls BaseURL(). Members are built in
  // order of declaration and destroyed in reverse, so the service also outlives the settings that
  // point to it.
  FakeService FService;
  test::ProviderSettings FSettings{"GEOLOCATIONAPI", FService.BaseURL(), std::nullopt};
};

TEST_F(GeolocationAPILookup, WireFormIsAGetAfterTheGeolocateSegment) {
  // No body is set here, so the fake service's own default answer must be enough for a response;
  // the checks after that concern only the request.
  const LookupResult result = Lookup(GeolocationAPI, "8.8.8.8");
  ASSERT_TRUE(result.Response) << result;
  const RecordedRequest sent = FService.LastRequest();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/geolocate/8.8.8.8");
  EXPECT_EQ(sent.Header("User-Agent"), "Orbisto");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(test::ProviderHeaders(sent), FakeHeaders{});
  EXPECT_EQ(sent.body, "");
}

TEST_F(GeolocationAPILookup, AKeyIsNeverSent) {
  // The expected target is the same as without a key, so a configured key must not turn up in the
  // path or as a query.
  test::ExpectNoKeySent(GeolocationAPI, "GEOLOCATIONAPI", FService, "/geolocate/8.8.8.8");
}

TEST_F(GeolocationAPILookup, FillsOnlyCountryCodesAndCoordinates) {
  const LookupResult result = Answering(kFullAnswer, "8.8.4.4");
  ASSERT_TRUE(result.Response) << result;
  // The coordinates are those of "latitude" and "longitude" in "geo", not the "_dec" strings
  // beside them, which hold another point (39.44, -98.95). The time changes from run to run and is
  // therefore compared as "*".
  EXPECT_EQ(test::JSONWithoutTime(*result.Response),
            R"({"ip":"8.8.4.4","provider":"#GEOLOCATIONAPI","datetime":"*","hostname":"",)"
            R"("country_code":"US","country_code3":"USA","country_name":"","country_flag":"",)"
            R"("state":"","city":"","zip_code":"","latitude":37.09024,"longitude":-95.712891,)"
            R"("timezone_name":"","timezone_offset":"","isp":""})");
}

TEST_F(GeolocationAPILookup, CoordinatesComeOnlyFromAGeoObject) {
  struct Case {
    const char* body;
    double latitude, longitude;
  };
  // Each coordinate is read by itself, so one may be missing while the other is kept. Strings
  // count if they are decimal numbers, exponent included; "-14,5" gives 0 and not -14. Coordinates
  // beside "geo", or in an array under it, are ignored, and of two "geo" objects the first counts.
  const Case cases[] = {
      {R"({"alpha2": "BR", "latitude": 1, "longitude": 2})", 0, 0},
      {R"({"geo": {"latitude": -14.235004}})", -14.235004, 0},
      {R"({"geo": {"longitude": -51.92528}})", 0, -51.92528},
      {R"({"geo": {"latitude": "-14.5", "longitude": "-51.9E0"}})", -14.5, -51.9},
      {R"({"geo": {"latitude": "-14,5", "longitude": "abc"}})", 0, 0},
      {R"({"geo": {"latitude": null, "longitude": true}})", 0, 0},
      {R"({"geo": "-14.2,-51.9"})", 0, 0},
      {R"({"geo": [{"latitude": 1, "longitude": 2}]})", 0, 0},
      {R"({"geo": null})", 0, 0},
      {R"({"geo": {"latitude": 1, "longitude": 2}, "geo": {"latitude": 3, "longitude": 4}})", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const LookupResult result = Answering(c.body);
    // ASSERT_TRUE would end the test at the first bad row. Recording the failure and moving on
    // runs the other rows and keeps the lines below from reading an absent response.
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLatitude()), c.latitude);
    EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLongitude()), c.longitude);
  }
}

TEST_F(GeolocationAPILookup, CountryCodesAreReadAsText) {
  // An object has no text, so the first code stays empty, while the number 840 is taken over as
  // its digits. Neither makes the lookup fail.
  const LookupResult result = Answering(R"({"alpha2": {"code": "US"}, "alpha3": 840})");
  ASSERT_TRUE(result.Response) << result;
  EXPECT_EQ(result.Response->GetCountryCode(), "");
  EXPECT_EQ(result.Response->GetCountryCode3(), "840");
}

}  // namespace
}  // namespace orbisto
