// Records read back from the JSON a record wrote, as the cache hands them out.
#include <gtest/gtest.h>

#include <orbisto/record.h>

#include "tests/support/fake_service.h"
#include "tests/support/provider_harness.h"
#include "tests/support/scoped_env.h"

namespace orbisto {
namespace {

constexpr const char* kRecord =
    R"({"ip":"8.8.8.8","provider":"#IPINFO","datetime":"2026-12-22T09:15:30.250-03:00",)"
    R"("hostname":"dns.google","country_code":"US","country_code3":"USA",)"
    R"("country_name":"United States","country_flag":"\uD83C\uDDFA\uD83C\uDDF8",)"
    R"("state":"California","city":"Mountain \"View\"","zip_code":"94043",)"
    R"("latitude":37.4056,"longitude":-122.0775,"timezone_name":"America\/Los_Angeles",)"
    R"("timezone_offset":"-08:00","isp":"AS15169 Google LLC"})";

TEST(RecordFromJSON, GivesBackTheSameTextAndFields) {
  const auto record = OrbistoRecordFromJSON(kRecord);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ToJSON(), kRecord);
  EXPECT_EQ(record->GetIP(), "8.8.8.8");
  EXPECT_EQ(record->GetProvider(), "#IPINFO");
  EXPECT_EQ(record->GetCity(), "Mountain \"View\"");
  // The two surrogate pairs have to be joined into two code points of four UTF-8 bytes each.
  EXPECT_EQ(record->GetCountryFlag(), "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8");
  EXPECT_EQ(record->GetTimeZoneName(), "America/Los_Angeles");
  // The L suffix matters: 37.4056 has no exact binary form, so where long double is wider than
  // double, a value parsed as double would not be equal.
  EXPECT_EQ(record->GetLatitude(), 37.4056L);
  EXPECT_EQ(record->GetLongitude(), -122.0775L);
  // 2026-12-22 is day 46378 from 1899-12-30; 09:15:30.250 of the wall clock as fraction.
  EXPECT_NEAR(record->GetDateTime().Value, 46378 + (9 * 3600 + 15 * 60 + 30.25) / 86400.0, 1e-8);
}

TEST(RecordFromJSON, EachFieldReadsByKeyAsStored) {
  // A zone other than the stored one: the time stamp still reads as it was written.
  test::ScopedTimeZone zone("<+0530>-5:30");
  const auto record = OrbistoRecordFromJSON(kRecord);
  ASSERT_NE(record, nullptr);
  const std::pair<const char*, const char*> expected[] = {
      {"ip", "8.8.8.8"},
      {"provider", "#IPINFO"},
      {"datetime", "2026-12-22T09:15:30.250-03:00"},
      {"hostname", "dns.google"},
      {"country_code", "US"},
      {"country_code3", "USA"},
      {"country_name", "United States"},
      {"country_flag", "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8"},
      {"state", "California"},
      {"city", "Mountain \"View\""},
      {"zip_code", "94043"},
      {"latitude", "37.4056"},
      {"longitude", "-122.0775"},
      {"timezone_name", "America/Los_Angeles"},
      {"timezone_offset", "-08:00"},
      {"isp", "AS15169 Google LLC"},
  };
  ASSERT_EQ(std::size(expected), kOrbistoFields.size());
  for (std::size_t i = 0; i < kOrbistoFields.size(); ++i) {
    const auto& [key, text] = expected[i];
    SCOPED_TRACE(key);
    EXPECT_EQ(kOrbistoFields[i].Key, key);
    EXPECT_EQ(OrbistoFieldText(*record, kOrbistoFields[i].Field), text);
  }
}

// The text is written before the time zone changes and read after it. A reader that converted the
// time to local time would write a different offset and fail the comparison.
TEST(RecordFromJSON, AFreshRecordRoundTripsInAnyZone) {
  FakeService service;
  service.Answer(FakeAnswer::JSON(
      R"({"city":"Zürich","loc":"47.3769,8.5417","org":"AS1 x","timezone":"Europe/Zurich"})"));
  test::ProviderSettings settings("IPINFO", service.BaseURL(), "k3y");
  const auto looked = test::Lookup(TOrbistoProviderKind::IPInfo, "2001:db8::1");
  ASSERT_NE(looked.Response, nullptr) << looked;
  const std::string text = looked.Response->ToJSON();
  // The stored time stamp stays as written, whatever zone reads it back.
  test::ScopedTimeZone zone("<+0530>-5:30");
  const auto record = OrbistoRecordFromJSON(text);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ToJSON(), text);
}

TEST(RecordFromJSON, AnythingButARecordIsRefused) {
  const std::string record = kRecord;
  // Works on a copy, so each case differs from a good record in one place. pFrom has to occur in
  // the text: otherwise find returns npos and replace throws.
  auto replaced = [&](const std::string& pFrom, const std::string& pTo) {
    std::string text = record;
    text.replace(text.find(pFrom), pFrom.size(), pTo);
    return text;
  };
  const struct {
    const char* Name;
    std::string Text;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "{\"ip\":"},
      {"an array", "[" + record + "]"},
      {"a key missing", replaced(R"("isp":"AS15169 Google LLC")", R"("asn":"AS15169")")},
      {"a number as text", replaced("37.4056", "\"37.4056\"")},
      {"a text as number", replaced(R"("94043")", "94043")},
      {"null city", replaced(R"("Mountain \"View\"")", "null")},
      {"time without zone", replaced("09:15:30.250-03:00", "09:15:30.250")},
      {"time with a bad zone", replaced("-03:00", "-03:0x")},
      {"impossible date", replaced("2026-12-22", "2026-02-30")},
      {"time stamp not a time", replaced("2026-12-22T09:15:30.250-03:00", "yesterday")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A refusal is a null result and not an exception. The unchanged text is accepted in the first
    // test, so the one change is what causes it.
    EXPECT_EQ(OrbistoRecordFromJSON(c.Text), nullptr);
  }
}

}  // namespace
}  // namespace orbisto
