/*
 * Runs IP2Location lookups against a fake HTTP service and checks the request, the mapping and the
 * provider's own test of the answer. That test comes before the mapping: a readable "response"
 * member other than "OK" turns a 200 answer into an API error. Past it, most fields come from the
 * top level of the body, while the three-letter country code, the flag and the zone name come from
 * two nested add-on objects. Tests set an answer first, look up, then read the result or the
 * recorded request.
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

// Needs no percent-encoding, so the expected URLs can join it in unchanged.
constexpr const char* kKey = "ABCDE12345";
// Closes each expected query in these tests, after the language. The two names in addon are those
// of the nested objects in the full answer, and the comma between them goes out unescaped.
constexpr const char* kFixedParameters = "&format=json&package=WS24&addon=country,time_zone_info";

// Holds two forms of the zone's offset: "-03:00" in time_zone and -10800 seconds in gmt_offset,
// which is the same three hours. The record takes the first. The city has an accented letter, so
// the mapping test also shows how such text is written out.
constexpr const char* kFullAnswer = R"({
  "response": "OK", "country_code": "BR", "country_name": "Brazil",
  "region_name": "Sao Paulo", "city_name": "São Paulo", "latitude": -23.5475,
  "longitude": -46.63611, "zip_code": "01000-000", "time_zone": "-03:00",
  "isp": "Claro S.A.", "domain": "claro.com.br", "net_speed": "DSL", "idd_code": "55",
  "area_code": "011", "weather_station_code": "BRXX0232", "weather_station_name": "Sao Paulo",
  "mcc": "-", "mnc": "-", "mobile_brand": "-", "elevation": "769", "usage_type": "ISP/MOB",
  "address_type": "U", "category": "IAB19-18", "category_name": "Internet Technology",
  "country": {"name": "Brazil", "alpha3_code": "BRA", "numeric_code": 76,
              "demonym": "Brazilian", "flag": "https://cdn.ip2location.com/assets/img/flags/br.png",
              "capital": "Brasilia", "total_area": 8515767, "population": 212559417,
              "currency": {"code": "BRL", "name": "Brazilian Real", "symbol": "R$"},
              "language": {"code": "PT", "name": "Portuguese"}, "tld": "br"},
  "time_zone_info": {"olson": "America/Sao_Paulo", "current_time": "2024-05-01T10:20:30-03:00",
                     "gmt_offset": -10800, "is_dst": "no", "sunrise": "06:37",
                     "sunset": "17:45"},
  "credits_consumed": 25
})";

class IP2LocationLookup : public ::testing::Test {
 protected:
  // The order matters: the answer has to be in place when the lookup's request arrives. The body
  // is moved on, as it isn't needed here again.
  LookupResult Answering(std::string pBody, const std::string& pIP = "8.8.8.8") {
    FService.Answer({.body = std::move(pBody)});
    return Lookup(IP2Location, pIP);
  }

  // The settings below take their URL from this service, so it has to be constructed first, and
  // members are constructed in the order they are declared.
  FakeService FService;
  test::ProviderSettings FSettings{"IP2LOCATION", FService.BaseURL(), kKey};
};

// Uses no fixture, since that would override the very defaults under test. No lookup is made
// either, so nothing is sent to the public endpoint.
TEST(IP2LocationSettings, PublicHTTPSEndpointAndNoBuiltInKey) {
  test::ScopedEnv url("ORBISTO_IP2LOCATION_URL", std::nullopt);
  test::ScopedEnv key("ORBISTO_IP2LOCATION_KEY", std::nullopt);
  auto provider = TOrbisto::New()->SelectProvider(IP2Location);
  EXPECT_EQ(provider->GetID(), "#IP2LOCATION");
  EXPECT_EQ(provider->GetURL(), "https://api.ip2location.com");
  EXPECT_EQ(provider->GetAPIKey(), "");
}

// The path ends in a slash before the query, and the comparison of the whole target would notice
// its loss. The six parameters are key, ip and lang, followed by the three fixed ones.
TEST_F(IP2LocationLookup, WireFormIsTheV2PathAndSixParameters) {
  const LookupResult result = Lookup(IP2Location, "8.8.8.8");
  ASSERT_TRUE(result.Response) << result;
  const RecordedRequest sent = FService.LastRequest();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target,
            std::string("/v2/?key=") + kKey + "&ip=8.8.8.8&lang=en" + kFixedParameters);
  EXPECT_EQ(sent.Header("User-Agent"), "Orbisto");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(test::ProviderHeaders(sent), FakeHeaders{});
  EXPECT_EQ(sent.body, "");
}

// The awkward case tries to smuggle in a second format and a second addon. Encoding turns
// "K&format=xml" into "K%26format%3Dxml", so it stays part of the key. Address colons are left
// alone, and empty values still send their names.
TEST_F(IP2LocationLookup, KeyAndLanguageCannotReshapeTheRequest) {
  struct Case {
    const char* address;
    std::optional<std::string> key;       // nullopt: the one from the settings
    std::optional<std::string> language;  // nullopt: the default
    const char* query;                    // before the fixed parameters
  };
  const Case cases[] = {
      {"8.8.8.8", "", "", "key=&ip=8.8.8.8&lang="},
      {"8.8.8.8", std::nullopt, "pt-BR", "key=K&ip=8.8.8.8&lang=pt-BR"},
      {"", std::nullopt, std::nullopt, "key=K&ip=&lang=en"},
      {"2001:4860:4860::8888", std::nullopt, std::nullopt, "key=K&ip=2001:4860:4860::8888&lang=en"},
      {"8.8.8.8", "K&format=xml", "en&addon=x",
       "key=K%26format%3Dxml&ip=8.8.8.8&lang=en%26addon%3Dx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const LookupResult result =
        Lookup(IP2Location, c.address, [&](IOrbistoProvider& pProvider, IOrbistoRequest& pRequest) {
          // Cases that name no key use "K", matching key=K in the expected queries.
          pProvider.SetAPIKey(c.key.value_or("K"));
          // An empty language is still set and sends "lang="; with nullopt the request keeps its
          // default, "en".
          if (c.language) {
            pRequest.SetResponseLanguage(*c.language);
          }
        });
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    const RecordedRequest sent = FService.LastRequest();
    EXPECT_EQ(sent.path, "/v2/");
    // Adding the fixed part to the expectation shows that format=json and the addon list stay
    // intact whatever the key and language contain.
    EXPECT_EQ(sent.query, c.query + std::string(kFixedParameters));
    EXPECT_EQ(result.Response->GetIP(), c.address);
  }
}

TEST_F(IP2LocationLookup, MapsEveryFieldItFills) {
  const LookupResult result = Answering(kFullAnswer, "200.147.67.142");
  ASSERT_TRUE(result.Response) << result;
  EXPECT_EQ(test::JSONWithoutTime(*result.Response),
            R"({"ip":"200.147.67.142","provider":"#IP2LOCATION","datetime":"*","hostname":"",)"
            R"("country_code":"BR","country_code3":"BRA","country_name":"Brazil",)"
            R"("country_flag":"https:\/\/cdn.ip2location.com\/assets\/img\/flags\/br.png",)"
            R"("state":"Sao Paulo","city":"S\u00E3o Paulo","zip_code":"01000-000",)"
            R"("latitude":-23.5475,"longitude":-46.63611,)"
            R"("timezone_name":"America\/Sao_Paulo","timezone_offset":"-03:00",)"
            R"("isp":"Claro S.A."})");
}

// A text, null or an array in place of an add-on leaves its fields empty without failing the
// lookup. In the third case the top-level alpha3_code and olson, both "top", must not be picked up
// instead. Country code and offset don't depend on the add-ons, so they are expected in all four
// cases.
TEST_F(IP2LocationLookup, AddOnsThatAreNoObjectReadNothing) {
  struct Case {
    const char* body;
    const char* countryCode3;
    const char* timeZoneName;
  };
  const Case cases[] = {
      {R"({"country_code": "BR", "time_zone": "-03:00"})", "", ""},
      {R"({"country_code": "BR", "time_zone": "-03:00", "country": "Brazil",)"
       R"( "time_zone_info": "America/Sao_Paulo"})",
       "", ""},
      {R"({"country_code": "BR", "time_zone": "-03:00", "country": [{"alpha3_code": "BRA"}],)"
       R"( "time_zone_info": null, "alpha3_code": "top", "olson": "top"})",
       "", ""},
      {R"({"country_code": "BR", "time_zone": "-03:00", "country": {"alpha3_code": "BRA"},)"
       R"( "time_zone_info": {"olson": "America/Sao_Paulo"}})",
       "BRA", "America/Sao_Paulo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const LookupResult result = Answering(c.body);
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    const auto& r = *result.Response;
    EXPECT_EQ(r.GetCountryCode(), "BR");
    EXPECT_EQ(r.GetTimeZoneOffset(), "-03:00");
    EXPECT_EQ(r.GetCountryCode3(), c.countryCode3);
    EXPECT_EQ(r.GetTimeZoneName(), c.timeZoneName);
    EXPECT_EQ(r.GetCountryName(), "");
    EXPECT_EQ(r.GetCountryFlag(), "");
    EXPECT_EQ(r.GetHostName(), "");
  }
}

// Members may arrive in another type than usual. A numeric zip code of 1000 becomes "1000", the
// offset 5.50 keeps its trailing zero, and null gives an empty text. "-46,63611" is not read as
// far as the comma, to -46; it counts as unreadable and gives 0.
TEST_F(IP2LocationLookup, NumbersAsTextsAndOffsetsKeepTheirText) {
  const LookupResult result =
      Answering(R"({"latitude": "-23.5475", "longitude": "-46,63611", "time_zone": 5.50,)"
                R"( "zip_code": 1000, "isp": null})");
  ASSERT_TRUE(result.Response) << result;
  EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLatitude()), -23.5475);
  EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLongitude()), 0);
  EXPECT_EQ(result.Response->GetTimeZoneOffset(), "5.50");
  EXPECT_EQ(result.Response->GetZipCode(), "1000");
  EXPECT_EQ(result.Response->GetISP(), "");
}

// The value of "response" becomes the message, turned into text where needed: 10001 gives "10001"
// and false gives "false". The comparison is case-sensitive, so "ok" fails. Null and the empty
// text fail too, with an empty message. Country data beside a failing response doesn't rescue the
// lookup, and of two "response" members the first decides.
TEST_F(IP2LocationLookup, AResponseOtherThanOKFails) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"response": "INVALID ACCOUNT"})", "INVALID ACCOUNT"},
      {R"({"response": "INSUFFICIENT CREDIT", "country_code": "BR"})", "INSUFFICIENT CREDIT"},
      {R"({"response": "chave inválida \"x\""})", "chave inválida \"x\""},
      {R"({"response": null})", ""},
      {R"({"response": ""})", ""},
      {R"({"response": "ok"})", "ok"},
      {R"({"response": 10001})", "10001"},
      {R"({"response": false})", "false"},
      {R"({"response": "MISSING PARAMETER", "response": "OK"})", "MISSING PARAMETER"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    const LookupResult result = Answering(body);
    if (!result.Error) {
      ADD_FAILURE() << "Value of: result.Error\n" << result;
      continue;
    }
    EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_API);
    EXPECT_STREQ(result.Error->what(), message);
    EXPECT_EQ(result.Error->Provider(), "#IP2LOCATION");
    // The exchange itself succeeded; the failure comes from the body, so the error reports 200
    // together with the API kind.
    EXPECT_EQ(result.Error->StatusCode(), 200);
    EXPECT_EQ(result.Error->Method(), "GET");
    EXPECT_EQ(result.Error->URL(),
              FService.BaseURL() + "/v2/?key=" + kKey + "&ip=8.8.8.8&lang=en" + kFixedParameters);
  }
}

// A missing "response", an object or an array has no text to compare and lets the answer through,
// unlike null, which fails. With the member given twice, a first "OK" passes even when the second
// is an error, the mirror image of the duplicate case in the failing table.
TEST_F(IP2LocationLookup, OKOrAnUnreadableResponsePassesTheCheck) {
  const char* const cases[] = {
      R"({"response": "OK", "city_name": "Recife"})",
      R"({"city_name": "Recife"})",
      R"({"response": {"code": 1}, "city_name": "Recife"})",
      R"({"response": ["INVALID ACCOUNT"], "city_name": "Recife"})",
      R"({"response": "OK", "response": "INVALID ACCOUNT", "city_name": "Recife"})",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    const LookupResult result = Answering(body);
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    // Reading the city shows that the mapping went on after the check, not merely that no error
    // was raised.
    EXPECT_EQ(result.Response->GetCity(), "Recife");
  }
}

}  // namespace
}  // namespace orbisto
