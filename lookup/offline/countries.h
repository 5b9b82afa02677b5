// ISO 3166-1 countries, compiled in from the iso-codes data at build time.
#pragma once

#include <string>
#include <string_view>

namespace orbisto {

struct TCountry {
  std::string_view Alpha2;   // "US"
  std::string_view Alpha3;   // "USA"
  std::string_view Name;     // "United States"
  std::string_view Numeric;  // "840", as Natural Earth's shapes name countries
};

// The country of an alpha-2 code in upper case; nullptr for any other text.
const TCountry* FindCountry(std::string_view pAlpha2) noexcept;

// The flag emoji of a two-letter code (its two regional indicator symbols), in any letter
// case; empty for anything else. Codes outside ISO 3166 (XK) get theirs too.
std::string CountryFlag(std::string_view pAlpha2);

}  // namespace orbisto
