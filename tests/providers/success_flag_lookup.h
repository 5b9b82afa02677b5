// Lookups shared by the two services of one family (IPAPI, IPStack): the address as the last
// path segment, the same four query parameters and answer shape, and errors in a 200 answer
// as "success": false with an "error" member. Each service's test file instantiates them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/fake_service.h"
#include "tests/support/provider_harness.h"
#include "tests/support/wire_headers.h"

namespace orbisto::test {

// One value of this type describes a service to the whole suite. The tests take what differs
// between services from here, so a new service of the same family needs only another
// instantiation.
struct SuccessFlagService {
  TOrbistoProviderKind kind;
  const char* settingsName;  // NAME of ORBISTO_<NAME>_URL and _KEY
  const char* id;
  const char* defaultURL;
  const char* pathPrefix;  // the path before the address
};

// GoogleTest prints a parameter through this operator, so a failed test names the service instead
// of dumping the struct's bytes. It must stay in the struct's namespace to be found by
// argument-dependent lookup, and inline because several test files include this header.
inline std::ostream& operator<<(std::ostream& pOut, const SuccessFlagService& pService) {
  return pOut << pService.settingsName;
}

inline constexpr const char* kSuccessFlagKey = "0123456789abcdef0123456789abcdef";

// The coordinates have more than 15 significant digits on purpose of the mapping test, which
// expects them rounded. The flag's URL is found one level down, in "location", unlike the other
// mapped members.
inline constexpr const char* kSuccessFlagFullAnswer = R"({
  "ip": "8.8.8.8", "hostname": "dns.google", "type": "ipv4", "continent_code": "NA",
  "continent_name": "North America", "country_code": "US", "country_name": "United States",
  "region_code": "CA", "region_name": "California", "city": "Mountain View", "zip": "94043",
  "latitude": 37.419158935546875, "longitude": -122.07540893554688,
  "location": {"geoname_id": 5375480, "capital": "Washington D.C.",
               "languages": [{"code": "en", "name": "English", "native": "English"}],
               "country_flag": "https://assets.ipstack.com/flags/us.svg",
               "country_flag_emoji": "🇺🇸", "calling_code": "1", "is_eu": false},
  "time_zone": {"id": "America/Los_Angeles", "gmt_offset": -25200, "code": "PDT"},
  "connection": {"asn": 15169, "isp": "Google LLC"},
  "isp": "Google LLC"
})";

// GetParam is static and GoogleTest sets the parameter before it builds the fixture, which is why
// member initializers may use it. Tests defined here run once for each service that a test file
// instantiates.
class SuccessFlagLookup : public ::testing::TestWithParam<SuccessFlagService> {
 protected:
  // Sets the body first, then looks the address up with the service under test, so the lookup
  // receives that body.
  LookupResult Answering(std::string pBody, const std::string& pIP = "8.8.8.8") {
    FService.Answer({.body = std::move(pBody)});
    return Lookup(GetParam().kind, pIP);
  }
  std::string Target(const std::string& pSegment, const std::string& pQuery) const {
    return GetParam().pathPrefix + pSegment + "?" + pQuery;
  }
  // Fixes the order of the four parameters as well as their values, because tests compare whole
  // targets. Key and language must be passed already encoded, in the form expected on the wire.
  static std::string Query(const std::string& pKey, const std::string& pLanguage) {
    return "access_key=" + pKey + "&language=" + pLanguage + "&output=json&hostname=1";
  }

  FakeService FService;
  // Reads FService.BaseURL, so it has to be declared after FService.
  ProviderSettings FSettings{GetParam().settingsName, FService.BaseURL(), kSuccessFlagKey};
};

TEST_P(SuccessFlagLookup, PublicPlainHTTPEndpointAndNoBuiltInKey) {
  const std::string name = GetParam().settingsName;
  // The fixture has already set a URL and a key for this service. Both variables are cleared
  // before the provider is created, so what it reports are its own defaults. Nothing is looked up
  // here, so no request goes to the public address.
  ScopedEnv url("ORBISTO_" + name + "_URL", std::nullopt);
  ScopedEnv key("ORBISTO_" + name + "_KEY", std::nullopt);
  auto provider = TOrbisto::New()->SelectProvider(GetParam().kind);
  EXPECT_EQ(provider->GetID(), GetParam().id);
  EXPECT_EQ(provider->GetURL(), GetParam().defaultURL);
  EXPECT_EQ(provider->GetAPIKey(), "");
}

