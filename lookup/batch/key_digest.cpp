#include <nettle/sha2.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <orbisto/cache.h>

namespace orbisto {

std::string OrbistoCacheKeyDigest(std::string_view pProviderID, std::string_view pKey) {
  if (pKey.empty()) {
    return {};
  }
  // The service's ID goes in first, so one key used at two services gives two digests.
  sha256_ctx context{};
  sha256_init(&context);
  constexpr std::string_view kPurpose = "orbisto cache key\n";
  for (const std::string_view part : {kPurpose, pProviderID, std::string_view("\n", 1), pKey}) {
    sha256_update(&context, part.size(), reinterpret_cast<const std::uint8_t*>(part.data()));
  }
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * sizeof digest);
  for (const std::uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

}  // namespace orbisto
