/*
 * Finds a country by its two letters and composes its flag emoji, both from a table compiled into
 * the program. The table's order is checked at compile time. The first lookup builds an index of
 * 26 * 26 slots, and later ones read a single slot. CountryFlag folds letter case and asks
 * FindCountry before composing, so a pair of letters the table lacks gets no flag.
 */
#include "lookup/core/offline/countries.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace orbisto {

namespace {

constexpr TCountry kCountries[] = {
#include "countries_table.inc"
};

// The comparison is strict, so a duplicate code fails the build just as a misplaced one does.
constexpr bool IsSorted() {
  for (std::size_t i = 1; i < std::size(kCountries); ++i) {
    if (!(kCountries[i - 1].Alpha2 < kCountries[i].Alpha2)) {
      return false;
    }
  }
  return true;
}
static_assert(IsSorted(), "the generated table must be sorted by alpha-2 code");

bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

const TCountry* FindCountry(std::string_view pAlpha2) noexcept {
  // Every record asks, so the rows are indexed by their two letters rather than searched.
  static constexpr std::uint16_t kNone = 0xFFFF;
  // Built once, on the first call, under the language's guard for static locals. "US" goes to slot
  // 20 * 26 + 18 = 538; slots no row claims keep kNone.
  static const std::array<std::uint16_t, 26 * 26> index = [] {
    std::array<std::uint16_t, 26 * 26> built;
    built.fill(kNone);
    for (std::size_t i = 0; i < std::size(kCountries); ++i) {
      const std::string_view code = kCountries[i].Alpha2;
      if (code.size() == 2 && IsUpper(code[0]) && IsUpper(code[1])) {
        built[static_cast<std::size_t>(code[0] - 'A') * 26 +
              static_cast<std::size_t>(code[1] - 'A')] = static_cast<std::uint16_t>(i);
      }
    }
    return built;
  }();
  if (pAlpha2.size() != 2 || !IsUpper(pAlpha2[0]) || !IsUpper(pAlpha2[1])) {
    return nullptr;
  }
  const std::uint16_t row = index[static_cast<std::size_t>(pAlpha2[0] - 'A') * 26 +
                                  static_cast<std::size_t>(pAlpha2[1] - 'A')];
  return row == kNone ? nullptr : &kCountries[row];
}

std::string CountryFlag(std::string_view pAlpha2) {
  if (pAlpha2.size() != 2 || !IsLetter(pAlpha2[0]) || !IsLetter(pAlpha2[1])) {
    return {};
  }
  // Clearing bit 0x20 makes an ASCII letter upper case. This holds for letters alone, hence the
  // check above.
  const char upper[2] = {static_cast<char>(pAlpha2[0] & ~0x20),
                         static_cast<char>(pAlpha2[1] & ~0x20)};
  if (FindCountry(std::string_view(upper, 2)) == nullptr) {
    return {};
  }
  // Written in place and copied once: every record asks for one.
  char flag[8];
  for (std::size_t i = 0; i < 2; ++i) {
    // U+1F1E6 REGIONAL INDICATOR SYMBOL LETTER A onwards, as UTF-8: F0 9F 87 A6..BF.
    const unsigned offset = static_cast<unsigned>((pAlpha2[i] | 0x20) - 'a');
    flag[4 * i] = static_cast<char>(0xF0);
    flag[4 * i + 1] = static_cast<char>(0x9F);
    flag[4 * i + 2] = static_cast<char>(0x87);
    // For "US" the offsets 20 and 18 give the last bytes BA and B8.
    flag[4 * i + 3] = static_cast<char>(0xA6 + offset);
  }
  return {flag, sizeof flag};
}

}  // namespace orbisto
