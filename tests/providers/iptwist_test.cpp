/*
 * Checks IPTwist lookups, which post the address as a JSON body to the base URL instead of putting
 * it in the path. One group of tests reads LastRequest for the method, headers and escaped body;
 * another sets an answer through Answering and reads the mapped fields; one sets a 403 and reads
 * the error. The fixture's settings lead to the fake, and some tests lay their own settings for
 * the same provider over them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/fake_service.h"
#include "tests/support/provider_harness.h"
#include "tests/support/wire_headers.h"

namespace orbisto {
namespace {

using test::Lookup;
using test::LookupResult;
using enum TOrbistoProviderKind;

constexpr const char* kKey = "aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1eF3hJ5kL7nP9rS1uV3xY5zA7cD9fG1hJ3k";

constexpr const char* kFullAnswer = R"({
  "ip": "8.8.8.8", "country": "United States", "country_code": "US", "state": "California",
  "state_code": "CA", "city": "Mountain View", "zip": "94043", "latitude": 37.4056,
  "longitude": -122.0775, "timezone": "-07:00", "continent": "North America",
  "continent_code": "NA", "isp": "Google LLC", "hostname": "dns.google", "flag": "us"
})";

// Makes header comparison independent of order. It sorts its own copy, so the recorded request
// stays as it was, and duplicates remain in the list, so a header sent twice still breaks
// equality.
FakeHeaders Sorted(FakeHeaders pHeaders) {
  std::sort(pHeaders.begin(), pHeaders.end());
  return pHeaders;
}

class IPTwistLookup : public ::testing::Test {
 protected:
  LookupResult Answering(std::string pBody, const std::string& pIP = "8.8.8.8") {
    FService.Answer({.body = std::move(pBody)});
    return Lookup(IPTwist, pIP);
  }

  FakeService FService;
  // Built after FService because it takes the fake's BaseURL.
  test::ProviderSettings FSettings{"IPTWIST", FService.BaseURL(), kKey};
};

TEST_F(IPTwistLookup, WireFormIsAPostOfTheAddressToTheBaseURL) {
  const LookupResult result = Lookup(IPTwist, "8.8.8.8");
  ASSERT_TRUE(result.Response) << result;
  const RecordedRequest sent = FService.LastRequest();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/");
  EXPECT_EQ(sent.Header("User-Agent"), "Orbisto");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(Sorted(test::ProviderHeaders(sent)),
            Sorted({{"Content-Type", "application/json"}, {"X-IPTWIST-TOKEN", kKey}}));
  // The body is compact JSON with the address as its one member; the target above stays "/"
  // because the address is not part of the path.
  EXPECT_EQ(sent.body, R"({"ip":"8.8.8.8"})");
}

TEST_F(IPTwistLookup, TheBaseURLIsUsedAsItStands) {
  // The blanks around the URL must not reach the wire, but the path is kept as given: "/v1/locate"
  // gets neither a slash nor a segment added.
  test::ProviderSettings settings("IPTWIST", " " + FService.BaseURL() + "/v1/locate ", kKey);
  ASSERT_TRUE(Lookup(IPTwist, "8.8.8.8").Response);
  EXPECT_EQ(FService.LastRequest().target, "/v1/locate");
}

TEST_F(IPTwistLookup, AnEmptyKeyIsSentAsAnEmptyHeader) {
  test::ProviderSettings keyless("IPTWIST", FService.BaseURL(), std::nullopt);
  ASSERT_TRUE(Lookup(IPTwist, "8.8.8.8").Response);
  const RecordedRequest sent = FService.LastRequest();
  // The count tells a header that is present but empty from one that was not sent; the value check
  // alone would not make that clear.
  EXPECT_EQ(sent.HeaderCount("X-IPTWIST-TOKEN"), 1u);
  EXPECT_EQ(sent.Header("X-IPTWIST-TOKEN"), "");
}

TEST_F(IPTwistLookup, TheAddressTravelsOnlyAsAJSONString) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"({"ip":""})"},
      {"2001:4860:4860::8888", R"({"ip":"2001:4860:4860::8888"})"},
      {R"(8.8.8.8","ip":"1.1.1.1)", R"({"ip":"8.8.8.8\",\"ip\":\"1.1.1.1"})"},
      {"8.8.8.8\\\n", R"({"ip":"8.8.8.8\\\n"})"},
      {"../8.8.8.8?x=1#y", R"({"ip":"..\/8.8.8.8?x=1#y"})"},
      {"São", R"({"ip":"S\u00E3o"})"},
  };
  for (const auto& [address, body] : cases) {
    SCOPED_TRACE(address);
    const LookupResult result = Lookup(IPTwist, address);
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    const RecordedRequest sent = FService.LastRequest();
    EXPECT_EQ(sent.target, "/");
    EXPECT_EQ(sent.body, body);
    // Escaping applies to the body alone; the response reports the address exactly as it was
    // passed in.
    EXPECT_EQ(result.Response->GetIP(), address);
  }
}

TEST_F(IPTwistLookup, AFailureReportsThePostMethod) {
  FService.Answer({.status = 403, .body = R"({"error": "Invalid token"})"});
  const LookupResult result = Lookup(IPTwist, "8.8.8.8");
  ASSERT_TRUE(result.Error) << result;
  EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_API);
  // For a 403 the message is the body as received, including the blank after the colon. The URL
  // checked below is the bare base URL, since nothing is added to it for the request.
  EXPECT_STREQ(result.Error->what(), R"({"error": "Invalid token"})");
  EXPECT_EQ(result.Error->Method(), "POST");
  EXPECT_EQ(result.Error->URL(), FService.BaseURL());
  EXPECT_EQ(result.Error->Provider(), "#IPTWIST");
}

TEST_F(IPTwistLookup, MapsEveryFieldItFills) {
  const LookupResult result = Answering(kFullAnswer, "8.8.4.4");
  ASSERT_TRUE(result.Response) << result;
  // The answer has "hostname" and "isp", yet both fields are expected empty. Its "timezone" is an
  // offset, "-07:00", so it fills timezone_offset and leaves the name empty.
  EXPECT_EQ(test::JSONWithoutTime(*result.Response),
            R"({"ip":"8.8.4.4","provider":"#IPTWIST","datetime":"*","hostname":"",)"
            R"("country_code":"US","country_code3":"","country_name":"United States",)"
            R"("country_flag":"","state":"California","city":"Mountain View",)"
            R"("zip_code":"94043","latitude":37.4056,"longitude":-122.0775,)"
            R"("timezone_name":"","timezone_offset":"-07:00","isp":""})");
}

TEST_F(IPTwistLookup, ValuesKeepTheirTextAndCoordinatesTheirNumber) {
  struct Case {
    const char* body;
    const char* offset;
    double latitude, longitude;
  };
  // The offset takes whatever text "timezone" holds, even a zone name, and keeps 5.50 as written;
  // an object leaves it empty. Coordinates accept decimal texts, so "19.0760" reads as 19.076,
  // while "-23,5", a Boolean, an array or null gives 0.
  const Case cases[] = {
      {R"({"timezone": 5.50, "latitude": "19.0760", "longitude": "72.8777"})", "5.50", 19.076,
       72.8777},
      {R"({"timezone": "America/Sao_Paulo", "latitude": "-23,5", "longitude": false})",
       "America/Sao_Paulo", 0, 0},
      {R"({"timezone": {"offset": "-03:00"}, "latitude": [1], "longitude": null})", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const LookupResult result = Answering(c.body);
    if (!result.Response) {
      ADD_FAILURE() << "Value of: result.Response\n" << result;
      continue;
    }
    EXPECT_EQ(result.Response->GetTimeZoneOffset(), c.offset);
    EXPECT_EQ(result.Response->GetTimeZoneName(), "");
    EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLatitude()), c.latitude);
    EXPECT_DOUBLE_EQ(static_cast<double>(result.Response->GetLongitude()), c.longitude);
  }
}

}  // namespace
}  // namespace orbisto
