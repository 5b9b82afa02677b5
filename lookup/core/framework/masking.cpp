/*
 * Replaces access keys and other secrets in a text with "***". A TOrbistoKeyMask turns its keys
 * into lookup tables once; Mask then walks a text byte by byte, lets the tables reject places
 * where no key can start, and has MatchFrom test the rest, so a key is found plain,
 * percent-encoded or JSON-escaped. Apply adds a pass that needs no key and masks URL userinfo and
 * query parameters with telling names; ApplyToRecord leaves that pass out and is stricter about
 * short keys. A built mask is a snapshot and knows only the keys it was made with.
 */
#include <orbisto/masking.h>

#include <orbisto/facade.h>
#include <orbisto/services.h>

#include <algorithm>
#include <string_view>

#include "lookup/platform/settings.h"
#include "lookup/platform/text.h"

namespace orbisto {

namespace {

// Both URL passes compare a value with this before replacing it, so an already masked value is
// left alone.
constexpr std::string_view kMask = "***";

// The result for a byte that is no hex digit is -1, not 0, because 0 is a digit's own value;
// callers test the sign.
int HexValue(char pDigit) noexcept {
  if (pDigit >= '0' && pDigit <= '9') {
    return pDigit - '0';
  }
  if (pDigit >= 'a' && pDigit <= 'f') {
    return pDigit - 'a' + 10;
  }
  if (pDigit >= 'A' && pDigit <= 'F') {
    return pDigit - 'A' + 10;
  }
  return -1;
}

// Four hex digits at pText[pAt], or -1.
long Hex4(std::string_view pText, std::size_t pAt) noexcept {
  if (pAt + 4 > pText.size()) {
    return -1;
  }
  long value = 0;
  for (std::size_t i = pAt; i < pAt + 4; ++i) {
    const int digit = HexValue(pText[i]);
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// The UTF-8 bytes of a code point.
std::size_t EncodeUTF8(long pCode, char (&pOut)[4]) noexcept {
  const auto byte = [](long pValue) {
    return static_cast<char>(static_cast<unsigned char>(pValue));
  };
  // The first range that fits gives the shortest sequence. 0x20AC takes the three-byte branch:
  // 0xE0|0x02, 0x80|0x02, 0x80|0x2C, the bytes E2 82 AC.
  if (pCode < 0x80) {
    pOut[0] = byte(pCode);
    return 1;
  }
  if (pCode < 0x800) {
    pOut[0] = byte(0xC0 | (pCode >> 6));
    pOut[1] = byte(0x80 | (pCode & 0x3F));
    return 2;
  }
  if (pCode < 0x10000) {
    pOut[0] = byte(0xE0 | (pCode >> 12));
    pOut[1] = byte(0x80 | ((pCode >> 6) & 0x3F));
    pOut[2] = byte(0x80 | (pCode & 0x3F));
    return 3;
  }
  pOut[0] = byte(0xF0 | (pCode >> 18));
  pOut[1] = byte(0x80 | ((pCode >> 12) & 0x3F));
  pOut[2] = byte(0x80 | ((pCode >> 6) & 0x3F));
  pOut[3] = byte(0x80 | (pCode & 0x3F));
  return 4;
}

char ShortEscape(char pLetter) noexcept {
  switch (pLetter) {
    case '"':
    case '\\':
    case '/':
      return pLetter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// Where a form of pKey[pFrom..] that starts at pText[pAt] ends, or npos; pEncoded is set when
// a byte was written other than as itself. Each byte may stand as itself, as %XX, as "+" (a
// space), or inside a JSON escape; a literal "%", "+" or "\" in the key is tried both ways.
std::size_t MatchFrom(std::string_view pText, std::size_t pAt, std::string_view pKey,
                      std::size_t pFrom, bool& pEncoded) {
  while (pFrom < pKey.size()) {
    if (pAt >= pText.size()) {
      return std::string_view::npos;
    }
    const char want = pKey[pFrom];
    const char have = pText[pAt];
    const bool escape = have == '%' || have == '\\' || have == '+';
    if (!escape) {
      if (have != want) {
        return std::string_view::npos;
      }
      ++pAt;
      ++pFrom;
      continue;
    }
    if (have == '%' && pAt + 2 < pText.size()) {
      const int high = HexValue(pText[pAt + 1]);
      const int low = HexValue(pText[pAt + 2]);
      // "%2B" and "%2b" both give 2 * 16 + 11 = 43, which is "+".
      if (high >= 0 && low >= 0 && static_cast<char>(high * 16 + low) == want) {
        if (want == '%') {
          // "%25" could also be a literal "%" followed by "25" in the key.
          bool encoded = true;
          // The decoded reading goes first, with a flag of its own, so a failure leaves pEncoded
          // untouched and the literal reading gets its turn. Text "%25" against the key "%25":
          // decoded, the key still wants "25" but the text is over; literal, all three bytes
          // match.
          const std::size_t end = MatchFrom(pText, pAt + 3, pKey, pFrom + 1, encoded);
          if (end != std::string_view::npos) {
            pEncoded = true;
            return end;
          }
        } else {
          // The wanted byte is not "%" here, so a literal reading could not match and no second
          // try is needed.
          pEncoded = true;
          pAt += 3;
          ++pFrom;
          continue;
        }
      }
    }
    // A "+" that the key wants as itself falls through to the plain comparison below and does not
    // count as encoded.
    if (have == '+' && want == ' ') {
      pEncoded = true;
      ++pAt;
      ++pFrom;
      continue;
    }
    if (have == '\\' && pAt + 1 < pText.size()) {
      const char letter = pText[pAt + 1];
      if (letter == 'u') {
        long code = Hex4(pText, pAt + 2);
        std::size_t length = 6;
        if (code >= 0xD800 && code <= 0xDBFF && pAt + 7 < pText.size() && pText[pAt + 6] == '\\' &&
            pText[pAt + 7] == 'u') {
          const long low = Hex4(pText, pAt + 8);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            length = 12;
          }
        }
        if (code >= 0) {
          char bytes[4];
          const std::size_t count = EncodeUTF8(code, bytes);
          // compare stops at the key's end, so when fewer than count bytes are left the lengths
          // differ and the match fails.
          if (pKey.compare(pFrom, count, std::string_view(bytes, count)) == 0) {
            pEncoded = true;
            pAt += length;
            pFrom += count;
            continue;
          }
        }
      } else if (const char plain = ShortEscape(letter); plain != 0 && plain == want) {
        bool encoded = true;
        // Tried separately because a backslash in the key is ambiguous: two in the text are either
        // one escaped or two literal ones.
        const std::size_t end = MatchFrom(pText, pAt + 2, pKey, pFrom + 1, encoded);
        if (end != std::string_view::npos) {
          pEncoded = true;
          return end;
        }
      }
    }
    // An escape byte whose decoded readings failed may still stand for itself.
    if (have != want) {
      return std::string_view::npos;
    }
    ++pAt;
    ++pFrom;
  }
  return pAt;
}

// Names of query parameters that hold a secret, in lower case: a name containing one.
constexpr std::string_view kSecretNames[] = {"key", "token",     "secret",     "passw",
                                             "pwd", "signature", "credential", "auth"};

// Looks for parts, not whole names, so "api_key" and "access_token" both count. The exception
// lifts the "auth" part alone: "author_token" still counts through "token".
bool SecretName(std::string_view pName) {
  const std::string name = LowerASCII(pName);
  return std::any_of(std::begin(kSecretNames), std::end(kSecretNames), [&](std::string_view pPart) {
    // "author" and "authority" name no secret.
    return name.find(pPart) != std::string::npos &&
           (pPart != "auth" || name.find("author") == std::string::npos);
  });
}

bool EndsValue(char pByte) noexcept {
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
  // end the value too early.
  return pByte == '&' || pByte == '#' || pByte == '"' || pByte == '\'' || pByte == '<' ||
         pByte == '>' || pByte == ';' || static_cast<unsigned char>(pByte) <= ' ';
}

// The brackets keep a name such as "auth[key]" in one piece.
bool NameByte(char pByte) noexcept {
  return (pByte >= 'a' && pByte <= 'z') || (pByte >= 'A' && pByte <= 'Z') ||
         (pByte >= '0' && pByte <= '9') || pByte == '_' || pByte == '-' || pByte == '.' ||
         pByte == '[' || pByte == ']';
}

// The text's URL userinfos: from each "://" to the authority's end.
void MaskUserInfo(std::string& pText) {
  for (std::size_t scheme = pText.find("://"); scheme != std::string::npos;
       scheme = pText.find("://", scheme + 3)) {
    const std::size_t start = scheme + 3;
    std::size_t end = start;
    while (end < pText.size() && pText[end] != '/' && pText[end] != '?' && pText[end] != '#' &&
           !EndsValue(pText[end])) {
      ++end;
    }
    // Taking the last "@" covers a password that contains one. An "@" before start belongs to
    // earlier text.
    const std::size_t at = pText.rfind('@', end);
    if (at == std::string::npos || at < start) {
      continue;
    }
    const std::size_t colon = pText.find(':', start);
    const std::size_t from = colon != std::string::npos && colon < at ? colon + 1 : start;
    if (std::string_view(pText).substr(from, at - from) != kMask) {
      pText.replace(from, at - from, kMask);
    }
  }
}

// "?id=5&api_key=abc" becomes "?id=5&api_key=***": the name and the "=" stay, so a reader still
// sees which parameter was sent.
void MaskSecretParameters(std::string& pText) {
  for (std::size_t at = 0; at < pText.size(); ++at) {
    if (pText[at] != '?' && pText[at] != '&') {
      continue;
    }
    std::size_t equals = at + 1;
    while (equals < pText.size() && NameByte(pText[equals])) {
      ++equals;
    }
    if (equals >= pText.size() || pText[equals] != '=' || equals == at + 1 ||
        !SecretName(std::string_view(pText).substr(at + 1, equals - at - 1))) {
      continue;
    }
    std::size_t end = equals + 1;
    while (end < pText.size() && !EndsValue(pText[end])) {
      ++end;
    }
    const std::string_view value = std::string_view(pText).substr(equals + 1, end - equals - 1);
    if (!value.empty() && value != kMask) {
      pText.replace(equals + 1, value.size(), kMask);
    }
    // The scan resumes from the "=", a position the replacement does not move, so the "&" that
    // ends this value is still seen and starts the next name.
    at = equals;
  }
}

}  // namespace

TOrbistoKeyMask::TOrbistoKeyMask(const std::vector<std::string>& pKeys) {
  for (const std::string& key : pKeys) {
    // An empty key must not get in: it has no first byte for the tables, and it would match
    // everywhere without moving the scan on.
    if (!key.empty() && std::find(FKeys.begin(), FKeys.end(), key) == FKeys.end()) {
      FKeys.push_back(key);
    }
  }
  // Longest first, so no shorter key takes a piece out of a longer one.
  std::stable_sort(FKeys.begin(), FKeys.end(), [](const std::string& pA, const std::string& pB) {
    return pA.size() > pB.size();
  });
  std::array<std::vector<std::uint16_t>, 256> starts;
  for (std::size_t k = 0; k < FKeys.size(); ++k) {
    // Filled in FKeys' order, so each byte's list is longest first as well. Indexes are 16 bits
    // wide, so there must be fewer than 65,536 keys.
    starts[static_cast<unsigned char>(FKeys[k].front())].push_back(static_cast<std::uint16_t>(k));
  }
  // The pairs of bytes a match may start with: a key's first two, its first before an escape,
  // or an escape.
  FPairs.assign(256 * 256 / 64, 0);
  // One bit per pair, 64 to a word: for "ab", 97 * 256 + 98 = 24930, which is bit 34 of word 389.
  const auto allow = [this](unsigned pFirst, unsigned pSecond) {
    const unsigned bit = pFirst * 256 + pSecond;
    FPairs[bit / 64] |= std::uint64_t{1} << (bit % 64);
  };
  FCanStart.fill(0);
  for (const std::string& key : FKeys) {
    const auto first = static_cast<unsigned char>(key.front());
    FCanStart[first] = 1;
    // A key's first byte may be written encoded, so "%" and "\" are possible starts as soon as
    // there is one key. "+" is one only when a key begins with a space or with "+" itself.
    FCanStart['%'] = 1;
    FCanStart['\\'] = 1;
    FCanStart['+'] = FCanStart['+'] != 0 || first == ' ' ? 1 : 0;
    for (unsigned second = 0; second < 256; ++second) {
      // After a one-byte key anything may follow. Otherwise the next byte is the key's second one,
      // or begins an escape of it.
      if (key.size() == 1 || second == static_cast<unsigned char>(key[1]) || second == '%' ||
          second == '\\' || second == '+') {
        allow(first, second);
      }
    }
    // "%" and "\" share one list of followers, which lets through a few pairs that are no escape.
    // That costs only a failed MatchFrom; a pair wrongly left out would leave a key unmasked.
    for (unsigned second = 0; second < 256; ++second) {
      if (HexValue(static_cast<char>(second)) >= 0 || second == 'u' ||
          ShortEscape(static_cast<char>(second)) != 0) {
        allow('%', second);
        allow('\\', second);
      }
      if (first == ' ') {
        allow('+', second);
      }
    }
  }
  // Packs the lists into one array: the keys for byte b are FStarts[FFirst[b]] up to, not
  // including, FStarts[FFirst[b + 1]]. The extra entry 256 closes the last list.
  for (std::size_t byte = 0; byte < 256; ++byte) {
    FFirst[byte] = static_cast<std::uint16_t>(FStarts.size());
    FStarts.insert(FStarts.end(), starts[byte].begin(), starts[byte].end());
  }
  FFirst[256] = static_cast<std::uint16_t>(FStarts.size());
}

namespace {

// The first byte of what an escape at pText[pAt] stands for; -1 when none starts there.
int EscapedByte(std::string_view pText, std::size_t pAt) noexcept {
  const char have = pText[pAt];
  if (have == '+') {
    return ' ';
  }
  if (have == '%') {
    if (pAt + 2 >= pText.size()) {
      return -1;
    }
    const int high = HexValue(pText[pAt + 1]);
    const int low = HexValue(pText[pAt + 2]);
    return high >= 0 && low >= 0 ? high * 16 + low : -1;
  }
  if (have != '\\' || pAt + 1 >= pText.size()) {
    return -1;
  }
  if (const char plain = ShortEscape(pText[pAt + 1]); plain != 0) {
    return static_cast<unsigned char>(plain);
  }
  const long code = pText[pAt + 1] == 'u' ? Hex4(pText, pAt + 2) : -1;
  if (code < 0) {
    return -1;
  }
  // A surrogate pair's lead stands for a four-byte sequence.
  char bytes[4];
  EncodeUTF8(code >= 0xD800 && code <= 0xDBFF ? 0x10000 : code, bytes);
  return static_cast<unsigned char>(bytes[0]);
}

}  // namespace

void TOrbistoKeyMask::Mask(std::string& pText, bool pRecord) const {
  if (FKeys.empty()) {
    return;
  }
  // The view stays valid because pText is not changed until the scan is over; the result grows in
  // out.
  const std::string_view text = pText;
  std::string out;
  std::size_t copied = 0;
  // Returns the end of the first match, which is the longest key's because of the sort. pByte is
  // the key's first byte, which differs from the byte in the text when that one begins an escape.
  const auto tryKeys = [&](unsigned pByte, std::size_t pAt) {
    for (std::size_t s = FFirst[pByte]; s < FFirst[pByte + 1u]; ++s) {
      const std::string& key = FKeys[FStarts[s]];
      // Most places fail at the next byte: seen here, without the call.
      if (pByte == static_cast<unsigned char>(text[pAt]) && key.size() > 1) {
        if (pAt + 1 >= text.size()) {
          continue;
        }
        const char next = text[pAt + 1];
        if (next != key[1] && next != '%' && next != '\\' && next != '+') {
          continue;
        }
      }
      bool encoded = false;
      const std::size_t end = MatchFrom(text, pAt, key, 0, encoded);
      if (end == std::string_view::npos) {
        continue;
      }
      // In a record, a short key may equal ordinary field text, so its plain form is masked only
      // right after "=" or "Bearer ". An encoded match counts at any length.
      if (pRecord && !encoded && key.size() < kRecordMinimum &&
          !(pAt >= 1 && text[pAt - 1] == '=') &&
          !(pAt >= 7 && text.substr(pAt - 7, 7) == "Bearer ")) {
        continue;
      }
      return end;
    }
    return std::string_view::npos;
  };
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (FCanStart[byte] == 0) {
      ++at;
      continue;
    }
    // The last byte has no pair and skips this test, so a one-byte key at the text's end is still
    // found.
    if (at + 1 < text.size()) {
      const unsigned pair = byte * 256u + static_cast<unsigned char>(text[at + 1]);
      if (((FPairs[pair / 64] >> (pair % 64)) & 1u) == 0) {
        ++at;
        continue;
      }
    }
    std::size_t end = tryKeys(byte, at);
    // Keys that start with the escape byte itself were tried above; now come those that start with
    // the byte it stands for, as "%41" does for a key beginning with "A".
    if (end == std::string_view::npos && (byte == '%' || byte == '\\' || byte == '+')) {
      if (const int decoded = EscapedByte(text, at); decoded >= 0 && decoded != byte) {
        end = tryKeys(static_cast<unsigned>(decoded), at);
      }
    }
    if (end == std::string_view::npos) {
      ++at;
      continue;
    }
    // Copies the untouched stretch before the match, then the mask, and resumes behind the match,
    // so matches cannot overlap.
    out.append(text.substr(copied, at - copied));
    out += kMask;
    at = end;
    copied = at;
  }
  // A match ends past position 0, so copied is still 0 only when nothing matched, and pText then
  // stays as it is.
  if (copied > 0) {
    out.append(text.substr(copied));
    pText = std::move(out);
  }
}

TOrbistoKeyMask TOrbistoKeyMask::FromSettings() {
  return TOrbistoKeyMask(OrbistoConfiguredKeys());
}

void TOrbistoKeyMask::Apply(std::string& pText) const {
  Mask(pText, false);
  // The userinfo pass needs "://" and the parameter pass "=", so a text with neither skips both.
  if (pText.find("://") != std::string::npos || pText.find('=') != std::string::npos) {
    pText = OrbistoMaskURL(std::move(pText));
  }
}

// Without the URL pass, a URL held in a record keeps its parameters, apart from any key found in
// them.
void TOrbistoKeyMask::ApplyToRecord(std::string& pText) const {
  Mask(pText, true);
}

std::string OrbistoMaskURL(std::string pText) {
  MaskUserInfo(pText);
  MaskSecretParameters(pText);
  return pText;
}

std::string OrbistoMaskKey(std::string pText, const std::string& pKey) {
  // With an empty pKey the mask has no keys, and only the URL pass of Apply takes effect.
  TOrbistoKeyMask({pKey}).Apply(pText);
  return pText;
}

// Covers keys from the variables the rows name. One passed through the facade's settings or set on
// a provider is not among them, so a request adds its own key to this list.
std::vector<std::string> OrbistoConfiguredKeys() {
  std::vector<std::string> keys;
  for (const TOrbistoService& service : OrbistoServices()) {
    if (service.NeedsKey()) {
      // The setting as each provider reads it, without making the eleven providers.
      std::string key = ProviderAPIKey(service.KeySetting);
      if (!key.empty()) {
        keys.push_back(std::move(key));
      }
    }
  }
  return keys;
}

}  // namespace orbisto
