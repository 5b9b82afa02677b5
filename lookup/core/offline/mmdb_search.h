// Finding addresses in the search trees of open databases, several at once: the city and the
// ASN tree of one lookup (or of a few addresses of a column) are walked in step, so the memory
// waits of the walks overlap instead of adding up (each level of a large tree is a cache miss).
#pragma once

#include <maxminddb.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace orbisto {

class TMMDBFile;

struct TMMDBSearch {
  const TMMDBFile* File = nullptr;
  bool IPv6 = false;
  std::array<std::uint8_t, 16> Bytes{};  // network order; IPv4 in the first four

  enum class TFound { Entry, Absent, WrongFamily, Corrupt } Found = TFound::Absent;
  MMDB_entry_s Entry{};
};

// Fills each search's Found and Entry; pSearches with a null File are left alone, and so are
// any after the first kMMDBSearchesTogether.
inline constexpr std::size_t kMMDBSearchesTogether = 16;
void SearchTogether(TMMDBSearch* pSearches, std::size_t pCount) noexcept;
// The same, then the records found are fetched into the cache for the decoding that follows
// (a batch of lookups decodes them one after another).
void SearchTogetherAndPrefetch(TMMDBSearch* pSearches, std::size_t pCount) noexcept;

}  // namespace orbisto