TEST_P(SuccessFlagLookup, WireFormIsTheAddressSegmentAndFourParameters) {
  const LookupResult result = Lookup(GetParam().kind, "8.8.8.8");
  ASSERT_TRUE(result.Response) << result;
  const RecordedRequest sent = FService.LastRequest();
  EXPECT_EQ(sent.method, "GET");
  // The key travels in the query, and the default language is "en". The header list below is
  // therefore expected to be empty.
  EXPECT_EQ(sent.target, Target("8.8.8.8", Query(kSuccessFlagKey, "en")));
  EXPECT_EQ(sent.Header("User-Agent"), "Orbisto");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(ProviderHeaders(sent), FakeHeaders{});
  EXPECT_EQ(sent.body, "");
}

TEST_P(SuccessFlagLookup, KeyAndLanguageCannotReshapeTheRequest) {
  struct Case {
    const char* address;
    const char* segment;
    std::optional<std::string> key;       // nullopt: "K"
    std::optional<std::string> language;  // nullopt: the default
    std::string query;
  };
  // An empty key or language keeps its parameter with no value. In "K&output=xml" the "&" and "="
  // are encoded as %26 and %3D, so the text stays inside access_key and the real "output=json" is
  // still the only one. The same holds for "en&hostname=0" in the language.
  const Case cases[] = {
      {"8.8.8.8", "8.8.8.8", "", "", Query("", "")},
      {"8.8.8.8", "8.8.8.8", std::nullopt, "pt-BR", Query("K", "pt-BR")},
      {"", "", std::nullopt, std::nullopt, Query("K", "en")},
      {"2001:4860:4860::8888", "2001:4860:4860::8888", std::nullopt, std::nullopt,
       Query("K", "en")},
      {"8.8.8.8", "8.8.8.8", "K&output=xml", "en&hostname=0",
       Query("K%26output%3Dxml", "en%26hostname%3D0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const LookupResult result = Lookup(GetParam().kind, c.address,
                                       [&](IOrbistoProvider& pProvider, IOrbistoRequest& pRequest) {
                                         // Replaces the fixture's key in each row: nullopt becomes
                                         // "K", while an empty string is set as an empty key.
                                         pProvider.SetAPIKey(c.key.value_or("K"));
                                         if (c.language) {
                                           pRequest.SetResponseLanguage(*c.language);
                                         }
                                       });
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_EQ(FService.LastRequest().target, Target(c.segment, c.query));
    EXPECT_EQ(result.Response->GetIP(), c.address);
  }
}

TEST_P(SuccessFlagLookup, MapsEveryFieldItFills) {
  const LookupResult result = Answering(kSuccessFlagFullAnswer, "8.8.4.4");
  ASSERT_TRUE(result.Response) << result;
  // Coordinates are written with 15 significant digits: 37.419158935546875 becomes
  // 37.4191589355469. The state is "region_name", not the code "CA". The answer has a "time_zone"
  // object, but both zone fields are expected empty.
  EXPECT_EQ(JSONWithoutTime(*result.Response),
            std::string(R"({"ip":"8.8.4.4","provider":")") + GetParam().id +
                R"(","datetime":"*","hostname":"dns.google","country_code":"US",)"
                R"("country_code3":"","country_name":"United States",)"
                R"("country_flag":"https:\/\/assets.ipstack.com\/flags\/us.svg",)"
                R"("state":"California","city":"Mountain View","zip_code":"94043",)"
                R"("latitude":37.4191589355469,"longitude":-122.075408935547,)"
                R"("timezone_name":"","timezone_offset":"","isp":"Google LLC"})");
}

TEST_P(SuccessFlagLookup, LocationThatIsNoObjectLeavesOnlyTheFlagEmpty) {
  // "location" is missing, a text, or an array whose element has a flag. The last row also has a
  // "country_flag" at the top level, which must not be used as a fallback. Latitude is a text and
  // longitude a number, and both must still be read.
  const char* const cases[] = {
      R"({"city": "Recife", "latitude": "-8.05", "longitude": -34.9})",
      R"({"city": "Recife", "latitude": "-8.05", "longitude": -34.9, "location": "BR"})",
      (R"({"city": "Recife", "latitude": "-8.05", "longitude": -34.9,)"
       R"( "location": [{"country_flag": "x"}], "country_flag": "top"})"),
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    const LookupResult result = Answering(body);
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_EQ(result.Response->GetCity(), "Recife");
    EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLatitude()), -8.05);
    EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLongitude()), -34.9);
    EXPECT_EQ(result.Response->GetCountryFlag(), "");
  }
}

