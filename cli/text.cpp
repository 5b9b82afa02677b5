/*
 * Text helpers for splitting, quoting and aligning output, and the mask that hides service keys.
 * AlignedRows builds on TerminalSafe and DisplayWidth, cleaning cells before measuring them.
 * TKeyMask gathers the keys once at construction, expands each into the spellings it may take
 * inside a URL, and sorts them longest first; the two Apply methods then replace those spellings
 * in place and rely on that order.
 */
#include "cli/text.h"

#include <algorithm>

#include <orbisto/orbisto.h>
#include <nlohmann/json.hpp>

namespace orbisto::cli {

namespace {

bool IsBlank(char pChar) noexcept {
  return pChar == ' ' || pChar == '\t' || pChar == '\r' || pChar == '\n';
}

char LowerASCII(char pChar) noexcept {
  return (pChar >= 'A' && pChar <= 'Z') ? static_cast<char>(pChar - 'A' + 'a') : pChar;
}

bool IsUnreserved(unsigned char pChar) noexcept {
  return (pChar >= 'A' && pChar <= 'Z') || (pChar >= 'a' && pChar <= 'z') ||
         (pChar >= '0' && pChar <= '9') || pChar == '-' || pChar == '.' || pChar == '_' ||
         pChar == '~';
}

// pKeep: bytes besides the unreserved ones left as they are; pSpace: what a space becomes.
std::string PercentEncoded(std::string_view pText, std::string_view pKeep, const char* pHex,
                           std::string_view pSpace) {
  std::string out;
  for (const char c : pText) {
    // A plain char may be negative, and then the shift and table lookup below would index outside
    // pHex. As a byte, "/" is 0x2F and gives "%2F" or "%2f", depending on pHex.
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte) || pKeep.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && !pSpace.empty()) {
      out += pSpace;
    } else {
      out += '%';
      out += pHex[byte >> 4];
      out += pHex[byte & 0x0F];
    }
  }
  return out;
}

// Resumes after the inserted text, so a replacement is not searched again. pFrom must not be
// empty: it would match everywhere and the text would grow without end. The TKeyMask constructors
// skip empty keys for this reason.
void ReplaceAll(std::string& pText, const std::string& pFrom, std::string_view pTo) {
  for (std::size_t at = pText.find(pFrom); at != std::string::npos;
       at = pText.find(pFrom, at + pTo.size())) {
    pText.replace(at, pFrom.size(), pTo);
  }
}

// Shorter forms could match ordinary words of a record.
constexpr std::size_t kRecordMaskMinimum = 8;

}  // namespace

std::string_view TrimBlanks(std::string_view pText) noexcept {
  while (!pText.empty() && IsBlank(pText.front())) {
    pText.remove_prefix(1);
  }
  while (!pText.empty() && IsBlank(pText.back())) {
    pText.remove_suffix(1);
  }
  return pText;
}

bool SameTextASCII(std::string_view pA, std::string_view pB) noexcept {
  return pA.size() == pB.size() && std::equal(pA.begin(), pA.end(), pB.begin(), [](char a, char b) {
           return LowerASCII(a) == LowerASCII(b);
         });
}

// Gives at least one part and keeps empty ones: "a, ,b" gives "a", "", "b", and an empty text
// gives one empty part.
std::vector<std::string> SplitList(std::string_view pText, char pSeparator) {
  std::vector<std::string> parts;
  while (true) {
    const std::size_t at = pText.find(pSeparator);
    parts.emplace_back(TrimBlanks(pText.substr(0, at)));
    if (at == std::string_view::npos) {
      return parts;
    }
    pText.remove_prefix(at + 1);
  }
}

