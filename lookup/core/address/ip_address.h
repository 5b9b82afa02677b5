// IP address texts as the offline database takes them: strict parsing, and the ranges of the
// IANA special-purpose registries (with multicast and the IETF-reserved IPv6 space), which no
// database locates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbisto {

struct TIPAddress {
  bool IPv6 = false;                     // false: the first four bytes hold an IPv4 address
  std::array<std::uint8_t, 16> Bytes{};  // network order
};

// The address of an IPv4 or IPv6 text, nothing around it; an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) comes back as its IPv4 address. nullopt for anything else.
std::optional<TIPAddress> ParseIPAddress(std::string_view pText);

// Why a text is not an address, as the tail of a message ("" when no reason is more precise
// than "not an address"): a zone index, a range, a host name, surrounding blanks.
std::string_view NotAnAddressReason(std::string_view pText);

// A range an address lies in that is never located, with its purpose.
struct TSpecialRange {
  std::string_view Network;  // "10.0.0.0/8"
  std::string_view Purpose;  // "a private-use address"
};

// The most specific special-purpose range of an address; nullptr for a public address.
const TSpecialRange* FindSpecialRange(const TIPAddress& pAddress) noexcept;

// The offline database's refusals, which the batch engine gives too: "\"1.2.3\" is not an IP
// address", "10.1.2.3 is a private-use address (10.0.0.0/8)".
std::string NotAnAddressMessage(std::string_view pText);
std::string SpecialRangeMessage(std::string_view pText, const TSpecialRange& pRange);

// The address of pText; nullopt, with the refusal OrbistoCheckAddress gives in pRefusal, for a
// text that is not one or an address no database locates.
std::optional<TIPAddress> CheckIPAddress(std::string_view pText, std::string& pRefusal);

// The canonical text of an address: dotted decimal, or RFC 5952 for IPv6.
std::string CanonicalText(const TIPAddress& pAddress);

// Outside text in a message: in double quotes, control characters, quotes, backslashes and
// bytes beyond ASCII as \xNN escapes, cut after 64 bytes with "..." so no input can forge
// lines or flood a log.
std::string QuoteInput(std::string_view pText);

}  // namespace orbisto
