/*
 * Names each key placement by a string literal, so the view stays valid; an unlisted value gives
 * an empty one.
 */
#include <orbisto/service.h>

namespace orbisto {

std::string_view KeyPlacementText(TOrbistoKeyPlacement pPlacement) noexcept {
  using enum TOrbistoKeyPlacement;
  switch (pPlacement) {
    case None:
      return "none";
    case Query:
      return "query";
    case Header:
      return "header";
    case Body:
      return "body";
  }
  return {};
}

}  // namespace orbisto
