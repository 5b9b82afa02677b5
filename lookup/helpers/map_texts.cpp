/*
 * Picks the map page's language from a locale name and supplies its words: built-in English or
 * Portuguese phrases, and country names from gettext catalogues on disk. MapLanguage comes first;
 * its result decides which column of kTexts is used and which catalogues CountryNameTranslations
 * tries, in order. A file that is missing or is no catalogue gives no names instead of an error,
 * so callers need a name to fall back on.
 */
#include "lookup/helpers/map_texts.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "lookup/platform/json.h"

namespace orbisto {

namespace {

struct TText {
  const char* Key;
  const char* English;
  const char* Portuguese;
};

// "{n}" stands for a count, written with the language's thousands separator.
constexpr std::array kTexts = {
    TText{"title", "Orbisto map", "Mapa do Orbisto"},
    TText{"legend", "Addresses per country", "Endereços por país"},
    TText{"legendShort", "Legend", "Legenda"},  // the folded legend's title on a narrow map
    TText{"located1", "{n} located", "{n} localizado"},
    TText{"locatedN", "{n} located", "{n} localizados"},
    TText{"atPlace1", "at {n} place", "em {n} lugar"},
    TText{"atPlaceN", "at {n} places", "em {n} lugares"},
    TText{"address1", "{n} address", "{n} endereço"},
    TText{"addressN", "{n} addresses", "{n} endereços"},
    TText{"unnamed", "Unnamed place", "Lugar sem nome"},
    TText{"andMore", "and {n} more", "e mais {n}"},
    TText{"countries", "Countries: Natural Earth", "Países: Natural Earth"},
    TText{"zoomIn", "Zoom in", "Aproximar"},
    TText{"zoomOut", "Zoom out", "Afastar"},
    TText{"closePopup", "Close popup", "Fechar"},
    TText{"separator", ",", "."},
};

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool Letters(std::string_view pText) {
  for (const char c : pText) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  return !pText.empty();
}

// Joins four bytes into a number: 01 00 00 00 is 1 when read little-endian. The caller must have
// checked that all four lie within pBytes. The cast keeps bytes above 127 from turning negative.
std::uint32_t Word(const std::string& pBytes, std::size_t pAt, bool pBigEndian) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(pBytes[pAt + (pBigEndian ? i : 3 - i)]);
    value = value << 8 | byte;
  }
  return value;
}

}  // namespace

// "pt_pt.UTF-8" gives pt-PT with catalogues pt_PT, then pt; plain "pt" gives pt, then pt_BR; "de"
// gives en with none. A second part that isn't two letters, as in "pt-Latn-BR", counts as no
// region.
TMapLanguage MapLanguage(std::string_view pLanguage) {
  pLanguage = pLanguage.substr(0, pLanguage.find_first_of(".@"));
  const std::size_t cut = pLanguage.find_first_of("-_");
  std::string primary(pLanguage.substr(0, cut));
  for (char& c : primary) {
    c = Lower(c);
  }
  std::string region;
  if (cut != std::string_view::npos) {
    const std::string_view rest = pLanguage.substr(cut + 1);
    region = rest.substr(0, rest.find_first_of("-_"));
    for (char& c : region) {
      c = Upper(c);
    }
  }
  TMapLanguage language;
  if (primary != "pt") {
    language.Tag = "en";
    return language;
  }
  language.Portuguese = true;
  const bool regionOK = region.size() == 2 && Letters(region);
  language.Tag = regionOK ? "pt-" + region : "pt";
  if (regionOK) {
    language.Catalogues.push_back("pt_" + region);
  }
  language.Catalogues.emplace_back("pt");
  if (!regionOK) {
    language.Catalogues.emplace_back("pt_BR");
  }
  return language;
}

std::string_view MapText(const TMapLanguage& pLanguage, std::string_view pKey) {
  for (const TText& text : kTexts) {
    if (pKey == text.Key) {
      return pLanguage.Portuguese ? text.Portuguese : text.English;
    }
  }
  // An unknown key gives empty text, not an error.
  return {};
}

std::string MapTextsJSON(const TMapLanguage& pLanguage) {
  std::string json = "{";
  for (const TText& text : kTexts) {
    json += (json.size() > 1 ? "," : "") + EscapeJSONString(text.Key) + ":" +
            EscapeJSONString(pLanguage.Portuguese ? text.Portuguese : text.English);
  }
  return json + "}";
}

std::unordered_map<std::string, std::string> CountryNameTranslations(
    const TMapLanguage& pLanguage, const std::string& pDirectory) {
  for (const std::string& catalogue : pLanguage.Catalogues) {
    auto names = ReadMessageCatalogue(pDirectory + "/" + catalogue + "/LC_MESSAGES/iso_3166-1.mo");
    // The first catalogue with any names is used alone; names it lacks aren't sought in the next.
    if (!names.empty()) {
      return names;
    }
  }
  return {};
}

std::unordered_map<std::string, std::string> ReadMessageCatalogue(const std::string& pPath) {
  std::ifstream file(pPath, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::unordered_map<std::string, std::string> messages;
  // A file that couldn't be opened reads as empty and ends here too. The header takes 28 bytes,
  // seven words of four.
  if (bytes.size() < 28) {
    return messages;
  }
  // The magic number reads right in just one byte order, which then holds for the later Word
  // calls.
  const bool big = Word(bytes, 0, true) == 0x950412de;
  if (!big && Word(bytes, 0, false) != 0x950412de) {
    return messages;
  }
  const std::uint64_t count = Word(bytes, 8, big);
  const std::uint64_t originals = Word(bytes, 12, big);
  const std::uint64_t translations = Word(bytes, 16, big);
  // Both tables must fit before they are indexed: 250 entries at offset 28 need 28 + 2000 = 2028
  // bytes. The 64-bit types keep these sums from wrapping.
  if (originals + count * 8 > bytes.size() || translations + count * 8 > bytes.size()) {
    return {};
  }
  const auto text = [&](std::uint64_t pTable, std::uint64_t pIndex, std::string& pOut) {
    const std::uint64_t length = Word(bytes, pTable + pIndex * 8, big);
    const std::uint64_t at = Word(bytes, pTable + pIndex * 8 + 4, big);
    // A text that runs past the end drops its own entry; the others are still read.
    if (at + length > bytes.size()) {
      return false;
    }
    pOut.assign(bytes, at, length);
    return true;
  };
  // The entry with an empty original holds the catalogue's own details, so it is left out.
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string original;
    std::string translation;
    // Plural entries hold NUL-separated forms; country names have none.
    if (text(originals, i, original) && text(translations, i, translation) && !original.empty() &&
        original.find('\0') == std::string::npos && !translation.empty() &&
        translation.find('\0') == std::string::npos) {
      messages.emplace(std::move(original), std::move(translation));
    }
  }
  return messages;
}

}  // namespace orbisto
