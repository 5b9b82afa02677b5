/*
 * Drives lookups through the GeolocationIO provider against a fake HTTP service and checks both
 * the request that goes out and the record or error that comes back. The fixture points the
 * provider's settings at the service, a test may set an answer, and then a lookup runs. Its result
 * holds a Response or an Error, while the request stays readable through LastRequest until the
 * next lookup. An answer therefore has to be set before the lookup, and the recorded request read
 * right after it.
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

// Made of letters and digits alone, so it stands in the expected URLs exactly as written, with no
// percent-encoding.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// The coordinates are texts and the offset is a number here, so the mapping test covers both
// conversions: "37.42240" comes out as 37.4224 and -8 as "-8". Members without a place in the
// record, such as the currency, must not disturb the rest.
constexpr const char* kFullAnswer = R"({
  "ip": "8.8.8.8", "hostname": "dns.google", "continent_code": "NA",
  "continent_name": "North America", "country_code2": "US", "country_code3": "USA",
  "country_name": "United States", "country_name_official": "United States of America",
  "country_capital": "Washington, D.C.", "state_prov": "California", "state_code": "US-CA",
  "district": "Santa Clara", "city": "Mountain View", "zipcode": "94043-1351",
  "latitude": "37.42240", "longitude": "-122.08421", "is_eu": false, "calling_code": "+1",
  "country_tld": ".us", "languages": "en-US,es-US,haw,fr",
  "country_flag": "https://ipgeolocation.io/static/flags/us_64.png", "geoname_id": "6301403",
  "isp": "Google LLC", "connection_type": "", "organization": "Google LLC",
  "currency": {"code": "USD", "name": "US Dollar", "symbol": "$"},
  "time_zone": {"name": "America/Los_Angeles", "offset": -8, "offset_with_dst": -7,
                "current_time": "2024-05-01 06:20:30.123-0700", "is_dst": true, "dst_savings": 1}
})";

class GeolocationIOLookup : public ::testing::Test {
 protected:
  // Sets the answer before the lookup, because the lookup consumes it. Status and content type
  // stay at the defaults of FakeAnswer; a test that needs another status calls FService.Answer
  // itself.
  LookupResult Answering(std::string pBody, const std::string& pIP = "8.8.8.8") {
    FService.Answer({.body = std::move(pBody)});
    return Lookup(GeolocationIO, pIP);
  }

  // Must be declared before FSettings: members are initialised in declaration order, and the
  // settings need the base URL of a service that already exists.
  FakeService FService;
  test::ProviderSettings FSettings{"GEOLOCATIONIO", FService.BaseURL(), kKey};
};

// Stands outside the fixture because its settings would put the fake URL and key in place of the
// defaults. Both variables are given no value for the length of the test, so an environment that
// defines them does not change the result.
TEST(GeolocationIOSettings, PublicHTTPSEndpointAndNoBuiltInKey) {
  test::ScopedEnv url("ORBISTO_GEOLOCATIONIO_URL", std::nullopt);
  test::ScopedEnv key("ORBISTO_GEOLOCATIONIO_KEY", std::nullopt);
  auto provider = TOrbisto::New()->SelectProvider(GeolocationIO);
  EXPECT_EQ(provider->GetID(), "#GEOLOCATIONIO");
  EXPECT_EQ(provider->GetURL(), "https://api.ipgeolocation.io");
  EXPECT_EQ(provider->GetAPIKey(), "");
}

// No answer is set, so the service's default one must be enough for a Response. The target is
// compared as a whole, which fixes the parameter order as well: key, address, language. The
// language is "en" although the test chooses none.
TEST_F(GeolocationIOLookup, WireFormIsTheIpgeoPathAndThreeParameters) {
  const LookupResult result = Lookup(GeolocationIO, "8.8.8.8");
  ASSERT_TRUE(result.Response) << result;
  const RecordedRequest sent = FService.LastRequest();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, std::string("/ipgeo?apiKey=") + kKey + "&ip=8.8.8.8&lang=en");
  EXPECT_EQ(sent.Header("User-Agent"), "Orbisto");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  // The key travels in the query, so no header of the provider's own is expected.
  EXPECT_EQ(test::ProviderHeaders(sent), FakeHeaders{});
  EXPECT_EQ(sent.body, "");
}

TEST_F(GeolocationIOLookup, KeyAndLanguageCannotReshapeTheRequest) {
  struct Case {
    const char* address;
    std::optional<std::string> key;       // nullopt: the one from the settings
    std::optional<std::string> language;  // nullopt: the default
    const char* query;
  };
  const Case cases[] = {
      {"8.8.8.8", "", std::nullopt, "apiKey=&ip=8.8.8.8&lang=en"},
      {"8.8.8.8", std::nullopt, "", "apiKey=K&ip=8.8.8.8&lang="},
      {"8.8.8.8", std::nullopt, "pt-BR", "apiKey=K&ip=8.8.8.8&lang=pt-BR"},
      {"", std::nullopt, std::nullopt, "apiKey=K&ip=&lang=en"},
      {"2001:4860:4860::8888", std::nullopt, std::nullopt,
       "apiKey=K&ip=2001:4860:4860::8888&lang=en"},
      {"8.8.8.8", "k&lang=ru", "en&apiKey=x",
       "apiKey=k%26lang%3Dru&ip=8.8.8.8&lang=en%26apiKey%3Dx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const LookupResult result = Lookup(GeolocationIO, c.address,
                                       [&](IOrbistoProvider& pProvider, IOrbistoRequest& pRequest) {
                                         // A case without a key sends "K", which is why the
                                         // expected queries show apiKey=K.
                                         pProvider.SetAPIKey(c.key.value_or("K"));
                                         // The setter is skipped for nullopt so that the default
                                         // "en" shows. An empty text is a choice of its own and
                                         // gives "lang=".
                                         if (c.language) {
                                           pRequest.SetResponseLanguage(*c.language);
                                         }
                                       });
    // Reports and moves on rather than asserting, so one failing case does not hide the later
    // ones. The continue also keeps the lines below from reading a missing Response.
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    const RecordedRequest sent = FService.LastRequest();
    EXPECT_EQ(sent.path, "/ipgeo");
    EXPECT_EQ(sent.query, c.query);
    EXPECT_EQ(result.Response->GetIP(), c.address);
  }
}

TEST_F(GeolocationIOLookup, MapsAllSixteenFields) {
  const LookupResult result = Answering(kFullAnswer, "8.8.4.4");
  ASSERT_TRUE(result.Response) << result;
  // The time differs from run to run, so it is compared as "*".
  EXPECT_EQ(test::JSONWithoutTime(*result.Response),
            R"({"ip":"8.8.4.4","provider":"#GEOLOCATIONIO","datetime":"*",)"
            R"("hostname":"dns.google","country_code":"US","country_code3":"USA",)"
            R"("country_name":"United States",)"
            R"("country_flag":"https:\/\/ipgeolocation.io\/static\/flags\/us_64.png",)"
            R"("state":"California","city":"Mountain View","zip_code":"94043-1351",)"
            R"("latitude":37.4224,"longitude":-122.08421,)"
            R"("timezone_name":"America\/Los_Angeles","timezone_offset":"-8","isp":"Google LLC"})");
}

// A coordinate that can't be read becomes 0: the empty text, null and "-46,6333" with its decimal
// comma. "1e1" is read as 10. Offsets are kept as written, so the number 5.50 gives "5.50" and not
// "5.5", which it would become on a detour through a double.
TEST_F(GeolocationIOLookup, CoordinatesAsNumbersOrTextsAndOffsetsKeepTheirText) {
  // With a decimal comma in force, a parser that follows the locale would stop at the dot and read
  // "37.42240" as 37.
  test::ScopedLocale comma(test::kCommaLocale);  // must not matter
  struct Case {
    const char* body;
    double latitude, longitude;
    const char* offset;
  };
  const Case cases[] = {
      {R"({"latitude": "37.42240", "longitude": -122.08421, "time_zone": {"offset": -5}})", 37.4224,
       -122.08421, "-5"},
      {R"({"latitude": 19.07283, "longitude": "72.88261", "time_zone": {"offset": 5.50}})",
       19.07283, 72.88261, "5.50"},
      {R"({"latitude": "", "longitude": "-46,6333", "time_zone": {"offset": "+05:30"}})", 0, 0,
       "+05:30"},
      {R"({"latitude": null, "longitude": "1e1", "time_zone": {"offset": null}})", 0, 10, ""},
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
    EXPECT_EQ(result.Response->GetTimeZoneOffset(), c.offset);
  }
}

// An array around the object is not unwrapped, and in the last case the top-level name and offset
// must not stand in for the missing zone. The city is checked too, to show that the rest of the
// body was still read.
TEST_F(GeolocationIOLookup, TimeZoneThatIsNoObjectReadsNothing) {
  const char* const cases[] = {
      R"({"city": "Recife"})",
      R"({"city": "Recife", "time_zone": "America/Recife"})",
      R"({"city": "Recife", "time_zone": [{"name": "America/Recife", "offset": -3}]})",
      R"({"city": "Recife", "time_zone": null, "name": "top", "offset": 1})",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    const LookupResult result = Answering(body);
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_EQ(result.Response->GetCity(), "Recife");
    EXPECT_EQ(result.Response->GetTimeZoneName(), "");
    EXPECT_EQ(result.Response->GetTimeZoneOffset(), "");
  }
}

TEST_F(GeolocationIOLookup, NoAnswerCheckOfItsOwn) {
  // An error text in a 200 answer is not looked at; the record simply stays empty.
  const LookupResult passed = Answering(R"({"message": "Provided API key is not valid."})");
  ASSERT_TRUE(passed.Response) << passed;
  EXPECT_EQ(passed.Response->GetCountryCode(), "");

  struct Case {
    FakeAnswer answer;
    TOrbistoExceptionKind kind;
    const char* message;
  };
  // A status of 401 makes the whole body the message, with no member picked out of it. An array
  // and a bare string are valid JSON but not the object the provider reads, so they fail later,
  // with another kind and message.
  const Case cases[] = {
      {{.status = 401, .body = R"({"message": "Provided API key is not valid."})"},
       orbEXCEPTION_API,
       R"({"message": "Provided API key is not valid."})"},
      {{.body = R"([{"city": "Recife"}])"}, orbEXCEPTION_UNKNOWN, "Invalid class typecast"},
      {{.body = "\"8.8.8.8\""}, orbEXCEPTION_UNKNOWN, "Invalid class typecast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    FService.Answer(c.answer);
    const LookupResult result = Lookup(GeolocationIO, "8.8.8.8");
    if (!result.Error) {
      ADD_FAILURE() << "Value of: result.Error\n" << result;
      continue;
    }
    EXPECT_EQ(result.Error->Kind(), c.kind);
    EXPECT_STREQ(result.Error->what(), c.message);
    EXPECT_EQ(result.Error->Provider(), "#GEOLOCATIONIO");
    // A failure while reading the body still carries the status and URL of the exchange, just as
    // one caused by the status does.
    EXPECT_EQ(result.Error->StatusCode(), c.answer.status);
    EXPECT_EQ(result.Error->URL(),
              FService.BaseURL() + "/ipgeo?apiKey=" + kKey + "&ip=8.8.8.8&lang=en");
  }
}

}  // namespace
}  // namespace orbisto
