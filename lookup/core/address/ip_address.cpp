/*
 * Turns address texts into bytes and back, and refuses those that are no address or lie in a
 * special range. CheckIPAddress runs the whole path: it parses the text, looks the bytes up in the
 * ranges, and words the refusal when either step says no. The range table is parsed and sorted on
 * first use, and a second index by family and first byte points into that sorted list. Both are
 * built once and only read afterwards. An IPv4 address fills the first four bytes and leaves the
 * rest zero, so the family flag must be read along with the bytes.
 */
#include "lookup/core/address/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "lookup/platform/text.h"

namespace orbisto {

namespace {

// Both registries, multicast, and the IPv6 space the IETF keeps in reserve. The most
// specific match wins, so nested entries need no order here.
constexpr TSpecialRange kSpecialRanges[] = {
    {"0.0.0.0/8", "a this-network address"},
    {"10.0.0.0/8", "a private-use address"},
    {"100.64.0.0/10", "a shared (carrier-grade NAT) address"},
    {"127.0.0.0/8", "a loopback address"},
    {"169.254.0.0/16", "a link-local address"},
    {"172.16.0.0/12", "a private-use address"},
    {"192.0.0.0/24", "an IETF protocol assignment"},
    {"192.0.2.0/24", "a documentation address (TEST-NET-1)"},
    {"192.31.196.0/24", "an AS112 service address"},
    {"192.52.193.0/24", "an AMT relay address"},
    {"192.88.99.0/24", "a deprecated 6to4 relay anycast address"},
    {"192.168.0.0/16", "a private-use address"},
    {"192.175.48.0/24", "a direct-delegation AS112 service address"},
    {"198.18.0.0/15", "a benchmarking address"},
    {"198.51.100.0/24", "a documentation address (TEST-NET-2)"},
    {"203.0.113.0/24", "a documentation address (TEST-NET-3)"},
    {"224.0.0.0/4", "a multicast address"},
    {"240.0.0.0/4", "a reserved address"},
    {"255.255.255.255/32", "the limited broadcast address"},

    {"::/128", "the unspecified address"},
    {"::1/128", "the loopback address"},
    {"64:ff9b::/96", "an IPv4/IPv6 translation address"},
    {"64:ff9b:1::/48", "a local-use IPv4/IPv6 translation address"},
    {"100::/64", "a discard-only address"},
    {"100:0:0:1::/64", "a dummy-prefix address"},
    {"2001::/23", "an IETF protocol assignment"},
    {"2001::/32", "a Teredo tunnelling address"},
    {"2001:1::1/128", "a port control protocol anycast address"},
    {"2001:1::2/128", "a TURN anycast address"},
    {"2001:2::/48", "a benchmarking address"},
    {"2001:3::/32", "an AMT relay address"},
    {"2001:4:112::/48", "an AS112 service address"},
    {"2001:10::/28", "a deprecated ORCHID address"},
    {"2001:20::/28", "an ORCHIDv2 address"},
    {"2001:30::/28", "a drone remote ID address"},
    {"2001:db8::/32", "a documentation address"},
    {"2002::/16", "a 6to4 address"},
    {"2620:4f:8000::/48", "a direct-delegation AS112 service address"},
    {"3fff::/20", "a documentation address"},
    {"5f00::/16", "a segment routing (SRv6) SID"},
    {"fc00::/7", "a unique-local address"},
    {"fe80::/10", "a link-local address"},
    {"fec0::/10", "a deprecated site-local address"},
    {"ff00::/8", "a multicast address"},
    {"::/8", "a reserved address"},
    {"100::/8", "a reserved address"},
    {"200::/7", "a reserved address"},
    {"400::/6", "a reserved address"},
    {"800::/5", "a reserved address"},
    {"1000::/4", "a reserved address"},
    {"4000::/3", "a reserved address"},
    {"6000::/3", "a reserved address"},
    {"8000::/3", "a reserved address"},
    {"a000::/3", "a reserved address"},
    {"c000::/3", "a reserved address"},
    {"e000::/4", "a reserved address"},
    {"f000::/5", "a reserved address"},
    {"f800::/6", "a reserved address"},
    {"fe00::/9", "a reserved address"},
};

// Range points into the constant table, so it stays valid for the whole run. Length is the prefix
// length in bits.
struct TParsedRange {
  TIPAddress Network;
  int Length;
  const TSpecialRange* Range;
};

bool InRange(const TIPAddress& pAddress, const TParsedRange& pRange) noexcept {
  if (pAddress.IPv6 != pRange.Network.IPv6) {
    return false;
  }
  const int whole = pRange.Length / 8;
  if (!std::equal(pAddress.Bytes.begin(), pAddress.Bytes.begin() + whole,
                  pRange.Network.Bytes.begin())) {
    return false;
  }
  const int rest = pRange.Length % 8;
  // Leaving here also keeps a /128 from reading Bytes[16], one past the end.
  if (rest == 0) {
    return true;
  }
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (pAddress.Bytes[static_cast<std::size_t>(whole)] & mask) ==
         (pRange.Network.Bytes[static_cast<std::size_t>(whole)] & mask);
}

// Parsed once, most specific first.
const std::vector<TParsedRange>& ParsedRanges() {
  // The vector must not change after this: RangesByFirstByte keeps pointers to its elements.
  static const std::vector<TParsedRange> ranges = [] {
    std::vector<TParsedRange> parsed;
    for (const TSpecialRange& range : kSpecialRanges) {
      const std::size_t slash = range.Network.find('/');
      TIPAddress network;
      // inet_pton needs a terminating NUL, which a piece of a string_view lacks.
      const std::string text(range.Network.substr(0, slash));
      network.IPv6 = text.find(':') != std::string::npos;
      inet_pton(network.IPv6 ? AF_INET6 : AF_INET, text.c_str(), network.Bytes.data());
      parsed.push_back({network, std::stoi(std::string(range.Network.substr(slash + 1))), &range});
    }
    // Longest prefix first makes the first match the most specific: 2001:1::1 meets its own /128
    // before 2001::/23.
    std::stable_sort(parsed.begin(), parsed.end(), [](const auto& pLeft, const auto& pRight) {
      return pLeft.Length > pRight.Length;
    });
    return parsed;
  }();
  return ranges;
}

// A dotted quad as inet_pton reads one: four numbers of at most 255 without leading zeros,
// three dots between them and nothing else. Written out, as every address of a batch comes
// here and the library's copy, its NUL and its call cost more than the parse.
bool ParseDottedQuad(std::string_view pText, std::array<std::uint8_t, 16>& pBytes) {
  // A refused text may leave some of pBytes written, so the caller must drop them on false.
  unsigned value = 0;
  std::size_t octets = 0;
  bool digits = false;
  for (const char c : pText) {
    if (c >= '0' && c <= '9') {
      // A digit after a lone 0 is a leading zero: "0" passes, "01" does not.
      if (digits && value == 0) {
        return false;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so value never exceeds 2559 (255 * 10 + 9) and cannot overflow
      // however long the text is.
      if (value > 255) {
        return false;
      }
      if (!digits) {
        if (++octets > 4) {
          return false;
        }
        digits = true;
      }
    } else if (c == '.' && digits && octets < 4) {
      // A dot ends a number and stores it; digits being set means octets is at least 1 here.
      pBytes[octets - 1] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = false;
    } else {
      return false;
    }
  }
  if (octets < 4 || !digits) {
    return false;
  }
  // No dot follows the fourth number, so the loop has not stored it.
  pBytes[3] = static_cast<std::uint8_t>(value);
  return true;
}

// Plain ASCII comparisons, so the locale has no say in what counts as a letter.
bool IsHostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

}  // namespace

std::optional<TIPAddress> ParseIPAddress(std::string_view pText) {
  // Longer than any address text: refused before copying.
  if (pText.empty() || pText.size() > 45) {
    return std::nullopt;
  }
  // An IPv4 text has no colon and every IPv6 text has one, so this alone picks the parser.
  if (pText.find(':') == std::string_view::npos) {
    TIPAddress address;
    return ParseDottedQuad(pText, address.Bytes) ? std::optional<TIPAddress>(address)
                                                 : std::nullopt;
  }
  char text[64];
  std::copy(pText.begin(), pText.end(), text);
  text[pText.size()] = '\0';
  // inet_pton stops at the first NUL and would take "::1" followed by a NUL and more bytes for
  // ::1.
  if (pText.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  TIPAddress address;
  if (inet_pton(AF_INET6, text, address.Bytes.data()) != 1) {
    return std::nullopt;
  }
  constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(std::begin(kMapped), std::end(kMapped), address.Bytes.begin())) {
    std::copy(address.Bytes.begin() + 12, address.Bytes.end(), address.Bytes.begin());
    std::fill(address.Bytes.begin() + 4, address.Bytes.end(), 0);
    return address;
  }
  address.IPv6 = true;
  return address;
}

// Meant for a text ParseIPAddress has refused; it does not parse again. The first test that fits
// gives the reason, so their order matters: a NUL also counts as a blank below and has to be
// caught before.
std::string_view NotAnAddressReason(std::string_view pText) {
  if (pText.empty()) {
    return "the text is empty";
  }
  // A NUL is no blank: it says the input is not the text it seems (a binary file, UTF-16).
  if (pText.find('\0') != std::string_view::npos) {
    return "the text holds a NUL byte";
  }
  // Without the casts, bytes from 0x80 up would be negative where char is signed and pass for
  // blanks.
  if (static_cast<unsigned char>(pText.front()) <= ' ' ||
      static_cast<unsigned char>(pText.back()) <= ' ') {
    return "surrounding blanks are not trimmed";
  }
  if (pText.find('%') != std::string_view::npos) {
    return "zone indexes are not accepted";
  }
  if (pText.find('/') != std::string_view::npos || pText.find('-') != std::string_view::npos) {
    // Only a text made wholly of address characters is called a range; "my-host" has a dash too,
    // but goes on to the host name test.
    if (std::all_of(pText.begin(), pText.end(), [](char c) {
          return c == '/' || c == '-' || c == '.' || c == ':' ||
                 std::isxdigit(static_cast<unsigned char>(c)) != 0;
        })) {
      return "ranges are not accepted, give one address";
    }
  }
  // At least one letter is required, so "1.2.3" is not called a host name and gets no reason.
  const bool hostLike = std::all_of(pText.begin(), pText.end(), IsHostNameCharacter) &&
                        std::any_of(pText.begin(), pText.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                        });
  if (hostLike) {
    return "host names are not resolved, give an address";
  }
  return {};
}

namespace {

// The ranges that can hold an address, by its family and first byte, in ParsedRanges' order:
// most first bytes of public addresses have none, so a lookup compares few or no ranges.
using TRangesByFirstByte = std::array<std::vector<const TParsedRange*>, 256>;

const std::array<TRangesByFirstByte, 2>& RangesByFirstByte() {
  static const std::array<TRangesByFirstByte, 2> index = [] {
    std::array<TRangesByFirstByte, 2> built;
    for (const TParsedRange& range : ParsedRanges()) {
      // Only the first byte is indexed, so longer prefixes count as 8 bits. 4000::/3 gives the
      // mask 0xE0 and is listed under the 32 first bytes 0x40 to 0x5F; a /12 is listed under one.
      const int bits = std::min(range.Length, 8);
      const unsigned mask = (0xFF00u >> bits) & 0xFFu;
      for (unsigned first = 0; first < 256; ++first) {
        if ((first & mask) == (range.Network.Bytes[0] & mask)) {
          built[range.Network.IPv6 ? 1 : 0][first].push_back(&range);
        }
      }
    }
    return built;
  }();
  return index;
}

}  // namespace

const TSpecialRange* FindSpecialRange(const TIPAddress& pAddress) noexcept {
  for (const TParsedRange* range : RangesByFirstByte()[pAddress.IPv6 ? 1 : 0][pAddress.Bytes[0]]) {
    if (InRange(pAddress, *range)) {
      return range->Range;
    }
  }
  return nullptr;
}

std::string QuoteInput(std::string_view pText) {
  constexpr std::size_t kLimit = 64;
  std::string quoted = "\"";
  for (const char c : pText.substr(0, kLimit)) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for bytes beyond ASCII as
    // well.
    const auto byte = static_cast<unsigned char>(c);
    // Quotes and backslashes are escaped so the input can neither close the quoting early nor
    // imitate an escape.
    if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
      quoted += "\\x";
      quoted += kHexDigits[byte >> 4];
      quoted += kHexDigits[byte & 0x0F];
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  // The dots go after the closing quote, which tells them from dots in the input. With every byte
  // escaped, the result is at most 261 characters.
  if (pText.size() > kLimit) {
    quoted += "...";
  }
  return quoted;
}

}  // namespace orbisto

