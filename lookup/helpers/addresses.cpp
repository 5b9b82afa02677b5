/*
 * Finds IP addresses in free text, walks address ranges, and describes an address from the
 * special-purpose list or the offline database. The text search narrows in steps: the text is cut
 * into tokens, tokens into candidates free of ordinary words, and candidates are tried at their
 * start and after colons until ParseIPAddress accepts a piece. Ranges and networks work on 16-byte
 * arrays in network order, where an IPv4 address uses just the first four bytes, so the code that
 * handles them has to know the family.
 */
#include <orbisto/addresses.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "lookup/core/address/ip_address.h"
#include "lookup/core/offline/mmdb.h"
#include "lookup/core/offline/mmdb_file.h"

namespace orbisto {

namespace {

// ---- finding addresses in text ----

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsWordCharacter(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The characters a token holding an address is made of; anything else ends it.
bool IsTokenCharacter(char c) {
  return IsWordCharacter(c) || c == '.' || c == ':';
}

bool IsAddress(std::string_view pText) {
  return ParseIPAddress(pText).has_value();
}

// Where the address's token ends: past "]" when it is in brackets, then past ":port".
std::size_t TokenEnd(std::string_view pLine, std::size_t pStart, std::size_t pEnd) {
  std::size_t end = pEnd;
  // Brackets count only as a pair: without the "[" just before the address, a following "]"
  // belongs to the surrounding text and stays outside the token.
  if (pStart > 0 && pLine[pStart - 1] == '[' && end < pLine.size() && pLine[end] == ']') {
    ++end;
  }
  if (end + 1 < pLine.size() && pLine[end] == ':' && IsDigit(pLine[end + 1])) {
    std::size_t port = end + 1;
    while (port < pLine.size() && port - end <= 5 && IsDigit(pLine[port])) {
      ++port;
    }
    if (port - end <= 5 && (port == pLine.size() || !IsWordCharacter(pLine[port]))) {
      end = port;
    }
  }
  return end;
}

// The length of the address at the start of pText (the whole of it, the whole less a closing
// "." or ":", or an IPv4 address before ":port"); 0 when none.
std::size_t AddressAt(std::string_view pText) {
  // The whole text is tried before anything is trimmed, because an IPv6 address may itself end in
  // colons, as "2001:db8::" does.
  if (IsAddress(pText)) {
    return pText.size();
  }
  std::string_view trimmed = pText;
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ':')) {
    trimmed.remove_suffix(1);
  }
  if (trimmed.size() < pText.size() && IsAddress(trimmed)) {
    return trimmed.size();
  }
  const std::size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos && trimmed.find(':', colon + 1) == std::string_view::npos) {
    const std::string_view port = trimmed.substr(colon + 1);
    const bool digits = !port.empty() && std::all_of(port.begin(), port.end(), IsDigit);
    if (digits && IsAddress(trimmed.substr(0, colon))) {
      return colon;
    }
  }
  return 0;
}

// A run of hex digits, dots and colons between non-token characters or words: the address
// starts at the run's start or just after one of its colons ("add:192.0.2.1").
void FindInCandidate(std::string_view pLine, std::size_t pStart, std::size_t pEnd,
                     std::vector<TOrbistoAddressMatch>& pMatches) {
  const std::string_view candidate = pLine.substr(pStart, pEnd - pStart);
  // Cheap filter before any parsing. It also means that an address without a decimal digit, such
  // as "::" or "dead::beef", is not reported, which keeps hex-looking words out of the matches.
  if (candidate.find_first_of("0123456789") == std::string_view::npos ||
      candidate.find_first_of(".:") == std::string_view::npos) {
    return;
  }
  for (std::size_t at = 0; at < candidate.size();) {
    if (candidate[at] != ':' || at == 0) {
      if (const std::size_t length = AddressAt(candidate.substr(at))) {
        const std::size_t offset = pStart + at;
        pMatches.push_back({offset, length, TokenEnd(pLine, offset, offset + length)});
        at += length;  // a second address may follow after a colon ("192.0.2.1:192.0.2.2")
      }
    }
    const std::size_t colon = candidate.find(':', at == 0 ? 1 : at);
    if (colon == std::string_view::npos) {
      return;
    }
    at = colon + 1;
    if (at < candidate.size() && candidate[at] == ':') {
      return;  // "a::b" is one IPv6 text or none: never restart inside it
    }
  }
}

