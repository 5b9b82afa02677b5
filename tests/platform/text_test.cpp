// Text helpers whose edges matter to messages and comparisons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lookup/platform/text.h"

namespace orbisto {
namespace {

TEST(CutText, KeepsShortTextsAndCutsLongOnesOnACodePointBoundary) {
  // The marker holds U+2026, the ellipsis, as its three UTF-8 bytes. The number after it is the
  // length of the whole input, not of the part cut away.
  const std::string marker = " \xE2\x80\xA6 [cut: ";
  struct TCase {
    const char* Name;
    std::string Text;
    std::size_t Limit;
    std::string Expected;
  };
  // The limit counts the bytes kept; the marker comes on top of it. With limit 4, "abc\xC3\xA3z"
  // would be cut inside the two-byte letter, so the cut moves back to 3. Ten continuation bytes
  // have no lead byte to stop at: there the cut goes back from 5 to 2 and no further.
  const TCase cases[] = {
      {"fits exactly", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "abcd" + marker + "5 bytes in all]"},
      {"a two-byte letter across the limit", "abc\xC3\xA3z", 4, "abc" + marker + "6 bytes in all]"},
      {"a four-byte sign across the limit", "a\xF0\x9F\x8C\x8Dz", 3,
       "a" + marker + "6 bytes in all]"},
      {"a sign that ends at the limit", "a\xF0\x9F\x8C\x8Dz", 5,
       "a\xF0\x9F\x8C\x8D" + marker + "6 bytes in all]"},
      {"continuation bytes only, no UTF-8", std::string(10, '\x80'), 5,
       std::string(2, '\x80') + marker + "10 bytes in all]"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CutText(c.Text, c.Limit), c.Expected);
  }
  // 16u << 20 is 16777216 bytes. Called without a limit, CutText keeps kMaxMessageTextBytes of
  // them.
  const std::string big(16u << 20, 'x');
  const std::string cut = CutText(big);
  EXPECT_EQ(cut, std::string(kMaxMessageTextBytes, 'x') + marker + "16777216 bytes in all]");
}

TEST(SameText, ComparesOnlyASCIILettersWithoutCase) {
  EXPECT_TRUE(SameText("Content-Type", "content-TYPE"));
  EXPECT_FALSE(SameText("Content-Type", "Content-Typ"));
  EXPECT_FALSE(SameText("\xC3\xA3", "\xC3\x83"));  // ã and Ã: not ASCII
  EXPECT_FALSE(SameText("@", "`"));                // one apart from A and a, not letters
  EXPECT_TRUE(SameText("", ""));
}

// The significant digits (no trailing zeros) and the power of ten of a number's text, in
// either of FormatFloat's notations or printf's %e.
std::pair<std::string, int> Figures(std::string pText) {
  // The sign is dropped, so the pair compares magnitudes; the literal check of -0.000123 further
  // down covers the sign.
  if (!pText.empty() && pText.front() == '-') {
    pText.erase(0, 1);
  }
  const std::size_t mark = pText.find_first_of("eE");
  std::string digits;
  int power = 0;
  if (mark != std::string::npos) {
    // std::stoi takes a plus sign and leading zeros, so "1E20" and "1.0e+20" both give 20.
    power = std::stoi(pText.substr(mark + 1));
    pText.resize(mark);
    for (const char c : pText) {
      if (c != '.') {
        digits += c;
      }
    }
  } else {
    // Without a point, find returns npos, and std::min turns that into the end of the text, where
    // the point of a whole number would stand.
    const std::size_t point = std::min(pText.find('.'), pText.size());
    std::string all =
        pText.substr(0, point) + (point < pText.size() ? pText.substr(point + 1) : "");
    const std::size_t first = all.find_first_not_of('0');
    // For "0.000123" the point is at 1 and the first nonzero digit of "0000123" at 4, so the power
    // is 1 - 1 - 4 = -4. A zero has no such digit and would make substr throw, so it must not be
    // passed in.
    power = static_cast<int>(point) - 1 - static_cast<int>(first);
    digits = all.substr(first);
  }
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
  }
  return {digits, power};
}

// Fifteen significant digits, whether the shortest text is short enough to stand for them or
// they must be rounded from the value's exact expansion.
TEST(FormatFloat, WritesTheValueRoundedToFifteenDigits) {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> coordinate(-180.0, 180.0);
  std::vector<double> values = {
      1.0 / 3, 2.0 / 3,  0.1 + 0.2, 123456789012345678.0,  1e-5, 1e15, 9.999999999999999e14,
      37.422,  -122.085, 5e-324,    1.7976931348623157e308};
  for (int i = 0; i < 20000; ++i) {
    values.push_back(coordinate(random));
    // A float widened to double seldom has a short decimal text, so these values exercise the
    // rounding.
    values.push_back(static_cast<double>(static_cast<float>(coordinate(random))));
    // Random bit patterns reach exponents far outside the coordinates' range. Infinities and NaN
    // have no digits to compare, and zero is barred by Figures.
    const std::uint64_t bits = random();
    double any = 0;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any) && any != 0) {
      values.push_back(any);
    }
  }
  for (const double value : values) {
    char reference[64];
    // One digit before the point and fourteen after it make the fifteen significant digits.
    std::snprintf(reference, sizeof reference, "%.14e", value);
    ASSERT_EQ(Figures(FormatFloat(value)), Figures(reference)) << reference;
  }
  // Figures hides the notation, so these literals pin it: plain decimals for small fractions, and
  // "1E20" with a capital E and no plus sign.
  EXPECT_EQ(FormatFloat(37.422), "37.422");
  EXPECT_EQ(FormatFloat(-0.000123), "-0.000123");
  EXPECT_EQ(FormatFloat(1.0 / 3), "0.333333333333333");
  EXPECT_EQ(FormatFloat(1e20), "1E20");
}

TEST(ContainsText, FindsAPartAnywhereWithoutCase) {
  EXPECT_TRUE(ContainsText("GeoLite2-City", "geolite2"));
  EXPECT_TRUE(ContainsText("DBIP-City-Lite", "city"));
  EXPECT_TRUE(ContainsText("ASN", "ASN"));
  EXPECT_TRUE(ContainsText("anything", ""));
  EXPECT_FALSE(ContainsText("DB-IP", "DBIP"));
  EXPECT_FALSE(ContainsText("AS", "ASN"));
}

}  // namespace
}  // namespace orbisto
