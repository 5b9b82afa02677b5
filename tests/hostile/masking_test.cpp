// Keys in every form a hostile or careless service can echo them, and secrets in URLs.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <orbisto/masking.h>
#include "tests/support/fake_service.h"
#include "tests/support/provider_harness.h"

namespace orbisto {
namespace {

using enum TOrbistoProviderKind;

constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

std::string Percent(unsigned char pByte, const char* pDigits) {
  return std::string{'%', pDigits[pByte >> 4], pDigits[pByte & 15]};
}

// pKey with byte i written by pForm(i, byte).
std::string Each(const std::string& pKey,
                 const std::function<std::string(std::size_t, unsigned char)>& pForm) {
  std::string out;
  for (std::size_t i = 0; i < pKey.size(); ++i) {
    out += pForm(i, static_cast<unsigned char>(pKey[i]));
  }
  return out;
}

bool Unreserved(unsigned char pByte, const std::string& pAlsoKept) {
  return (pByte >= 'A' && pByte <= 'Z') || (pByte >= 'a' && pByte <= 'z') ||
         (pByte >= '0' && pByte <= '9') ||
         pAlsoKept.find(static_cast<char>(pByte)) != std::string::npos;
}

// Each code point as a JSON \u escape (two for one past U+FFFF), in the given hex case.
std::string JSONEscaped(const std::string& pKey, const char* pDigits) {
  std::string out;
  for (std::size_t i = 0; i < pKey.size();) {
    const auto lead = static_cast<unsigned char>(pKey[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    unsigned long code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      code = (code << 6) | (static_cast<unsigned char>(pKey[i + k]) & 0x3F);
    }
    i += length;
    const auto unit = [&](unsigned long pUnit) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) {
        out += pDigits[(pUnit >> shift) & 15];
      }
    };
    if (code >= 0x10000) {
      unit(0xD800 + ((code - 0x10000) >> 10));
      unit(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      unit(code);
    }
  }
  return out;
}

struct TEncoding {
  const char* Name;
  std::function<std::string(const std::string&)> Encode;
};

const std::vector<TEncoding>& Encodings() {
  static const std::vector<TEncoding> encodings = {
      {"plain", [](const std::string& k) { return k; }},
      {"every byte, upper hex",
       [](const std::string& k) {
         return Each(k, [](std::size_t, unsigned char b) { return Percent(b, kUpper); });
       }},
      {"every byte, lower hex",
       [](const std::string& k) {
         return Each(k, [](std::size_t, unsigned char b) { return Percent(b, kLower); });
       }},
      {"every other byte, mixed case",
       [](const std::string& k) {
         return Each(k, [](std::size_t i, unsigned char b) {
           return i % 2 == 0 ? Percent(b, i % 4 == 0 ? kUpper : kLower)
                             : std::string(1, static_cast<char>(b));
         });
       }},
      {"encodeURIComponent",
       [](const std::string& k) {
         return Each(k, [](std::size_t, unsigned char b) {
           return Unreserved(b, "-_.!~*'()") ? std::string(1, static_cast<char>(b))
                                             : Percent(b, kUpper);
         });
       }},
      {"form encoding, + for space",
       [](const std::string& k) {
         return Each(k, [](std::size_t, unsigned char b) {
           return b == ' '                ? std::string("+")
                  : Unreserved(b, "-_.*") ? std::string(1, static_cast<char>(b))
                                          : Percent(b, kUpper);
         });
       }},
      {"slash left unescaped",
       [](const std::string& k) {
         return Each(k, [](std::size_t, unsigned char b) {
           return Unreserved(b, "-_.~/") ? std::string(1, static_cast<char>(b))
                                         : Percent(b, kLower);
         });
       }},
      {"JSON \\u escapes, upper hex", [](const std::string& k) { return JSONEscaped(k, kUpper); }},
      {"JSON \\u escapes, lower hex", [](const std::string& k) { return JSONEscaped(k, kLower); }},
      {"JSON short escapes",
       [](const std::string& k) {
         return Each(k, [](std::size_t, unsigned char b) {
           return b == '/' || b == '"' || b == '\\' ? std::string{'\\', static_cast<char>(b)}
                                                    : std::string(1, static_cast<char>(b));
         });
       }},
  };
  return encodings;
}

// Keys with reserved characters, a space, a percent sign, a quote, and bytes past ASCII
// (two, three and four bytes long).
const std::vector<std::string> kKeys = {"SECRETKEY123456789", "ab/cd+ef=gh k&x?y#z",
                                        "p%20q\"r\\s'2024",
                                        "cl\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x94\x91-key"};

TEST(Masking, EveryEncodingOfEveryKeyIsHidden) {
  const TOrbistoKeyMask mask(kKeys);
  for (const std::string& key : kKeys) {
    for (const TEncoding& encoding : Encodings()) {
      SCOPED_TRACE(key + " / " + encoding.Name);
      const std::string form = encoding.Encode(key);
      std::string text = "before " + form + " after";
      mask.Apply(text);
      EXPECT_EQ(text, "before *** after") << form;
      std::string record = "[" + form + "]";
      mask.ApplyToRecord(record);
      EXPECT_EQ(record, "[***]") << form;
      EXPECT_EQ(OrbistoMaskKey("x=" + form, key), "x=***");
    }
  }
}

// Keys of reserved characters, each byte written its own way at random among the forms a
// text can carry it in, between random bytes: the form never survives.
TEST(Masking, AnyMixOfFormsIsHidden) {
  std::mt19937 random(20260104);
  const std::string alphabet = "aZ09 %+/&=?#\\\"'~!*()\x7f\xc3\xa9";
  const auto pick = [&](std::size_t pSize) {
    return std::uniform_int_distribution<std::size_t>(0, pSize - 1)(random);
  };
  for (int round = 0; round < 2000; ++round) {
    std::string key = "k";
    for (std::size_t i = 0, length = 8 + pick(12); i < length; ++i) {
      key += alphabet[pick(alphabet.size())];
    }
    std::string form;
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto byte = static_cast<unsigned char>(key[i]);
      switch (pick(byte < 0x80 ? 4 : 3)) {
        case 0:
          form += static_cast<char>(byte);
          break;
        case 1:
          form += Percent(byte, kUpper);
          break;
        case 2:
          form += Percent(byte, kLower);
          break;
        default:
          form +=
              JSONEscaped(std::string(1, static_cast<char>(byte)), pick(2) == 0 ? kUpper : kLower);
          break;
      }
    }
    std::string junk;
    for (std::size_t i = 0, length = pick(20); i < length; ++i) {
      junk += alphabet[pick(alphabet.size())];
    }
    std::string text = junk + form + junk;
    TOrbistoKeyMask({key}).Apply(text);
    ASSERT_EQ(text.find(form), std::string::npos) << "key " << key << " form " << form;
    ASSERT_NE(text.find("***"), std::string::npos) << form;
  }
}

TEST(Masking, OtherTextIsLeftAsItIs) {
  const TOrbistoKeyMask mask(kKeys);
  for (const std::string& text :
       {std::string(R"({"country_flag":"\uD83C\uDDFA\uD83C\uDDF8","tz":"America\/Recife"})"),
        std::string("SECRETKEY12345678 (one short) %53%45%43 %zz \\u00"),
        std::string("100% of 50%, a+b, C:\\path")}) {
    std::string masked = text;
    mask.Apply(masked);
    EXPECT_EQ(masked, text);
  }
}

TEST(Masking, SecretsInURLs) {
  const struct {
    const char* Text;
    const char* Masked;
  } cases[] = {
      {"no database at https://me:hunter2@example.com/db.mmdb (404)",
       "no database at https://me:***@example.com/db.mmdb (404)"},
      {"https://t0ken@example.com/x", "https://***@example.com/x"},
      {"https://example.com/geo?edition=City&license_key=abc%2Fdef&suffix=tar.gz",
       "https://example.com/geo?edition=City&license_key=***&suffix=tar.gz"},
      {"http://h/?apiKey=1&access_token=2&Signature=3&password=4&author=me&q=key",
       "http://h/?apiKey=***&access_token=***&Signature=***&password=***&author=me&q=key"},
      {"https://example.com/a@b/c?x=1", "https://example.com/a@b/c?x=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OrbistoMaskURL(c.Text), c.Masked);
    std::string text = c.Text;
    TOrbistoKeyMask().Apply(text);
    EXPECT_EQ(text, c.Masked);
  }
}

// A service that echoes its key, in any of those forms, gives every front end a record
// without it: the library masks the record where it makes it.
TEST(Masking, AnEchoedKeyNeverReachesTheRecord) {
  for (const std::string& key : kKeys) {
    FakeService service;
    const test::ProviderSettings settings("IPINFO", service.BaseURL(), key);
    const std::string echoed = JSONEscaped(key, kLower);
    const std::string percent = Encodings()[4].Encode(key);
    service.Answer({.body = R"({"ip":"8.8.8.8","country":"US","city":"c )" + echoed +
                            R"(","org":"access_key=)" + percent + R"(","hostname":")" +
                            Encodings()[1].Encode(key) + R"("})"});
    const test::LookupResult result = test::Lookup(IPInfo, "8.8.8.8");
    ASSERT_TRUE(result.Response) << result;
    EXPECT_EQ(result.Response->GetCity(), "c ***");
    EXPECT_EQ(result.Response->GetISP(), "access_key=***");
    EXPECT_EQ(result.Response->GetHostName(), "***");
    EXPECT_EQ(result.Response->ToJSON().find(key), std::string::npos);
  }
}

}  // namespace
}  // namespace orbisto
