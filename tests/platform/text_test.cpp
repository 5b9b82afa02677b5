// Text helpers whose edges matter to messages and comparisons.
#include <gtest/gtest.h>

#include <string>

#include "lookup/platform/text.h"

namespace orbisto {
namespace {

TEST(CutText, KeepsShortTextsAndCutsLongOnesOnACodePointBoundary) {
  const std::string marker = " \xE2\x80\xA6 [cut: ";
  struct TCase {
    const char* Name;
    std::string Text;
    std::size_t Limit;
    std::string Expected;
  };
  // The limit counts bytes of kept text; the marker comes on top. A cut inside a sign moves back
  // to its first byte: with limit 3 the four-byte sign at offset 1 is dropped whole, leaving "a".
  // The step back ends after three bytes, the most that can follow a first byte in UTF-8, so ten
  // stray continuation bytes with limit 5 keep 2.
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
  // 16 << 20 is 16777216 bytes.
  const std::string big(16u << 20, 'x');
  const std::string cut = CutText(big);
  EXPECT_EQ(cut, std::string(kMaxMessageTextBytes, 'x') + marker + "16777216 bytes in all]");
}

TEST(SameText, ComparesOnlyASCIILettersWithoutCase) {
  EXPECT_TRUE(SameText("Content-Type", "content-TYPE"));
  EXPECT_FALSE(SameText("Content-Type", "Content-Typ"));
  // This pair and the next differ only in bit 0x20, as ASCII cases do (0xA3 and 0x83, 0x60 and
  // 0x40), so ignoring that bit in general would match them.
  EXPECT_FALSE(SameText("\xC3\xA3", "\xC3\x83"));  // ã and Ã: not ASCII
  EXPECT_FALSE(SameText("@", "`"));                // one apart from A and a, not letters
  EXPECT_TRUE(SameText("", ""));
}

}  // namespace
}  // namespace orbisto
