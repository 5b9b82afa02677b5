// ISO 3166-1 countries, compiled in from the iso-codes data at build time, and Kosovo (XK),
// which the data uses though ISO has not assigned its code.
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

// The flag emoji of a country the table knows (its two regional indicator symbols), its code
// in any letter case; empty for anything else ("AP", "EU", "ZZ", "UK": no country's flag).
std::string CountryFlag(std::string_view pAlpha2);

}  // namespace orbisto