// A token split at each colon next to a piece that cannot be part of an address (a word
// holding letters beyond "f"); the pieces in between are the candidates.
void FindInToken(std::string_view pLine, std::size_t pStart, std::size_t pEnd,
                 std::vector<TOrbistoAddressMatch>& pMatches) {
  std::size_t candidate = pStart;
  std::size_t piece = pStart;
  // The bound includes pEnd so that the empty piece after a closing colon is still visited; next
  // is then pEnd and the step past it ends the loop.
  while (piece <= pEnd) {
    std::size_t next = pLine.find(':', piece);
    if (next == std::string_view::npos || next > pEnd) {
      next = pEnd;
    }
    const std::string_view text = pLine.substr(piece, next - piece);
    const bool hexish =
        std::all_of(text.begin(), text.end(), [](char c) { return IsHexDigit(c) || c == '.'; });
    if (!hexish) {
      if (piece > candidate) {
        FindInCandidate(pLine, candidate, piece - 1, pMatches);
      }
      candidate = next + 1;
    }
    piece = next + 1;
  }
  if (candidate < pEnd) {
    FindInCandidate(pLine, candidate, pEnd, pMatches);
  }
}

// ---- ranges ----

std::array<std::uint8_t, 16> MaskedBlock(std::array<std::uint8_t, 16> pBytes, int pLength,
                                         int pBits) {
  for (int bit = pLength; bit < pBits; ++bit) {
    pBytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  }
  return pBytes;
}

// pHigh - pLow + 1 over the family's bytes, saturated; pHigh >= pLow.
std::uint64_t SpanCount(const std::array<std::uint8_t, 16>& pLow,
                        const std::array<std::uint8_t, 16>& pHigh, std::size_t pBytes) {
  std::uint64_t difference = 0;
  int borrow = 0;
  std::uint64_t shift = 0;
  for (std::size_t i = pBytes; i-- > 0;) {
    int byte = pHigh[i] - pLow[i] - borrow;
    borrow = byte < 0 ? 1 : 0;
    byte += borrow * 256;
    if (byte != 0) {
      // A non-zero byte at this height means the difference needs more than 64 bits, and shifting
      // by 64 or more would be undefined.
      if (shift >= 64) {
        return UINT64_MAX;
      }
      difference |= static_cast<std::uint64_t>(byte) << shift;
    }
    shift += 8;
  }
  // Adding 1 to the largest value would wrap to 0 and make the range look empty.
  return difference == UINT64_MAX ? UINT64_MAX : difference + 1;
}

// With AF_INET, inet_ntop reads only the first four bytes, so the rest of the array does not
// matter. The buffer is sized for the longer IPv6 form and fits both.
std::string AddressText(const std::array<std::uint8_t, 16>& pBytes, bool pIPv6) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(pIPv6 ? AF_INET6 : AF_INET, pBytes.data(), text, sizeof text);
  return text;
}

// Checks the characters only. Parse uses it to tell a mistyped range, which deserves an error,
// from text that was never meant as one.
bool LooksLikeAddress(std::string_view pText) {
  return !pText.empty() && std::all_of(pText.begin(), pText.end(), [](char c) {
    return IsHexDigit(c) || c == '.' || c == ':';
  });
}

// ---- the offline database ----

int PrefixOfEntry(const TMMDBFile& pFile, const TIPAddress& pAddress, bool& pFound) {
  sockaddr_storage storage{};
  if (pAddress.IPv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, pAddress.Bytes.data(), 16);
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
    in4.sin_family = AF_INET;
    std::memcpy(&in4.sin_addr, pAddress.Bytes.data(), 4);
  }
  int error = MMDB_SUCCESS;
  const MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(pFile.Handle(), reinterpret_cast<const sockaddr*>(&storage), &error);
  // The returned prefix has meaning only when pFound is true.
  pFound = error == MMDB_SUCCESS && result.found_entry;
  int prefix = result.netmask;
  // An IPv4 address in an IPv6 tree sits under ::/96.
  if (!pAddress.IPv6 && pFile.HoldsIPv6()) {
    // A depth of 120 in the tree is a /24 in IPv4 terms. An entry above ::/96 comes out negative,
    // which the caller has to refuse.
    prefix -= 96;
  }
  return prefix;
}

}  // namespace

