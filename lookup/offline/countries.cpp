/*
 * Finds countries by binary search in a table compiled into the program, and computes flag emoji
 * from the letters alone, without that table.
 */
#include "lookup/offline/countries.h"

#include <algorithm>
#include <array>

namespace orbisto {

namespace {

constexpr TCountry kCountries[] = {
#include "countries_table.inc"
};

constexpr bool IsSorted() {
  for (std::size_t i = 1; i < std::size(kCountries); ++i) {
    // The strict comparison rejects a repeated code as well as a misplaced one.
    if (!(kCountries[i - 1].Alpha2 < kCountries[i].Alpha2)) {
      return false;
    }
  }
  return true;
}
static_assert(IsSorted(), "the generated table must be sorted by alpha-2 code");

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

const TCountry* FindCountry(std::string_view pAlpha2) noexcept {
  const auto* found = std::lower_bound(
      std::begin(kCountries), std::end(kCountries), pAlpha2,
      [](const TCountry& pRow, std::string_view pKey) { return pRow.Alpha2 < pKey; });
  // The search stops at the first row not below the key, so an absent code lands on its neighbour
  // or on the end; both must be ruled out.
  return found != std::end(kCountries) && found->Alpha2 == pAlpha2 ? found : nullptr;
}

std::string CountryFlag(std::string_view pAlpha2) {
  if (pAlpha2.size() != 2 || !IsLetter(pAlpha2[0]) || !IsLetter(pAlpha2[1])) {
    return {};
  }
  std::string flag;
  flag.reserve(8);
  for (const char letter : pAlpha2) {
    // U+1F1E6 REGIONAL INDICATOR SYMBOL LETTER A onwards, as UTF-8: F0 9F 87 A6..BF.
    const unsigned offset = static_cast<unsigned>((letter | 0x20) - 'a');
    flag += static_cast<char>(0xF0);
    flag += static_cast<char>(0x9F);
    flag += static_cast<char>(0x87);
    flag += static_cast<char>(0xA6 + offset);
  }
  return flag;
}

}  // namespace orbisto
