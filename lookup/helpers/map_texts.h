// The map page's own words in the languages it speaks, and country names in the page's
// language from the translations iso-codes installs.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orbisto {

struct TMapLanguage {
  std::string Tag;                      // the page's lang attribute: "pt-BR", "pt", "en"
  bool Portuguese = false;              // else English
  std::vector<std::string> Catalogues;  // iso-codes' locale folders to try, in order
};

// A BCP 47 tag or a locale name ("pt-BR", "pt_BR.UTF-8", "en"); empty or any language the
// page does not speak gives English.
TMapLanguage MapLanguage(std::string_view pLanguage);

// One of the page's texts by its key ("title"); empty for an unknown key.
std::string_view MapText(const TMapLanguage& pLanguage, std::string_view pKey);

// The page's texts as the members of one JSON object.
std::string MapTextsJSON(const TMapLanguage& pLanguage);

// English ISO 3166 names (the short or common name) to the language's, from
// <pDirectory>/<catalogue>/LC_MESSAGES/iso_3166-1.mo; empty for English or where iso-codes
// has no translation installed.
std::unordered_map<std::string, std::string> CountryNameTranslations(
    const TMapLanguage& pLanguage, const std::string& pDirectory = "/usr/share/locale");

// The messages of a gettext catalogue (.mo): msgid to msgstr, plural forms left out. An
// unreadable or malformed file gives none.
std::unordered_map<std::string, std::string> ReadMessageCatalogue(const std::string& pPath);

}  // namespace orbisto
