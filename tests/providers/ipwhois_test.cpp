/*
 * Checks IPWhois lookups: a GET with the address under /json/ and the language as the one query
 * parameter, with no key. The answer side covers the field mapping and the rule that a 200 answer
 * can still be a failure, which takes both a false "success" and a "message". Answering sets a
 * body and looks it up; the tests then read either Response or Error from the result, and
 * LastRequest shows what was sent.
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

// Holds three zone texts and a numeric offset side by side, so the mapping test can tell which are
// used. The accented texts and the slashes in the flag's URL exercise escaping when the response
// is written as JSON.
constexpr const char* kFullAnswer = R"({
  "ip": "8.8.8.8", "success": true, "type": "IPv4", "continent": "América do Norte",
  "continent_code": "NA", "country": "Estados Unidos", "country_code": "US",
  "country_flag": "https://cdn.ipwhois.io/flags/us.svg", "country_capital": "Washington",
  "country_phone": "+1", "country_neighbours": "CA,MX,CU", "region": "Califórnia",
  "city": "Mountain View", "latitude": 37.3860517, "longitude": -122.0838511,
  "asn": "AS15169", "org": "Google LLC", "isp": "Google LLC",
  "timezone": "America/Los_Angeles", "timezone_name": "Pacific Standard Time",
  "timezone_dstOffset": 0, "timezone_gmtOffset": -28800, "timezone_gmt": "GMT -8:00",
  "currency": "Dólar americano", "currency_code": "USD", "currency_symbol": "$",
  "currency_rates": 1, "currency_plural": "dólares americanos", "completed_requests": 12,
  "postal": "94043", "hostname": "dns.google"
})";

class IPWhoisLookup : public ::testing::Test {
 protected:
  LookupResult Answering(std::string pBody, const std::string& pIP = "8.8.8.8") {
    FService.Answer({.body = std::move(pBody)});
    return Lookup(IPWhois, pIP);
  }

  FakeService FService;
  // No key is set, as the request is expected to carry none. FService comes first because its
  // BaseURL is read here.
  test::ProviderSettings FSettings{"IPWHOIS", FService.BaseURL(), std::nullopt};
};

TEST_F(IPWhoisLookup, WireFormIsTheJsonSegmentTheAddressAndTheLanguage) {
  const LookupResult result = Lookup(IPWhois, "8.8.8.8");
  ASSERT_TRUE(result.Response) << result;
  const RecordedRequest sent = FService.LastRequest();
  EXPECT_EQ(sent.method, "GET");
  // No language was set, so this also fixes the default, pt-BR.
  EXPECT_EQ(sent.target, "/json/8.8.8.8?lang=pt-BR");
  EXPECT_EQ(sent.Header("User-Agent"), "Orbisto");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  // An empty list means that a key header, or any other header of the provider's own, would fail
  // the test.
  EXPECT_EQ(test::ProviderHeaders(sent), FakeHeaders{});
  EXPECT_EQ(sent.body, "");
}

TEST_F(IPWhoisLookup, AKeyIsNeverSent) {
  // The target is the same as for a lookup without a key, so a key added to the query would show
  // as a difference.
  test::ExpectNoKeySent(IPWhois, "IPWHOIS", FService, "/json/8.8.8.8?lang=pt-BR");
}

TEST_F(IPWhoisLookup, LanguageCannotReshapeTheRequest) {
  struct Case {
    const char* address;
    std::optional<std::string> language;  // nullopt: the default
    const char* target;
  };
  // An empty language is still sent as "lang=", unlike nullopt, which leaves the default. Blanks
  // are encoded as %20 and not trimmed. In "pt-BR&objects=ip" the "&" and "=" become %26 and %3D,
  // so the text stays one value and adds no second parameter. An empty address leaves the slash
  // after "json", and IPv6 colons stay as they are.
  const Case cases[] = {
      {"8.8.8.8", "en", "/json/8.8.8.8?lang=en"},
      {"8.8.8.8", "", "/json/8.8.8.8?lang="},
      {"8.8.8.8", " es ", "/json/8.8.8.8?lang=%20es%20"},
      {"8.8.8.8", "pt-BR&objects=ip", "/json/8.8.8.8?lang=pt-BR%26objects%3Dip"},
      {"", std::nullopt, "/json/?lang=pt-BR"},
      {"2001:4860:4860::8888", std::nullopt, "/json/2001:4860:4860::8888?lang=pt-BR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const LookupResult result =
        Lookup(IPWhois, c.address, [&](IOrbistoProvider&, IOrbistoRequest& pRequest) {
          // SetResponseLanguage is called just for rows with a value; calling it with "" for the
          // others would replace the default they are meant to test.
          if (c.language) {
            pRequest.SetResponseLanguage(*c.language);
          }
        });
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_EQ(FService.LastRequest().target, c.target);
    EXPECT_EQ(result.Response->GetIP(), c.address);
  }
}

TEST_F(IPWhoisLookup, MapsEveryFieldItFills) {
  const LookupResult result = Answering(kFullAnswer, "8.8.4.4");
  ASSERT_TRUE(result.Response) << result;
  EXPECT_EQ(test::JSONWithoutTime(*result.Response),
            R"({"ip":"8.8.4.4","provider":"#IPWHOIS","datetime":"*","hostname":"",)"
            R"("country_code":"US","country_code3":"","country_name":"Estados Unidos",)"
            R"("country_flag":"https:\/\/cdn.ipwhois.io\/flags\/us.svg",)"
            R"("state":"Calif\u00F3rnia","city":"Mountain View","zip_code":"",)"
            R"("latitude":37.3860517,"longitude":-122.0838511,)"
            R"("timezone_name":"America\/Los_Angeles","timezone_offset":"GMT -8:00",)"
            R"("isp":"Google LLC"})");
}

TEST_F(IPWhoisLookup, ValuesKeepTheirTextAndCoordinatesTheirNumber) {
  // The two coordinates are read separately: "-23.5505" is kept although "-46,6333" cannot be read
  // and gives 0. The offset 5.50 keeps its last digit, and null or an object leaves a text field
  // empty.
  const LookupResult result =
      Answering(R"({"timezone_gmt": 5.50, "latitude": "-23.5505", "longitude": "-46,6333",)"
                R"( "isp": null, "timezone": {"id": "Asia/Kolkata"}})");
  ASSERT_TRUE(result.Response) << result;
  EXPECT_EQ(result.Response->GetTimeZoneOffset(), "5.50");
  EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLatitude()), -23.5505);
  EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLongitude()), 0);
  EXPECT_EQ(result.Response->GetISP(), "");
  EXPECT_EQ(result.Response->GetTimeZoneName(), "");
}

TEST_F(IPWhoisLookup, AFalseSuccessFlagWithAMessageFails) {
  // The error text is the JSON form of "message", so a string keeps its quotes, a slash becomes \/
  // and an object loses its optional blanks. A null message still counts as present and reads
  // "null". The flag may also be the number 0 or the text "FALSE" in capitals. With two messages
  // the first is reported, even when it stands before the flag.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"success": false, "message": "invalid IP address"})", R"("invalid IP address")"},
      {R"({"ip": "x", "success": false, "message": "you've hit the \"monthly\" limit/x"})",
       R"("you've hit the \"monthly\" limit\/x")"},
      {R"({"success": false, "message": "endereço inválido"})", R"("endere\u00E7o inv\u00E1lido")"},
      {R"({"success": false, "message": 429})", "429"},
      {R"({"success": false, "message": {"code": 1, "text": "busy"}})",
       R"({"code":1,"text":"busy"})"},
      {R"({"success": false, "message": null})", "null"},
      {R"({"success": "FALSE", "message": "quota"})", R"("quota")"},
      {R"({"success": 0, "message": "quota"})", R"("quota")"},
      {R"({"message": "first", "success": false, "message": "second"})", R"("first")"},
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
    EXPECT_EQ(result.Error->Provider(), "#IPWHOIS");
    // The failure is found in the body, so the error carries the HTTP status that really came,
    // 200, beside the kind for API errors.
    EXPECT_EQ(result.Error->StatusCode(), 200);
    EXPECT_EQ(result.Error->Method(), "GET");
    EXPECT_EQ(result.Error->URL(), FService.BaseURL() + "/json/8.8.8.8?lang=pt-BR");
  }
}

TEST_F(IPWhoisLookup, OtherAnswersPassTheCheck) {
  // Each row lacks one half of the rule: the flag is true or missing, there is no message, or the
  // flag is something not read as false. Null, "no" and [false] are in that last group, in
  // contrast to 0 and "FALSE" above. Such answers are mapped as usual, which the city proves.
  const char* const cases[] = {
      R"({"success": true, "message": "ignored", "city": "Recife"})",
      R"({"success": false, "city": "Recife"})",
      R"({"city": "Recife", "message": "no flag"})",
      R"({"success": null, "message": "not a Boolean", "city": "Recife"})",
      R"({"success": "no", "message": "not a Boolean", "city": "Recife"})",
      R"({"success": [false], "message": "not a Boolean", "city": "Recife"})",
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

}  // namespace
}  // namespace orbisto
