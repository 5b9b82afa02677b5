/*
 * Runs IPinfo lookups against a fake service and checks both ends: the request that went out and
 * the response fields read from the answer. The fixture points the provider at the fake; a test
 * sets an answer where it needs one, calls Lookup, then reads LastRequest or the result. Settings
 * and answer must be in place before the lookup that uses them.
 */
#include <gtest/gtest.h>

#include "tests/support/fake_service.h"
#include "tests/support/provider_harness.h"

namespace orbisto {
namespace {

using test::Lookup;
using test::LookupResult;
using enum TOrbistoProviderKind;

constexpr const char* kFullAnswer = R"({
  "ip": "8.8.8.8", "hostname": "dns.google", "city": "Mountain View", "region": "California",
  "country": "US", "loc": "37.4056,-122.0775", "org": "AS15169 Google LLC",
  "postal": "94043", "timezone": "America/Los_Angeles", "anycast": true
})";

class IPInfoLookup : public ::testing::Test {
 protected:
  FakeService FService;
  // Members are built in the order they are declared, so FService must stay above this line, which
  // needs its BaseURL.
  test::ProviderSettings FSettings{"IPINFO", FService.BaseURL(), "0123456789abcd"};
};

TEST_F(IPInfoLookup, WireFormIsOnePathSegmentAndABearerToken) {
  ASSERT_TRUE(Lookup(IPInfo, "8.8.8.8").Response);
  const RecordedRequest sent = FService.LastRequest();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/8.8.8.8");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer 0123456789abcd");
  EXPECT_EQ(sent.HeaderCount("Authorization"), 1u);
}

TEST_F(IPInfoLookup, EmptyKeyAndEmptyAddressStillSend) {
  test::ProviderSettings keyless("IPINFO", FService.BaseURL(), std::nullopt);
  ASSERT_TRUE(Lookup(IPInfo, "").Response);
  const RecordedRequest sent = FService.LastRequest();
  EXPECT_EQ(sent.target, "/");
  // The value is "Bearer " on the wire; the server side drops trailing white space.
  EXPECT_EQ(sent.HeaderCount("Authorization"), 1u);
  EXPECT_EQ(sent.Header("Authorization").substr(0, 6), "Bearer");
}

TEST_F(IPInfoLookup, MapsEveryFieldItFills) {
  FService.Answer({.body = kFullAnswer});
  const LookupResult result = Lookup(IPInfo, "8.8.4.4");
  ASSERT_TRUE(result.Response) << result;
  const auto& r = *result.Response;
  EXPECT_EQ(r.GetIP(), "8.8.4.4");  // the looked-up address, not the answer's
  EXPECT_EQ(r.GetProvider(), "#IPINFO");
  EXPECT_EQ(r.GetHostName(), "dns.google");
  EXPECT_EQ(r.GetCountryCode(), "US");
  EXPECT_EQ(r.GetState(), "California");
  EXPECT_EQ(r.GetCity(), "Mountain View");
  EXPECT_EQ(r.GetZipCode(), "94043");
  EXPECT_EQ(r.GetTimeZoneName(), "America/Los_Angeles");
  EXPECT_EQ(r.GetISP(), "AS15169 Google LLC");
  EXPECT_DOUBLE_EQ(static_cast<double>(r.GetLatitude()), 37.4056);
  EXPECT_DOUBLE_EQ(static_cast<double>(r.GetLongitude()), -122.0775);
  // The answer has no source for these four: "country" holds just the two-letter code, and
  // "timezone" feeds the zone name but not the offset.
  EXPECT_EQ(r.GetCountryCode3(), "");
  EXPECT_EQ(r.GetCountryName(), "");
  EXPECT_EQ(r.GetCountryFlag(), "");
  EXPECT_EQ(r.GetTimeZoneOffset(), "");
}

TEST_F(IPInfoLookup, LocationTextSplitsIntoCoordinates) {
  test::ScopedLocale comma(test::kCommaLocale);  // must not matter
  struct Case {
    const char* loc;
    double latitude, longitude;
  };
  // Without a comma neither part is read, so "48.85" gives 0,0. An unreadable part becomes 0
  // alone: "1.5,abc" keeps 1.5. A part out of range drops both: "-33,8688" splits into -33 and
  // 8688, and the -33 goes too. The HasPosition check below derives its expectation from nonzero
  // values, so a row with a true zero coordinate would need its own expected flag.
  const Case cases[] = {
      {R"("loc": "-33.8688,151.2093")", -33.8688, 151.2093},
      {R"("loc": "48.85")", 0, 0},
      {R"("loc": "")", 0, 0},
      {R"("other": 1)", 0, 0},
      {R"("loc": "1.5,abc")", 1.5, 0},
      {R"("loc": "1,2,3")", 1, 2},
      {R"("loc": ",7")", 0, 7},
      {R"("loc": "-33,8688")", 0, 0},  // a longitude past 180 is no place
      {R"("loc": {"lat": 1})", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loc);
    FService.Answer({.body = std::string("{") + c.loc + "}"});
    const LookupResult result = Lookup(IPInfo, "8.8.8.8");
    // An ASSERT would leave the test function here and skip the remaining rows; a recorded failure
    // and continue let them run.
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

// Objects, arrays and null give an empty field, but a bare number or Boolean is kept as its JSON
// text: 94043 becomes "94043" and true becomes "true".
TEST_F(IPInfoLookup, ValuesThatAreNotTextLeaveFieldsEmpty) {
  FService.Answer({.body = R"({"city": {"name": "x"}, "region": null, "postal": 94043,
                              "country": ["US"], "hostname": true})"});
  const LookupResult result = Lookup(IPInfo, "8.8.8.8");
  ASSERT_TRUE(result.Response) << result;
  EXPECT_EQ(result.Response->GetCity(), "");
  EXPECT_EQ(result.Response->GetState(), "");
  EXPECT_EQ(result.Response->GetZipCode(), "94043");
  EXPECT_EQ(result.Response->GetCountryCode(), "");
  EXPECT_EQ(result.Response->GetHostName(), "true");
}

}  // namespace
}  // namespace orbisto