// Replaces the contents of pMatches. Matches are appended in text order, with offsets counted from
// the start of pText.
void OrbistoFindAddresses(std::string_view pText, std::vector<TOrbistoAddressMatch>& pMatches) {
  pMatches.clear();
  std::size_t at = 0;
  while (at < pText.size()) {
    if (!IsTokenCharacter(pText[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < pText.size() && IsTokenCharacter(pText[end])) {
      ++end;
    }
    FindInToken(pText, at, end, pMatches);
    at = end;
  }
}

std::optional<TOrbistoAddressRange> TOrbistoAddressRange::Parse(std::string_view pText) {
  const std::size_t slash = pText.find('/');
  const std::size_t dash = pText.find('-');
  // True when both separators are present or both are missing; a range has exactly one of them.
  if ((slash == std::string_view::npos) == (dash == std::string_view::npos)) {
    return std::nullopt;
  }
  const std::size_t split = slash != std::string_view::npos ? slash : dash;
  const std::string_view left = pText.substr(0, split);
  const std::string_view right = pText.substr(split + 1);
  const auto first = ParseIPAddress(left);
  const bool blockLike =
      slash != std::string_view::npos && std::all_of(right.begin(), right.end(), IsDigit);
  if (!first || !(blockLike || LooksLikeAddress(right))) {
    return std::nullopt;
  }
  const std::string quoted = QuoteInput(pText);
  TOrbistoAddressRange range;
  range.FIPv6 = first->IPv6;
  const int bits = first->IPv6 ? 128 : 32;
  const std::size_t bytes = first->IPv6 ? 16 : 4;
  if (slash != std::string_view::npos) {
    int length = -1;
    // Three digits at most keep std::stoi from overflowing. A right side that does not qualify
    // leaves length at -1, which the range check below refuses.
    if (!right.empty() && right.size() <= 3 && std::all_of(right.begin(), right.end(), IsDigit)) {
      length = std::stoi(std::string(right));
    }
    // An IPv4-mapped block (::ffff:192.0.2.0/120) is the IPv4 block it maps.
    if (!first->IPv6 && left.find(':') != std::string_view::npos && length >= 96) {
      length -= 96;
    }
    if (length < 0 || length > bits) {
      throw std::invalid_argument(
          quoted + " is not a valid block: the prefix length must be 0 to " + std::to_string(bits));
    }
    range.FNext = MaskedBlock(first->Bytes, length, bits);
    // A /24 in IPv4 has 8 free bits and so 256 addresses. With 64 or more free bits the count does
    // not fit and the shift would be undefined, so it is saturated.
    range.FCount = bits - length >= 64 ? UINT64_MAX : std::uint64_t{1} << (bits - length);
    return range;
  }
  const auto last = ParseIPAddress(right);
  if (!last) {
    throw std::invalid_argument(quoted + " is not a valid range: " + QuoteInput(right) +
                                " is not an address");
  }
  if (last->IPv6 != first->IPv6) {
    throw std::invalid_argument(quoted +
                                " is not a valid range: its ends are of different families");
  }
  // Network byte order makes the bytewise comparison a numeric one.
  if (std::memcmp(last->Bytes.data(), first->Bytes.data(), bytes) < 0) {
    throw std::invalid_argument(quoted + " is not a valid range: it ends before it starts");
  }
  range.FNext = first->Bytes;
  range.FCount = SpanCount(first->Bytes, last->Bytes, bytes);
  return range;
}

bool TOrbistoAddressRange::Next(std::string& pAddress) {
  if (FDone == FCount) {
    return false;
  }
  pAddress = AddressText(FNext, FIPv6);
  ++FDone;
  for (std::size_t i = FIPv6 ? 16 : 4; i-- > 0;) {
    if (++FNext[i] != 0) {
      break;
    }
  }
  return true;
}

std::optional<std::string> OrbistoSpecialPurpose(std::string_view pAddress) {
  const auto address = ParseIPAddress(pAddress);
  if (!address) {
    return std::nullopt;
  }
  const TSpecialRange* range = FindSpecialRange(*address);
  if (range == nullptr) {
    return std::nullopt;
  }
  std::string_view purpose = range->Purpose;
  // The space in each article keeps "a " from matching the start of "an " or of a longer word. At
  // most one article is removed, so the purpose can be put into another sentence.
  for (const std::string_view article : {"a ", "an ", "the "}) {
    if (purpose.substr(0, article.size()) == article) {
      purpose.remove_prefix(article.size());
      break;
    }
  }
  return std::string(purpose);
}

std::string OrbistoOfflineNetwork(std::string_view pAddress) {
  const auto address = ParseIPAddress(pAddress);
  if (!address) {
    return {};
  }
  // Missing data is no error for the caller: an exception derived from std::exception and an
  // address without an entry both give an empty string.
  try {
    const auto settings = HeldMMDBSettings(static_cast<const TOrbistoSettings*>(nullptr));
    const auto file = AcquireMMDBFile(address->IPv6 ? settings->IPv6File : settings->IPv4File);
    bool found = false;
    const int prefix = PrefixOfEntry(*file, *address, found);
    if (!found || prefix < 0) {
      return {};
    }
    const int bits = address->IPv6 ? 128 : 32;
    return AddressText(MaskedBlock(address->Bytes, prefix, bits), address->IPv6) + "/" +
           std::to_string(prefix);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace orbisto
