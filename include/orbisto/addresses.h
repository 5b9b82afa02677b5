// Addresses in free text, blocks and ranges of addresses, and what the offline data says
// about an address beyond its record: the pieces the command's log and range handling share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orbisto/export.h>

namespace orbisto {

// One address found in a text: the address itself, and the end of the token it stands in
// (past a closing bracket and a port: "[2001:db8::1]:443", "192.0.2.1:80").
struct TOrbistoAddressMatch {
  std::size_t Offset = 0;
  std::size_t Length = 0;
  std::size_t TokenEnd = 0;
};

// Every IPv4 and IPv6 address in pText, in order, into pMatches (cleared first). An address
// stands alone: not inside a longer number, a word or a hex word, not part of a dotted
// version such as 1.2.3.4.5; "v4:port", "[v6]:port" and IPv4-mapped IPv6 forms are found,
// and a sentence's closing full stop or colon is not part of the address.
ORBISTO_API void OrbistoFindAddresses(std::string_view pText,
                                      std::vector<TOrbistoAddressMatch>& pMatches);

// A block ("8.8.8.0/24", "2001:db8::/126") or a range ("8.8.8.0-8.8.8.255") of addresses,
// walked in order. A block whose address has host bits set stands for its whole network.
class ORBISTO_API TOrbistoAddressRange {
 public:
  // nullopt when the text is no block or range at all; raises std::invalid_argument naming
  // the fault when it looks like one but is not valid (a bad prefix length, mixed families,
  // an end before the start).
  static std::optional<TOrbistoAddressRange> Parse(std::string_view pText);

  // How many addresses it holds; UINT64_MAX stands for that many or more.
  std::uint64_t Count() const noexcept { return FCount; }
  // The next address's text; false after the last.
  bool Next(std::string& pAddress);

 private:
  TOrbistoAddressRange() = default;

  bool FIPv6 = false;
  std::array<std::uint8_t, 16> FNext{};
  std::uint64_t FCount = 0;
  std::uint64_t FDone = 0;
};

// The purpose of the never-located range that holds an address, without its article
// ("private-use address" for 10.1.2.3); nullopt for a public address or a text that is not
// an address.
ORBISTO_API std::optional<std::string> OrbistoSpecialPurpose(std::string_view pAddress);

// The network of the offline database's entry for an address ("8.8.8.0/24"); empty when the
// address is not an address, is not in the database, or the database cannot be read.
ORBISTO_API std::string OrbistoOfflineNetwork(std::string_view pAddress);

}  // namespace orbisto
