/*
 * Text clean-up for command output: trimming and splitting input, quoting for JSON and CSV,
 * escaping characters that would steer a terminal, and laying out columns. SteeringSequence
 * recognises multi-byte steering characters for both the plain-text and the JSON escaper, and
 * AppendHex spells the result. AlignedRows passes each shown cell through TerminalSafe before
 * DisplayWidth measures it, so the padding fits what is printed. The functions share no mutable
 * state; several rewrite or extend a string the caller owns.
 */
#include "cli/text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include <unistd.h>

namespace orbisto::cli {

namespace {

bool IsBlank(char pChar) noexcept {
  return pChar == ' ' || pChar == '\t' || pChar == '\r' || pChar == '\n';
}

}  // namespace

// The result is a view into the caller's characters, so it is valid only as long as they are;
// all-blank text gives an empty view.
std::string_view TrimBlanks(std::string_view pText) noexcept {
  while (!pText.empty() && IsBlank(pText.front())) {
    pText.remove_prefix(1);
  }
  while (!pText.empty() && IsBlank(pText.back())) {
    pText.remove_suffix(1);
  }
  return pText;
}

// Empty parts are kept: "a, ,b" split at a comma gives "a", "" and "b", and empty text gives one
// empty part, so the result is never an empty list.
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

std::string JSONString(std::string_view pText, bool pASCII) {
  // With the replace handler, invalid UTF-8 is substituted; the default handler would throw. The
  // -1 keeps the output on one line.
  return nlohmann::json(std::string(pText))
      .dump(-1, ' ', pASCII, nlohmann::json::error_handler_t::replace);
}

namespace {

// The four hex digits at pAt as a number; -1 when they are not four hex digits.
long HexUnit(std::string_view pText, std::size_t pAt) {
  if (pAt + 4 > pText.size()) {
    return -1;
  }
  long value = 0;
  for (std::size_t i = pAt; i < pAt + 4; ++i) {
    const char c = pText[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// The UTF-8 of a code point at pOut (room for four bytes); returns its length.
std::size_t EncodeUTF8(char* pOut, unsigned long pCode) {
  // Needs pCode of 0x80 or more, since there is no one-byte form here. U+00E9 becomes C3 (0xC0 |
  // 3) and A9 (0x80 | 0x29).
  std::size_t length = 0;
  if (pCode < 0x800) {
    pOut[length++] = static_cast<char>(0xC0 | (pCode >> 6));
  } else if (pCode < 0x10000) {
    pOut[length++] = static_cast<char>(0xE0 | (pCode >> 12));
    pOut[length++] = static_cast<char>(0x80 | ((pCode >> 6) & 0x3F));
  } else {
    pOut[length++] = static_cast<char>(0xF0 | (pCode >> 18));
    pOut[length++] = static_cast<char>(0x80 | ((pCode >> 12) & 0x3F));
    pOut[length++] = static_cast<char>(0x80 | ((pCode >> 6) & 0x3F));
  }
  pOut[length++] = static_cast<char>(0x80 | (pCode & 0x3F));
  return length;
}

}  // namespace

void WriteNonASCIIAsIs(std::string& pJSON) {
  if (pJSON.find("\\u") == std::string::npos) {
    return;
  }
  // In place: a character's UTF-8 is never longer than its escape, so what is written never
  // reaches what is still to be read.
  char* const data = pJSON.data();
  const std::string_view text(pJSON);
  std::size_t written = 0;
  const auto put = [&](const char* pFrom, std::size_t pCount) {
    // Source and target lie in the same buffer and can overlap, which memcpy does not allow.
    std::memmove(data + written, pFrom, pCount);
    written += pCount;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // What lies before the next escape goes over in one piece.
    const std::size_t escape = std::min(text.find('\\', i), text.size());
    put(data + i, escape - i);
    i = escape;
    // Either no backslash is left, or the text ends in a lone one, which is kept.
    if (i + 1 >= text.size()) {
      if (i < text.size()) {
        put(data + i, 1);
      }
      continue;
    }
    // -1 stands for both another kind of escape and bad hex digits; it fails every range test
    // below, so such text is kept.
    const long unit = text[i + 1] == 'u' ? HexUnit(text, i + 2) : -1;
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const long low =
        high && i + 8 <= text.size() && text.substr(i + 6, 2) == "\\u" ? HexUnit(text, i + 8) : -1;
    char character[4] = {};
    std::size_t length = 0;
    if (unit >= 0x80 && !(unit >= 0xDC00 && unit <= 0xDFFF) && !high) {
      length = EncodeUTF8(character, static_cast<unsigned long>(unit));
      // Five here and one from the loop step over the six characters of the escape.
      i += 5;
    } else if (high && low >= 0xDC00 && low <= 0xDFFF) {
      length = EncodeUTF8(character, 0x10000 + ((static_cast<unsigned long>(unit) - 0xD800) << 10) +
                                         (static_cast<unsigned long>(low) - 0xDC00));
      i += 11;
    } else {  // kept: the escape and the character it escapes
      character[0] = data[i];
      character[1] = data[i + 1];
      length = 2;
      ++i;
    }
    put(character, length);
  }
  pJSON.resize(written);
}

void AppendCSVField(std::string& pOut, std::string_view pText) {
  pOut += '"';
  for (const char c : pText) {
    // A quote inside the field is doubled: a"b is written as "a""b". Separators and line breaks
    // need nothing more than the enclosing quotes.
    if (c == '"') {
      pOut += '"';
    }
    pOut += c;
  }
  pOut += '"';
}

namespace {

// The length of the UTF-8 sequence at pAt that a terminal would obey or that turns text
// around: a C1 control (U+0080 to U+009F) or a bidirectional embedding, override or isolate
// (U+202A to U+202E, U+2066 to U+2069); 0 for anything else. pCode is its code point.
std::size_t SteeringSequence(std::string_view pText, std::size_t pAt, unsigned& pCode) noexcept {
  // Reads past the end give 0, which is no continuation byte, so a sequence cut short matches
  // nothing.
  const auto byte = [&](std::size_t pOffset) {
    return pAt + pOffset < pText.size() ? static_cast<unsigned char>(pText[pAt + pOffset]) : 0u;
  };
  if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    pCode = byte(1);
    return 2;
  }
  if (byte(0) == 0xE2 && (byte(1) == 0x80 || byte(1) == 0x81)) {
    // E2 80 AE gives 0x202E, and E2 81 A6 gives 0x2000 | 0x40 | 0x26 = 0x2066.
    const unsigned code = 0x2000 | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    if ((byte(2) & 0xC0) == 0x80 &&
        ((code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069))) {
      pCode = code;
      return 3;
    }
  }
  return 0;
}

void AppendHex(std::string& pOut, const char* pPrefix, unsigned pValue, int pDigits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  pOut += pPrefix;
  for (int shift = (pDigits - 1) * 4; shift >= 0; shift -= 4) {
    pOut += kHex[(pValue >> shift) & 0xF];
  }
}

}  // namespace

void AppendTerminalSafe(std::string& pOut, std::string_view pText, bool pKeepLines) {
  for (std::size_t i = 0; i < pText.size(); ++i) {
    const auto byte = static_cast<unsigned char>(pText[i]);
    unsigned code = 0;
    const bool kept = pKeepLines && (byte == '\n' || byte == '\t');
    if (!kept && (byte < 0x20 || byte == 0x7F)) {
      AppendHex(pOut, "\\x", byte, 2);
    } else if (const std::size_t length = byte >= 0xC2 ? SteeringSequence(pText, i, code) : 0;
               length > 0) {
      AppendHex(pOut, "\\u", code, 4);
      i += length - 1;
    } else {
      pOut += pText[i];
    }
  }
}

std::string TerminalSafe(std::string_view pText) {
  std::string out;
  out.reserve(pText.size());
  AppendTerminalSafe(out, pText, false);
  return out;
}

void EscapeSteeringInJSON(std::string& pJSON) {
  std::string out;
  for (std::size_t i = 0; i < pJSON.size(); ++i) {
    // Preset for DEL, the one case that does not go through SteeringSequence.
    unsigned code = 0x7F;
    const auto byte = static_cast<unsigned char>(pJSON[i]);
    const std::size_t length = byte == 0x7F   ? 1
                               : byte >= 0xC2 ? SteeringSequence(pJSON, i, code)
                                              : 0;
    if (length == 0) {
      // An empty out means nothing has been escaped yet; text without such characters is never
      // copied. The first find copies everything before it.
      if (!out.empty()) {
        out += pJSON[i];
      }
      continue;
    }
    if (out.empty()) {
      out.assign(pJSON, 0, i);
    }
    AppendHex(out, "\\u", code, 4);
    i += length - 1;
  }
  if (!out.empty()) {
    pJSON = std::move(out);
  }
}

std::size_t DisplayWidth(std::string_view pText) noexcept {
  return static_cast<std::size_t>(std::count_if(pText.begin(), pText.end(), [](char c) {
    // Continuation bytes (10xxxxxx) are skipped, so a two-byte character counts once.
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
    // Short rows gain empty cells so that row[i] exists for every column; cells beyond the first
    // row's length stay but are not printed.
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
      out.append(i + 1 < columns ? widths[i] - DisplayWidth(row[i]) + 2 : 0, ' ');
    }
    // Stopping at start keeps the trimming within this row, even when all its cells are empty.
    while (out.size() > start && out.back() == ' ') {
      out.pop_back();
    }
    out += '\n';
  }
  return out;
}

bool StylingAllowed(int pFd) noexcept {
  const char* noColour = std::getenv("NO_COLOR");
  return ::isatty(pFd) == 1 && (noColour == nullptr || *noColour == '\0');
}

}  // namespace orbisto::cli
