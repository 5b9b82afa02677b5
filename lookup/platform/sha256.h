// SHA-256 (FIPS 180-4), for the map page's script hashes. Kept here rather than taken from
// libcrypto: the command maps no shared library beyond the C library, and this is its one use.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orbisto {

std::array<std::uint8_t, 32> Sha256(std::string_view pBytes) noexcept;

// Standard base64 with padding, as a Content-Security-Policy hash source writes it.
std::string Base64(const std::uint8_t* pBytes, std::size_t pSize);

}  // namespace orbisto