// The default error handler would throw on invalid UTF-8; replace keeps this usable for any input.
// Valid non-ASCII characters stay unescaped.
std::string JSONString(std::string_view pText) {
  return nlohmann::json(std::string(pText))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendCSVField(std::string& pOut, std::string_view pText) {
  pOut += '"';
  for (const char c : pText) {
    if (c == '"') {
      pOut += '"';
    }
    pOut += c;
  }
  pOut += '"';
}

std::string TerminalSafe(std::string_view pText) {
  std::string out;
  out.reserve(pText.size());
  for (std::size_t i = 0; i < pText.size(); ++i) {
    const auto byte = static_cast<unsigned char>(pText[i]);
    // In UTF-8 the C1 controls are the pairs C2 80 to C2 9F. A pair becomes one "?", and its
    // second byte is skipped; C2 A0 and above pass unchanged.
    const bool c1 = byte == 0xC2 && i + 1 < pText.size() &&
                    static_cast<unsigned char>(pText[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(pText[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F) {
      out += '?';
    } else if (c1) {
      out += '?';
      ++i;
    } else {
      out += pText[i];
    }
  }
  return out;
}

std::size_t DisplayWidth(std::string_view pText) noexcept {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as
  // one.
  return static_cast<std::size_t>(std::count_if(pText.begin(), pText.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string AlignedRows(std::vector<std::vector<std::string>> pRows) {
  if (pRows.empty()) {
    return {};
  }
  const std::size_t columns = pRows.front().size();
  std::vector<std::size_t> widths(columns, 0);
  for (auto& row : pRows) {
    // Short rows gain empty cells so that the loops can index every column; extra cells in longer
    // rows stay but are not printed.
    row.resize(std::max(row.size(), columns));
    for (std::size_t i = 0; i < columns; ++i) {
      row[i] = TerminalSafe(row[i]);
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
  }
  std::string out;
  for (const auto& row : pRows) {
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < columns; ++i) {
      out += row[i];
      // Pads to the column's width plus two: "ip" in a column 7 wide gets 5 + 2 = 7 spaces. The
      // last column gets none.
      out.append(i + 1 < columns ? widths[i] - DisplayWidth(row[i]) + 2 : 0, ' ');
    }
    while (out.size() > start && out.back() == ' ') {
      out.pop_back();
    }
    out += '\n';
  }
  return out;
}

TServiceSettings ReadServiceSettings(const TOrbistoService& pService) {
  const auto provider = TOrbisto::New()->SelectProvider(pService.Kind);
  return {provider->GetURL(), provider->GetAPIKey()};
}

TKeyMask::TKeyMask() {
  for (const TOrbistoService& service : OrbistoServices()) {
    const std::string key = ReadServiceSettings(service).Key;
    if (!key.empty()) {
      AddForms(key);
    }
  }
  // Longest first, because a short key may be part of a longer one: masking "abcd" before
  // "abcdefgh" would leave "***efgh" readable.
  std::sort(FForms.begin(), FForms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

TKeyMask::TKeyMask(std::vector<std::string> pKeys) {
  for (const std::string& key : pKeys) {
    if (!key.empty()) {
      AddForms(key);
    }
  }
  std::sort(FForms.begin(), FForms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// A key may appear raw or percent-encoded, with either hex case, with "," and ":" kept, or with a
// space as "+". For "a b/c" this includes "a%20b%2Fc" and "a+b%2fc". A key of unreserved
// characters gives the same text seven times and is stored once.
void TKeyMask::AddForms(const std::string& pKey) {
  static constexpr const char* kUpper = "0123456789ABCDEF";
  static constexpr const char* kLower = "0123456789abcdef";
  const std::string forms[] = {
      pKey,
      PercentEncoded(pKey, "", kUpper, ""),
      PercentEncoded(pKey, "", kLower, ""),
      PercentEncoded(pKey, ",:", kUpper, ""),
      PercentEncoded(pKey, ",:", kLower, ""),
      PercentEncoded(pKey, "", kUpper, "+"),
      PercentEncoded(pKey, "", kLower, "+"),
  };
  for (const std::string& form : forms) {
    if (std::find(FForms.begin(), FForms.end(), form) == FForms.end()) {
      FForms.push_back(form);
    }
  }
}

void TKeyMask::Apply(std::string& pText) const {
  for (const std::string& form : FForms) {
    ReplaceAll(pText, form, "***");
  }
}

void TKeyMask::ApplyToRecord(std::string& pText) const {
  for (const std::string& form : FForms) {
    // The length tested is that of the form, not of the key, so an encoded spelling can qualify
    // where the raw key is too short.
    if (form.size() >= kRecordMaskMinimum) {
      ReplaceAll(pText, form, "***");
    }
  }
}

}  // namespace orbisto::cli
