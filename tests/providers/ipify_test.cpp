/*
 * Checks IPIfy lookups against a fake HTTP service: the request's form, the mapping of the answer
 * and the errors. The location arrives as one nested object and the ISP beside it at the top
 * level, so either can be read without the other. The provider doesn't judge what a 200 body says;
 * a lookup fails through the status or through a body that is not a JSON object. As the tests
 * share no state beyond the fixture, built anew for each, they can run in any order.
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

// The underscore needs no percent-encoding either, so the key appears unchanged in the expected
// URLs.
constexpr const char* kKey = "at_0123456789abcdefGHIJKLMNOPQRS";

// "country" is a code and "timezone" an offset, whatever their names suggest. They go to the
// country code and the zone's offset, while the country's name and the zone's name stay empty.
constexpr const char* kFullAnswer = R"({
  "ip": "8.8.8.8",
  "location": {"country": "US", "region": "California", "city": "Mountain View",
               "lat": 37.40599, "lng": -122.078514, "postalCode": "94043",
               "timezone": "-07:00", "geonameId": 5375481},
  "domains": ["0d2.net", "003725.com"],
  "as": {"asn": 15169, "name": "Google LLC", "route": "8.8.8.0/24",
         "domain": "https://about.google/intl/en/", "type": "Content"},
  "isp": "Google LLC"
})";

class IPIfyLookup : public ::testing::Test {
 protected:
  // Has to set the answer before looking up, or the service would reply with its default one.
  LookupResult Answering(std::string pBody, const std::string& pIP = "8.8.8.8") {
    FService.Answer({.body = std::move(pBody)});
    return Lookup(IPIfy, pIP);
  }

  // Declared ahead of the settings, which build their URL from it while the fixture is being
  // constructed.
  FakeService FService;
  // The service's base URL carries the "api" segment.
  test::ProviderSettings FSettings{"IPIFY", FService.BaseURL() + "/api", kKey};
};

// The default URL ends in "/api" just like the one the fixture sets, so the provider itself adds
// only what follows that segment. The fixture isn't used, as its settings would hide the defaults.
TEST(IPIfySettings, PublicHTTPSEndpointAndNoBuiltInKey) {
  test::ScopedEnv url("ORBISTO_IPIFY_URL", std::nullopt);
  test::ScopedEnv key("ORBISTO_IPIFY_KEY", std::nullopt);
  auto provider = TOrbisto::New()->SelectProvider(IPIfy);
  EXPECT_EQ(provider->GetID(), "#IPIFY");
  EXPECT_EQ(provider->GetURL(), "https://geo.ipify.org/api");
  EXPECT_EQ(provider->GetAPIKey(), "");
}

// "/v1/" is joined to a base URL that already has a path, and that path must survive. Comparing
// the whole target also fixes the order of the two parameters.
TEST_F(IPIfyLookup, WireFormIsTheV1PathAndTwoParameters) {
  const LookupResult result = Lookup(IPIfy, "8.8.8.8");
  ASSERT_TRUE(result.Response) << result;
  const RecordedRequest sent = FService.LastRequest();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, std::string("/api/v1/?apiKey=") + kKey + "&ipAddress=8.8.8.8");
  EXPECT_EQ(sent.Header("User-Agent"), "Orbisto");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(test::ProviderHeaders(sent), FakeHeaders{});
  EXPECT_EQ(sent.body, "");
}

TEST_F(IPIfyLookup, KeyCannotReshapeTheRequest) {
  struct Case {
    const char* address;
    std::string key;
    const char* query;
  };
  const Case cases[] = {
      {"8.8.8.8", "", "apiKey=&ipAddress=8.8.8.8"},
      {"", "K", "apiKey=K&ipAddress="},
      {"2001:4860:4860::8888", "K", "apiKey=K&ipAddress=2001:4860:4860::8888"},
      {"8.8.8.8", "K&ipAddress=1.1.1.1", "apiKey=K%26ipAddress%3D1.1.1.1&ipAddress=8.8.8.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const LookupResult result =
        Lookup(IPIfy, c.address, [&](IOrbistoProvider& pProvider, IOrbistoRequest& pRequest) {
          pProvider.SetAPIKey(c.key);
          pRequest.SetResponseLanguage("pt-BR");  // IPIfy takes none
        });
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    const RecordedRequest sent = FService.LastRequest();
    EXPECT_EQ(sent.path, "/api/v1/");
    // The whole query is compared, so a language parameter slipping in would fail here although
    // the callback sets one.
    EXPECT_EQ(sent.query, c.query);
    EXPECT_EQ(result.Response->GetIP(), c.address);
  }
}

TEST_F(IPIfyLookup, MapsEveryFieldItFills) {
  const LookupResult result = Answering(kFullAnswer, "8.8.4.4");
  ASSERT_TRUE(result.Response) << result;
  EXPECT_EQ(test::JSONWithoutTime(*result.Response),
            R"({"ip":"8.8.4.4","provider":"#IPIFY","datetime":"*","hostname":"",)"
            R"("country_code":"US","country_code3":"","country_name":"","country_flag":"",)"
            R"("state":"California","city":"Mountain View","zip_code":"94043",)"
            R"("latitude":37.40599,"longitude":-122.078514,"timezone_name":"",)"
            R"("timezone_offset":"-07:00","isp":"Google LLC"})");
}

// Numbers and decimal texts can be mixed within one location. Anything else gives 0: a decimal
// comma, an empty text, null, true, an array or an object. The number inside [1] or {"v": 2} is
// not dug out.
TEST_F(IPIfyLookup, CoordinatesAsNumbersOrTexts) {
  // Guards the dot: parsed by the locale's rules, "-8.05" could end at -8.
  test::ScopedLocale comma(test::kCommaLocale);  // must not matter
  struct Case {
    const char* location;
    double latitude, longitude;
  };
  const Case cases[] = {
      {R"({"lat": "-8.05", "lng": -34.9})", -8.05, -34.9},
      {R"({"lat": -8.05, "lng": "-34.9"})", -8.05, -34.9},
      {R"({"lat": "-8,05", "lng": ""})", 0, 0},
      {R"({"lat": null, "lng": true})", 0, 0},
      {R"({"lat": [1], "lng": {"v": 2}})", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const LookupResult result = Answering(std::string(R"({"location": )") + c.location + "}");
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLatitude()), c.latitude);
    EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLongitude()), c.longitude);
  }
}

// An array around the location is not opened, and the top-level country and lat of the last case
// must not replace it. The whole record is compared, so a stray value in any other field would be
// noticed too.
TEST_F(IPIfyLookup, LocationThatIsNoObjectLeavesOnlyTheISP) {
  const char* const cases[] = {
      R"({"isp": "Google LLC"})",
      R"({"isp": "Google LLC", "location": "US"})",
      R"({"isp": "Google LLC", "location": [{"country": "US"}], "country": "US", "lat": 1})",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    const LookupResult result = Answering(body);
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_EQ(test::JSONWithoutTime(*result.Response),
              R"({"ip":"8.8.8.8","provider":"#IPIFY","datetime":"*","hostname":"",)"
              R"("country_code":"","country_code3":"","country_name":"","country_flag":"",)"
              R"("state":"","city":"","zip_code":"","latitude":0,"longitude":0,)"
              R"("timezone_name":"","timezone_offset":"","isp":"Google LLC"})");
  }
}

// The first answer reports an error in its body but has no failing status, so it passes as a
// record without an ISP. The same body with status 403 fails, which shows that the status decides
// and not the "code" member.
TEST_F(IPIfyLookup, NoAnswerCheckOfItsOwn) {
  const LookupResult passed = Answering(R"({"code": 403, "messages": "Access restricted."})");
  ASSERT_TRUE(passed.Response) << passed;
  EXPECT_EQ(passed.Response->GetISP(), "");

  struct Case {
    FakeAnswer answer;
    TOrbistoExceptionKind kind;
    const char* message;
  };
  const Case cases[] = {
      {{.status = 403, .body = R"({"code": 403, "messages": "Access restricted."})"},
       orbEXCEPTION_API,
       R"({"code": 403, "messages": "Access restricted."})"},
      {{.body = R"([{"isp": "Google LLC"}])"}, orbEXCEPTION_UNKNOWN, "Invalid class typecast"},
      {{.body = "8.8.8.8"}, orbEXCEPTION_JSON_INVALID, "JSON invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    FService.Answer(c.answer);
    const LookupResult result = Lookup(IPIfy, "8.8.8.8");
    // Skips to the next case when no error came back, since the checks below read through
    // result.Error.
    if (!result.Error) {
      ADD_FAILURE() << "Value of: result.Error\n" << result;
      continue;
    }
    EXPECT_EQ(result.Error->Kind(), c.kind);
    EXPECT_STREQ(result.Error->what(), c.message);
    EXPECT_EQ(result.Error->Provider(), "#IPIFY");
    // Cases that set no status are compared with FakeAnswer's default, so a reading error must
    // report the status it was received with.
    EXPECT_EQ(result.Error->StatusCode(), c.answer.status);
    EXPECT_EQ(result.Error->URL(),
              FService.BaseURL() + "/api/v1/?apiKey=" + kKey + "&ipAddress=8.8.8.8");
  }
}

}  // namespace
}  // namespace orbisto
