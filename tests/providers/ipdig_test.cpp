/*
 * Checks IPDig lookups against a fake HTTP service. The service takes no key, so the address is
 * the whole request. Two habits set the answers apart: both coordinates arrive in one "loc" text
 * that has to be split, and a body that isn't JSON gives an empty record instead of an error. An
 * empty body or a status other than 200 still fails, even when the answer is plain text.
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

// The host name, time zone and flag are present here but not mapped, so the expected record leaves
// those fields empty. This sample is what would reveal it if one of them started to be filled.
constexpr const char* kFullAnswer = R"({
  "ip": "8.8.8.8", "hostname": "dns.google", "city": "Mountain View", "region": "California",
  "country": "US", "country_full": "United States", "loc": "37.4056,-122.0775",
  "postal": "94043", "organization": "AS15169 Google LLC", "timezone": "America/Los_Angeles",
  "continent": "NA", "flag": "us"
})";

// What a lookup gives when the answer carries no location data.
std::string EmptyRecord(const std::string& pIP) {
  // The address is inserted without JSON escaping, which suits IP addresses as they hold no quotes
  // or backslashes. The provider's ID is filled in even when nothing was read.
  return R"({"ip":")" + pIP +
         R"(","provider":"#IPDIG","datetime":"*","hostname":"","country_code":"",)"
         R"("country_code3":"","country_name":"","country_flag":"","state":"","city":"",)"
         R"("zip_code":"","latitude":0,"longitude":0,"timezone_name":"","timezone_offset":"",)"
         R"("isp":""})";
}

class IPDigLookup : public ::testing::Test {
 protected:
  // The answer goes in before the lookup that fetches it. The body may be any text, not just JSON.
  LookupResult Answering(std::string pBody, const std::string& pIP = "8.8.8.8") {
    FService.Answer({.body = std::move(pBody)});
    return Lookup(IPDig, pIP);
  }

  FakeService FService;
  // Relies on FService being declared above it, as the URL is read during construction. No key is
  // configured.
  test::ProviderSettings FSettings{"IPDIG", FService.BaseURL(), std::nullopt};
};

TEST_F(IPDigLookup, WireFormIsTheAddressAsTheOnlySegment) {
  const LookupResult result = Lookup(IPDig, "8.8.8.8");
  ASSERT_TRUE(result.Response) << result;
  const RecordedRequest sent = FService.LastRequest();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/8.8.8.8");
  EXPECT_EQ(sent.Header("User-Agent"), "Orbisto");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(test::ProviderHeaders(sent), FakeHeaders{});
  EXPECT_EQ(sent.body, "");
}

// The expected target is the same as in the wire test, with no query in which a key could sit.
TEST_F(IPDigLookup, AKeyIsNeverSent) {
  test::ExpectNoKeySent(IPDig, "IPDIG", FService, "/8.8.8.8");
}

// The ISP is the organization text as a whole, with its leading "AS15169". The country's name
// comes from country_full and its code from country.
TEST_F(IPDigLookup, MapsEveryFieldItFills) {
  const LookupResult result = Answering(kFullAnswer, "8.8.4.4");
  ASSERT_TRUE(result.Response) << result;
  EXPECT_EQ(test::JSONWithoutTime(*result.Response),
            R"({"ip":"8.8.4.4","provider":"#IPDIG","datetime":"*","hostname":"",)"
            R"("country_code":"US","country_code3":"","country_name":"United States",)"
            R"("country_flag":"","state":"California","city":"Mountain View",)"
            R"("zip_code":"94043","latitude":37.4056,"longitude":-122.0775,)"
            R"("timezone_name":"","timezone_offset":"","isp":"AS15169 Google LLC"})");
}

// The third body lacks its closing brace and the fourth has text after a complete object. Neither
// may yield "US": a body that doesn't parse as a whole contributes nothing.
TEST_F(IPDigLookup, ABodyThatIsNotJSONGivesAnEmptyRecord) {
  const char* const cases[] = {
      "Invalid IP address",
      "<html><body>Rate limit exceeded</body></html>",
      R"({"country": "US")",
      R"({"country": "US"} trailing)",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    const LookupResult result = Answering(body, "8.8.4.4");
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_EQ(test::JSONWithoutTime(*result.Response), EmptyRecord("8.8.4.4"));
  }
}

// The text is trimmed before it is judged. " \r\n" is then empty and fails in spite of its status
// 200, and " Too many requests\n" becomes a message without the blank and the line break.
TEST_F(IPDigLookup, PlainTextStillFailsWhenEmptyOrNotStatus200) {
  struct Case {
    FakeAnswer answer;
    TOrbistoExceptionKind kind;
    const char* message;
  };
  const Case cases[] = {
      {{.status = 200, .body = " \r\n", .contentType = "text/plain"},
       orbEXCEPTION_NO_CONTENT,
       "Without content."},
      {{.status = 429, .body = " Too many requests\n", .contentType = "text/plain"},
       orbEXCEPTION_API,
       "Too many requests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FService.Answer(c.answer);
    const LookupResult result = Lookup(IPDig, "8.8.8.8");
    if (!result.Error) {
      ADD_FAILURE() << "Value of: result.Error\n" << result;
      continue;
    }
    EXPECT_EQ(result.Error->Kind(), c.kind);
    EXPECT_STREQ(result.Error->what(), c.message);
    EXPECT_EQ(result.Error->Provider(), "#IPDIG");
  }
}

// The text is split at commas and the first two parts are read, with blanks around them ignored,
// so "1,2,3" gives 1 and 2. A part that can't be read becomes 0 by itself: "1,234.5;6" keeps the 1
// but loses "234.5;6". A value out of range drops both: "-23,5505" would be latitude -23 and
// longitude 5505, and gives 0 and 0. Without a comma, or with a "loc" that is no text, there is
// nothing to split.
TEST_F(IPDigLookup, LocationTextSplitsIntoCoordinates) {
  test::ScopedLocale comma(test::kCommaLocale);  // must not matter
  struct Case {
    const char* member;
    double latitude, longitude;
  };
  const Case cases[] = {
      {R"("loc": "-23.5505,-46.6333")", -23.5505, -46.6333},
      {R"("loc": "-23.5505, -46.6333")", -23.5505, -46.6333},
      {R"("loc": " -23.5505 ,-46.6333 ")", -23.5505, -46.6333},
      {R"("loc": "-23.5505")", 0, 0},
      {R"("loc": "")", 0, 0},
      {R"("city": "São Paulo")", 0, 0},
      {R"("loc": "1,2,3")", 1, 2},
      {R"("loc": "abc,-46.6333")", 0, -46.6333},
      {R"("loc": "-23.5505,abc")", -23.5505, 0},
      {R"("loc": ",-46.6333")", 0, -46.6333},
      {R"("loc": "-23,5505")", 0, 0},  // a longitude past 180 is no place
      {R"("loc": "1,234.5;6")", 1, 0},
      {R"("loc": 12)", 0, 0},
      {R"("loc": ["-23.5", "-46.6"])", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // The braces are added here so that the table can hold single members, including one that
    // isn't "loc".
    const LookupResult result = Answering(std::string("{") + c.member + "}");
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLatitude()), c.latitude);
    EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLongitude()), c.longitude);
    // Only both parts read, and in range, place the address; a real 0,0 would.
    EXPECT_EQ(result.Response->HasPosition(), c.latitude != 0 && c.longitude != 0);
  }
}

}  // namespace
}  // namespace orbisto
