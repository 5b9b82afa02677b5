#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <orbisto/cache.h>

#include "lookup/platform/sha256.h"

namespace orbisto {

std::string OrbistoCacheKeyDigest(std::string_view pProviderID, std::string_view pKey) {
  if (pKey.empty()) {
    return {};
  }
  // The service's ID goes in first, so one key used at two services gives two digests.
  std::string message = "orbisto cache key\n";
  message.append(pProviderID).append("\n").append(pKey);
  constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (const std::uint8_t byte : Sha256(message)) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

}  // namespace orbisto
