// SHA-256 against FIPS 180-4's examples and lengths around the block's padding boundaries,
// and base64 against RFC 4648's.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lookup/platform/sha256.h"

namespace orbisto {
namespace {

// Gives the digest as lowercase hex, two digits a byte, the form in which the expected values
// below are written.
std::string Hex(std::string_view pBytes) {
  const auto digest = Sha256(pBytes);
  std::string text;
  for (const std::uint8_t byte : digest) {
    // Room for two digits and the terminating zero. The "02" in the format keeps leading zeros: a
    // byte of 7 becomes "07", and without it the text would be too short.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

TEST(Sha256, MatchesTheStandardsExamples) {
  EXPECT_EQ(Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes are exactly 15625 blocks of 64, so the data ends on a block boundary and the
  // padding needs a block of its own.
  EXPECT_EQ(Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PadsEveryLengthAroundABlock) {
  // Padding takes at least nine bytes, one marker and an eight-byte length. So 55 bytes just fill
  // a block (55 + 9 = 64) and 56 spill into a second one; 119 and 120 meet the same edge a block
  // later (119 + 9 = 128).
  const struct {
    std::size_t length;
    const char* digest;
  } cases[] = {
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(std::string(c.length, 'a')), c.digest) << c.length;
  }
}

TEST(Base64, MatchesRFC4648) {
  // Lengths 0 to 6 meet each remainder of three: one byte left over ends in "==", two in "=", none
  // without padding.
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    const std::string bytes = c.bytes;
    EXPECT_EQ(Base64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), c.text);
  }
}

}  // namespace
}  // namespace orbisto