TEST_P(SuccessFlagLookup, AHugeErrorIsCutInTheMessage) {
  const std::string text = std::string(4094, 'e') + "\xC3\xA3" + std::string(10000, 'e');
  const LookupResult result = Answering(R"({"success": false, "error": ")" + text + R"("})");
  ASSERT_TRUE(result.Error) << result;
  EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_API);
  // The message is the member's compact JSON, in which "ã" is \u00E3, cut to its first 4 KiB.
  const std::string compact =
      "\"" + std::string(4094, 'e') + "\\u00E3" + std::string(10000, 'e') + "\"";
  // The compact text has 1 + 4094 + 6 + 10000 + 1 = 14102 bytes, and that full size is what the
  // note after the ellipsis reports.
  EXPECT_EQ(std::string(result.Error->what()),
            compact.substr(0, 4096) + " \xE2\x80\xA6 [cut: " + std::to_string(compact.size()) +
                " bytes in all]");
}

TEST_P(SuccessFlagLookup, AFalseSuccessFlagWithAnErrorFails) {
  // The message is the "error" member as compact JSON: line breaks and blanks between members go,
  // those inside strings stay, and a plain string keeps its quotes. A null error still counts as
  // present. "false" is accepted as text in either case shown, and so is 0. With two "error"
  // members the first is used, giving code 1 and not 2.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"success": false, "error": {"code": 101, "type": "missing_access_key",
           "info": "You have not supplied an API Access Key. [Required format: access_key=YOUR_ACCESS_KEY]"}})",
       R"({"code":101,"type":"missing_access_key","info":"You have not supplied an API Access Key. )"
       R"([Required format: access_key=YOUR_ACCESS_KEY]"})"},
      {R"({"success": false, "error": "usage limit reached"})", R"("usage limit reached")"},
      {R"({"success": false, "error": "limite/mês"})", R"("limite\/m\u00EAs")"},
      {R"({"success": false, "error": 104})", "104"},
      {R"({"success": false, "error": null})", "null"},
      {R"({"success": "false", "error": {"code": 106}})", R"({"code":106})"},
      {R"({"success": "False", "error": {"code": 106}})", R"({"code":106})"},
      {R"({"success": 0, "error": {"code": 106}})", R"({"code":106})"},
      {R"({"error": {"code": 1}, "success": false, "error": {"code": 2}})", R"({"code":1})"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    const LookupResult result = Answering(body);
    // A row that wrongly succeeds has no Error to read, so it is recorded and skipped before the
    // checks below would use it.
    if (!result.Error) {
      ADD_FAILURE() << "Value of: result.Error\n" << result;
      continue;
    }
    EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_API);
    EXPECT_STREQ(result.Error->what(), message);
    EXPECT_EQ(result.Error->Provider(), GetParam().id);
    // The service answered normally at the HTTP level; only the body says that it failed, so the
    // status stays 200.
    EXPECT_EQ(result.Error->StatusCode(), 200);
    EXPECT_EQ(result.Error->Method(), "GET");
    EXPECT_EQ(result.Error->URL(),
              FService.BaseURL() + Target("8.8.8.8", Query(kSuccessFlagKey, "en")));
  }
}

TEST_P(SuccessFlagLookup, OtherAnswersPassTheCheck) {
  // Failing takes both a flag read as false and an "error" member. The second row has the flag
  // without the error and the third the error without the flag. Null, "no" and an object are not
  // read as false, so their "error" is ignored and the city is still mapped.
  const char* const cases[] = {
      R"({"success": true, "error": {"code": 1}, "city": "Recife"})",
      R"({"success": false, "city": "Recife"})",
      R"({"city": "Recife", "error": {"code": 1}})",
      R"({"success": null, "error": {"code": 1}, "city": "Recife"})",
      R"({"success": "no", "error": {"code": 1}, "city": "Recife"})",
      R"({"success": {"value": false}, "error": {"code": 1}, "city": "Recife"})",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    const LookupResult result = Answering(body);
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_EQ(result.Response->GetCity(), "Recife");
  }
}

}  // namespace orbisto::test