namespace orbisto {

std::string NotAnAddressMessage(std::string_view pText) {
  const std::string_view reason = NotAnAddressReason(pText);
  return QuoteInput(pText) + " is not an IP address" +
         (reason.empty() ? std::string() : ": " + std::string(reason));
}

// pText goes in as given, without QuoteInput, so it should have parsed as an address first, as in
// CheckIPAddress. A mapped address keeps its typed form beside the IPv4 range it fell in.
std::string SpecialRangeMessage(std::string_view pText, const TSpecialRange& pRange) {
  return std::string(pText) + " is " + std::string(pRange.Purpose) + " (" +
         std::string(pRange.Network) + ")";
}

std::string CanonicalText(const TIPAddress& pAddress) {
  if (!pAddress.IPv6) {
    // Dotted decimal by hand: the C library formats it through printf.
    char text[16];
    char* at = text;
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) {
        *at++ = '.';
      }
      const unsigned byte = pAddress.Bytes[i];
      if (byte >= 100) {
        *at++ = static_cast<char>('0' + byte / 100);
      }
      // Tests the whole number, not the tens digit, so 105 keeps its middle zero.
      if (byte >= 10) {
        *at++ = static_cast<char>('0' + byte / 10 % 10);
      }
      *at++ = static_cast<char>('0' + byte % 10);
    }
    return std::string(text, at);
  }
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(pAddress.IPv6 ? AF_INET6 : AF_INET, pAddress.Bytes.data(), text, sizeof text);
  return text;
}

// pRefusal is written only when the address is refused; on success it keeps what the caller had in
// it.
std::optional<TIPAddress> CheckIPAddress(std::string_view pText, std::string& pRefusal) {
  const auto address = ParseIPAddress(pText);
  if (!address) {
    pRefusal = NotAnAddressMessage(pText);
    return std::nullopt;
  }
  if (const TSpecialRange* range = FindSpecialRange(*address)) {
    pRefusal = SpecialRangeMessage(pText, *range);
    return std::nullopt;
  }
  return address;
}

}  // namespace orbisto
