/*
 * Checks how a geolocation record is written as JSON, read field by field and kept free of
 * impossible coordinates, and how its numbers turn into text and back. Two small response classes
 * stand in for real providers: a test sets their static members, Create builds the record, and
 * Parse copies the members into it. Those statics outlive the test that set them, so a test must
 * set or reset the ones its expected text depends on. The written date also follows the local time
 * zone, which scoped guards fix for the length of a block.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <orbisto/record.h>
#include "lookup/core/framework/provider.h"
#include "lookup/platform/text.h"
#include "tests/support/scoped_env.h"

namespace orbisto {
namespace {

// Stands in for a provider's response: fills the record from a fixed script.
class TScriptedResponse : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;
  // Static, because Create builds the object itself from body, address and provider name and
  // leaves no place to hand over the values. They must be set before Create.
  static inline TDateTime sDateTime{};
  static inline std::string sCity, sTimeZone;
  static inline long double sLatitude = 0, sLongitude = 0;

 protected:
  void Parse() override {
    FDateTime = sDateTime;
    FCity = sCity;
    FTimeZoneName = sTimeZone;
    FLatitude = sLatitude;
    FLongitude = sLongitude;
  }
};

// 2024-05-01 10:20:30.123 local time.
constexpr double kSample = 45413.0 + (10 * 3600 + 20 * 60 + 30 + 0.123) / 86400.0;

using ZoneGuard = test::ScopedTimeZone;

// The date is a count of days whose fraction is the time of day: 45413 is 2024-05-01, and
// 10:20:30.123 is 37230.123 of 86400 seconds. The other values are whatever the statics hold at
// the call.
std::shared_ptr<IOrbistoResponse> Record(TDateTime pWhen) {
  TScriptedResponse::sDateTime = pWhen;
  return TOrbistoResponseCustom::Create<TScriptedResponse>("{}", "8.8.8.8", "#IPINFO");
}

TEST(RecordJSON, BareRecordWritesAllSixteenMembers) {
  ZoneGuard zone("UTC0");
  TScriptedResponse::sCity.clear();
  TScriptedResponse::sTimeZone.clear();
  TScriptedResponse::sLatitude = TScriptedResponse::sLongitude = 0;
  EXPECT_EQ(
      Record({kSample})->ToJSON(),
      "{\"ip\":\"8.8.8.8\",\"provider\":\"#IPINFO\",\"datetime\":\"2024-05-01T10:20:30.123Z\","
      "\"hostname\":\"\",\"country_code\":\"\",\"country_code3\":\"\",\"country_name\":\"\","
      "\"country_flag\":\"\",\"state\":\"\",\"city\":\"\",\"zip_code\":\"\",\"latitude\":0,"
      "\"longitude\":0,\"timezone_name\":\"\",\"timezone_offset\":\"\",\"isp\":\"\"}");
}

TEST(RecordJSON, DateCarriesTheLocalZoneMarkAtThatDate) {
  // In these zone strings a positive number means hours west of Greenwich, so "3" is written as
  // -03:00 and "-5:30" as +05:30. The M rules run daylight saving from the second Sunday of March
  // to the first of November, which takes in 1 May.
  const std::pair<const char*, const char*> cases[] = {
      {"UTC0", "2024-05-01T10:20:30.123Z"},
      {"<-03>3", "2024-05-01T10:20:30.123-03:00"},
      {"<+0530>-5:30", "2024-05-01T10:20:30.123+05:30"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-05-01T10:20:30.123-04:00"},  // daylight saving
  };
  for (const auto& [zone, expected] : cases) {
    SCOPED_TRACE(zone);
    ZoneGuard guard(zone);
    const std::string json = Record({kSample})->ToJSON();
    EXPECT_NE(json.find(std::string("\"datetime\":\"") + expected + "\""), std::string::npos)
        << json;
  }
  ZoneGuard winter("EST5EDT,M3.2.0,M11.1.0");
  // 120 days earlier is 2 January, outside daylight saving, so the same zone now gives -05:00: the
  // offset belongs to the record's date, not to the present one.
  EXPECT_EQ(DateToISO8601({kSample - 120}), "2024-01-02T10:20:30.123-05:00");
}

TEST(RecordJSON, StringsAreEscapedToPlainASCII) {
  // The bytes C3 A3 are one character, U+00E3. The last four bytes are U+1F600, too large for one
  // 16-bit escape, and become the pair D83D DE00. Byte 7F is ASCII and needs no escape in JSON, so
  // it stays as it is.
  TScriptedResponse::sCity = "S\xC3\xA3o Paulo \"q\" \\ \x7F \x01\t\xF0\x9F\x98\x80";
  TScriptedResponse::sTimeZone = "America/Sao_Paulo";
  const std::string json = Record({kSample})->ToJSON();
  EXPECT_NE(json.find(R"("city":"S\u00E3o Paulo \"q\" \\ )"
                      "\x7F"
                      R"( \u0001\t\uD83D\uDE00")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("timezone_name":"America\/Sao_Paulo")"), std::string::npos);
}

// Numbers must never follow the process locale; run them under one with a decimal comma.
class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the locale these tests would run under a decimal point and prove nothing, so they
    // are skipped. FLocale is a member and is therefore in place before SetUp runs.
    if (!FLocale.Active()) {
      GTEST_SKIP() << test::kCommaLocale << " is not generated (scripts/setup makes it)";
    }
  }
  test::ScopedLocale FLocale{test::kCommaLocale};
};

TEST_F(CommaLocale, NumberFormOfCoordinates) {
  // Values are rounded to 15 significant figures, which turns 0.1 + 0.2 into 0.3. Plain notation
  // holds from 0.0001 up to below 1E15; outside that, an exponent without plus sign or padding is
  // used. Minus zero loses its sign.
  const std::pair<long double, const char*> cases[] = {
      {37.4056L, "37.4056"},
      {-122.0775L, "-122.0775"},
      {0.0L, "0"},
      {0.0001L, "0.0001"},
      {0.00005L, "5E-5"},
      {0.000012345L, "1.2345E-5"},
      {151.0L, "151"},
      {-23.5505L, "-23.5505"},
      {1e15L, "1E15"},
      {123456789012345.0L, "123456789012345"},
      {0.1L + 0.2L, "0.3"},
      {-0.0L, "0"},
      {1.0L / 3.0L, "0.333333333333333"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(FormatFloat(value), text);
  }
  ZoneGuard zone("UTC0");
  TScriptedResponse::sLatitude = -23.5505L;
  TScriptedResponse::sLongitude = 0.00005L;
  const std::string json = Record({kSample})->ToJSON();
  EXPECT_NE(json.find("\"latitude\":-23.5505,\"longitude\":5E-5,"), std::string::npos) << json;
}

// Coordinates and other values of every magnitude in plain notation: the text is the
// shortest that reads back as the value (what std::to_chars gives), whether the value came
// from a short decimal, a float, or the neighbour of either.
TEST(NumberText, PlainValuesAreTheirShortestText) {
  std::mt19937_64 random(7);
  const auto check = [](double pValue) {
    char shortest[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double,
    // whatever the locale. It writes no closing NUL, so the string is built up to the returned
    // end.
    const auto end =
        std::to_chars(std::begin(shortest), std::end(shortest), pValue, std::chars_format::fixed);
    std::string expected(shortest, end.ptr);
    std::size_t figures = 0;
    // Counts significant figures: sign, point and leading zeros are skipped, so 0.00125 counts 3.
    for (std::size_t at = expected.find_first_not_of("-0."); at < expected.size(); ++at) {
      figures += expected[at] != '.' ? 1 : 0;
    }
    if (figures > 15) {
      return;  // rounded to 15 figures instead: the table above
    }
    SCOPED_TRACE(expected);
    EXPECT_EQ(FormatFloat(pValue), expected);
  };
  for (int i = 0; i < 20000; ++i) {
    const int decimals = static_cast<int>(random() % 10);
    const int magnitude = static_cast<int>(random() % 11) - 3;
    // Up to nine digits are scaled by two powers of ten: 123456789 with 4 decimals and magnitude 5
    // gives 12345.6789.
    const double value = static_cast<double>(random() % 1'000'000'000) / std::pow(10.0, decimals) *
                         std::pow(10.0, magnitude - 5) * (random() % 2 == 0 ? 1 : -1);
    // Values too small or too large for plain notation get an exponent, which the fixed text to
    // compare with never has.
    if (value == 0 || std::fabs(value) < 1e-4 || std::fabs(value) >= 1e15) {
      continue;
    }
    check(value);
    check(std::nextafter(value, 0.0));
    check(static_cast<double>(static_cast<float>(value)));
  }
  for (const double edge : {0.001, 0.00099999999, 9999999.99999999, 10000000.0, 1e-3 * 7, 0.1,
                            180.0, -180.0, 89.99999999, 1234567.12345678}) {
    check(edge);
  }
}

TEST_F(CommaLocale, DecimalTextReadsWithAPointOnly) {
  struct Case {
    const char* text;
    bool ok;
    long double value;
  };
  // A comma is refused even though the process locale uses it, as are infinity, not-a-number,
  // hexadecimal, an exponent without digits and a value too large. Spaces around the number, a
  // leading plus and a missing zero before the point are accepted.
  const Case cases[] = {
      {"-23.5", true, -23.5L}, {"37.42240", true, 37.4224L},
      {"1e3", true, 1000.0L},  {" 5 ", true, 5.0L},
      {"+2.5", true, 2.5L},    {".5", true, 0.5L},
      {"-23,5", false, 0},     {"", false, 0},
      {"abc", false, 0},       {"1.2.3", false, 0},
      {"inf", false, 0},       {"nan", false, 0},
      {"0x1A", false, 0},      {"1e", false, 0},
      {"1e99999", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // 42 is a marker: when reading fails, the variable must keep what it held.
    long double value = 42;
    EXPECT_EQ(TryStrToFloat(c.text, value), c.ok);
    EXPECT_DOUBLE_EQ(static_cast<double>(value), c.ok ? static_cast<double>(c.value) : 42.0);
  }
}

TEST(RecordFields, FoundByKeyInAnyLetterCase) {
  // The pointers are compared, so the search must return the entry in the shared table itself. A
  // prefix or a trailing space is no match, and a miss gives a null pointer.
  const std::pair<const char*, const TOrbistoFieldInfo*> cases[] = {
      {"ip", &kOrbistoFields.front()},
      {"CITY", &OrbistoFieldInfo(TOrbistoField::City)},
      {"TimeZone_Offset", &OrbistoFieldInfo(TOrbistoField::TimeZoneOffset)},
      {"isp", &kOrbistoFields.back()},
      {"cit", nullptr},
      {"city ", nullptr},
      {"", nullptr},
  };
  for (const auto& [key, field] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(FindOrbistoField(key), field);
  }
}

TEST(RecordFields, ReadFromTheRecordAsToJSONWritesThem) {
  ZoneGuard zone("<-03>3");
  TScriptedResponse::sCity = "S\xC3\xA3o Paulo";
  TScriptedResponse::sTimeZone = "America/Sao_Paulo";
  TScriptedResponse::sLatitude = 0.00005L;
  TScriptedResponse::sLongitude = -46.6333L;
  const auto record = Record({kSample});
  // The text is the plain value without JSON escapes, so the slash and the UTF-8 bytes stay as
  // they are, while date and numbers look as in ToJSON. Fields that are not numbers yield no
  // number.
  const struct {
    TOrbistoField Field;
    const char* Text;
    std::optional<long double> Number;
  } cases[] = {
      {TOrbistoField::IP, "8.8.8.8", std::nullopt},
      {TOrbistoField::DateTime, "2024-05-01T10:20:30.123-03:00", std::nullopt},
      {TOrbistoField::City, "S\xC3\xA3o Paulo", std::nullopt},
      {TOrbistoField::TimeZoneName, "America/Sao_Paulo", std::nullopt},
      {TOrbistoField::ZipCode, "", std::nullopt},
      {TOrbistoField::Latitude, "5E-5", 0.00005L},
      {TOrbistoField::Longitude, "-46.6333", -46.6333L},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(OrbistoFieldInfo(c.Field).Key);
    EXPECT_EQ(OrbistoFieldText(*record, c.Field), c.Text);
    EXPECT_EQ(OrbistoFieldNumber(*record, c.Field), c.Number);
  }
}

TEST(RecordJSON, SameTextTwiceAndAddressAsRequested) {
  auto record = Record({kSample});
  EXPECT_EQ(record->ToJSON(), record->ToJSON());
  EXPECT_EQ(record->GetIP(), "8.8.8.8");
  EXPECT_EQ(record->GetProvider(), "#IPINFO");
}

// Every field of the record in its JSON form, one at a time: each text field with every kind
// of escape, each number with each notation, the others empty or zero.
class TFieldResponse : public TOrbistoResponseCustom {
 public:
  using TOrbistoResponseCustom::TOrbistoResponseCustom;
  static inline std::optional<TOrbistoField> sText;
  static inline std::string sValue;
  static inline long double sLatitude = 0, sLongitude = 0;

 protected:
  void Parse() override {
    FDateTime = {kSample};
    // Address and provider name come from the arguments of Create, so Parse leaves them alone.
    if (sText && sText != TOrbistoField::IP && sText != TOrbistoField::Provider) {
      *TextField(*sText) = sValue;
    }
    FLatitude = sLatitude;
    FLongitude = sLongitude;
  }
};

std::string FieldJSON(const std::string& pKey, const std::string& pValue) {
  std::string json;
  // The table's order is the order ToJSON writes in, so the text can be compared as a whole.
  // pValue goes in as it stands and must bring its own quotes.
  for (const TOrbistoFieldInfo& field : kOrbistoFields) {
    json += json.empty() ? "{" : ",";
    json += "\"" + std::string(field.Key) + "\":";
    if (field.Key == pKey) {
      json += pValue;
    } else if (field.Key == "ip") {
      json += "\"8.8.8.8\"";
    } else if (field.Key == "provider") {
      json += "\"#IPINFO\"";
    } else if (field.Kind == TOrbistoFieldKind::DateTime) {
      json += "\"2024-05-01T10:20:30.123Z\"";
    } else {
      json += field.Kind == TOrbistoFieldKind::Number ? "0" : "\"\"";
    }
  }
  return json + "}";
}

TEST(RecordJSON, EveryFieldKindAndEscapeIsWrittenExactly) {
  ZoneGuard zone("UTC0");
  // The lone byte FF near the end is not valid UTF-8 and is expected as the replacement character
  // U+FFFD.
  constexpr const char* kText =
      "a\"b\\c/d\b\f\n\r\t\x01\x1F\x7F \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF.";
  constexpr const char* kWritten = R"("a\"b\\c\/d\b\f\n\r\t\u0001\u001F)"
                                   "\x7F"
                                   R"( \u00E9\u20AC\uD83D\uDE00\uFFFD.")";
  for (const TOrbistoFieldInfo& field : kOrbistoFields) {
    if (field.Kind != TOrbistoFieldKind::Text || field.Field == TOrbistoField::IP ||
        field.Field == TOrbistoField::Provider) {
      continue;
    }
    SCOPED_TRACE(std::string(field.Key));
    TFieldResponse::sText = field.Field;
    TFieldResponse::sValue = kText;
    EXPECT_EQ(TOrbistoResponseCustom::Create<TFieldResponse>("{}", "8.8.8.8", "#IPINFO")->ToJSON(),
              FieldJSON(std::string(field.Key), kWritten));
  }
  TFieldResponse::sText.reset();
  EXPECT_EQ(TOrbistoResponseCustom::Create<TFieldResponse>("{}", kText, "#IPINFO")->ToJSON(),
            FieldJSON("ip", kWritten));

  const std::pair<long double, const char*> numbers[] = {
      {0, "0"},
      {-33.9L, "-33.9"},
      {151.2L, "151.2"},
      {static_cast<long double>(37.422f), "37.4220008850098"},
      {1.0L / 3, "0.333333333333333"},
      {0.0001L, "0.0001"},
      {0.00001L, "1E-5"},
      {123456789012345.0L, "123456789012345"},
      {1e15L, "1E15"},
      {-2.5e-300L, "-2.5E-300"},
  };
  // A record never holds a coordinate out of its range, so those numbers are written by what
  // ToJSON writes with.
  TOrbistoRecordTexts texts;
  texts[static_cast<std::size_t>(TOrbistoField::IP)] = "8.8.8.8";
  texts[static_cast<std::size_t>(TOrbistoField::Provider)] = "#IPINFO";
  const auto json = [&](long double pLatitude, long double pLongitude) {
    // The same number can take either way: 151.2 is out of range as a latitude and goes to
    // OrbistoRecordJSON, but is in range as a longitude and goes through a record.
    if (IsPosition(pLatitude, pLongitude)) {
      TFieldResponse::sLatitude = pLatitude;
      TFieldResponse::sLongitude = pLongitude;
      return TOrbistoResponseCustom::Create<TFieldResponse>("{}", "8.8.8.8", "#IPINFO")->ToJSON();
    }
    return OrbistoRecordJSON(texts, TDateTime{}, "2024-05-01T10:20:30.123Z", pLatitude, pLongitude);
  };
  for (const auto& [value, written] : numbers) {
    SCOPED_TRACE(written);
    EXPECT_EQ(json(value, 0), FieldJSON("latitude", written));
    EXPECT_EQ(json(0, value), FieldJSON("longitude", written));
  }
  // Put back to zero, because later records of this class would otherwise carry the last
  // coordinates.
  TFieldResponse::sLatitude = 0;
  TFieldResponse::sLongitude = 0;
}

// Coordinates that are no place are dropped, whatever the service wrote; a real 0,0 and one
// coordinate alone keep their values, and only a pair in range is a position.
TEST(RecordJSON, OnlyCoordinatesInRangeArePositions) {
  constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();
  constexpr long double kInf = std::numeric_limits<long double>::infinity();
  // The limits themselves count as in range. One coordinate out of range drops the pair, so 10,181
  // becomes 0,0, and infinity is treated likewise. Not-a-number counts as a missing value: the
  // other coordinate stays, as in 0,10, yet there is no position.
  struct TCase {
    long double Latitude, Longitude;
    bool Placed;
    long double WrittenLatitude, WrittenLongitude;
  } cases[] = {
      {0, 0, true, 0, 0},
      {-90, 180, true, -90, 180},
      {37.4056L, -122.0775L, true, 37.4056L, -122.0775L},
      {91.5L, 10, false, 0, 0},
      {10, 181, false, 0, 0},
      {123456789, 5, false, 0, 0},
      {1e308L, 1e308L, false, 0, 0},
      {kNaN, 10, false, 0, 10},
      {kInf, 10, false, 0, 0},
      {10, -kInf, false, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<double>(c.Latitude)) + "," +
                 std::to_string(static_cast<double>(c.Longitude)));
    TFieldResponse::sLatitude = c.Latitude;
    TFieldResponse::sLongitude = c.Longitude;
    const auto record = TOrbistoResponseCustom::Create<TFieldResponse>("{}", "8.8.8.8", "#IPINFO");
    EXPECT_EQ(record->HasPosition(), c.Placed);
    EXPECT_EQ(record->GetLatitude(), c.WrittenLatitude);
    EXPECT_EQ(record->GetLongitude(), c.WrittenLongitude);
    // A dropped pair and a real 0,0 both read as zero through the getters, so the absent number,
    // like HasPosition, is what tells them apart.
    EXPECT_EQ(OrbistoFieldNumber(*record, TOrbistoField::Latitude).has_value(), c.Placed);
  }
  TFieldResponse::sLatitude = 0;
  TFieldResponse::sLongitude = 0;
}

}  // namespace
}  // namespace orbisto
