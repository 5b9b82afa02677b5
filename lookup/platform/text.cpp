#include "lookup/platform/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

namespace orbisto {

// The result points into pText and lives no longer than its characters; a text of blanks alone
// gives an empty view.
std::string_view TrimView(std::string_view pText) noexcept {
  std::size_t first = 0;
  std::size_t last = pText.size();
  // Without the cast, bytes from 128 up would be negative where char is signed, and UTF-8 letters
  // at the ends would be trimmed as blanks.
  while (first < last && static_cast<unsigned char>(pText[first]) < 33) {
    ++first;
  }
  while (last > first && static_cast<unsigned char>(pText[last - 1]) < 33) {
    --last;
  }
  return pText.substr(first, last - first);
}

std::string Trim(std::string_view pText) {
  return std::string(TrimView(pText));
}

std::string CutText(std::string_view pText, std::size_t pLimit) {
  if (pText.size() <= pLimit) {
    return std::string(pText);
  }
  // The text is longer than pLimit here, so pText[end] exists. With a limit of 4, "abc" followed
  // by the bytes C3 A9 steps back from A9 to 3 and keeps "abc".
  std::size_t end = pLimit;
  // Step back to the start of a sequence that would be split (at most three continuation
  // bytes; more is no UTF-8 anyway).
  for (int step = 0; step < 3 && end > 0 && (static_cast<unsigned char>(pText[end]) & 0xC0) == 0x80;
       ++step) {
    --end;
  }
  std::string out(pText.substr(0, end));
  out += " \xE2\x80\xA6 [cut: ";
  out += std::to_string(pText.size());
  out += " bytes in all]";
  return out;
}

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Checks the en-US decimal form up front: from_chars alone would take "inf", "nan" and hex.
bool IsDecimalNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
  }
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." does not.
  std::size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) {
    ++i;
    ++digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) {
      ++i;
      ++digits;
    }
  }
  if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    std::size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) {
      ++i;
      ++expDigits;
    }
    if (expDigits == 0) {
      return false;
    }
  }
  return i == s.size();
}

}  // namespace

bool TryStrToFloat(std::string_view pText, long double& pValue) noexcept {
  std::string_view s = TrimView(pText);
  if (!IsDecimalNumber(s)) {
    return false;
  }
  if (s.front() == '+') {
    s.remove_prefix(1);  // from_chars takes no plus sign
  }
  long double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number too large for the type, such as "1e99999", is refused here instead of becoming
  // infinity.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) {
    return false;
  }
  pValue = value;
  return true;
}

// Blanks are not trimmed, so " true" is refused.
bool TryStrToBool(std::string_view pText, bool& pValue) noexcept {
  if (SameText(pText, "true")) {
    pValue = true;
    return true;
  }
  if (SameText(pText, "false")) {
    pValue = false;
    return true;
  }
  std::string_view s = pText;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+') {
    return false;
  }
  // A whole number of any size: only whether it is zero matters.
  std::size_t i = (s.front() == '-') ? 1 : 0;
  if (i == s.size()) {
    return false;
  }
  bool nonZero = false;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) {
      return false;
    }
    // Nothing is converted, so a long row of digits cannot overflow; "-0" and "000" are false.
    nonZero = nonZero || s[i] != '0';
  }
  pValue = nonZero;
  return true;
}

namespace {

// The text of a magnitude in [1e-3, 1e7) whose shortest decimal has at most eight decimals,
// the common case of a coordinate; nullptr for any other value. Multiplied by 1e8 such a value
// is below 2^53 and its neighbours lie less than one unit apart there, so at most one whole
// number n has n / 1e8 read back as the value: when the rounded product is one, its digits
// are the shortest text (the shortest cannot have more decimals without reaching a power of
// ten that would itself be shorter), and it has at most 15 figures.
char* WriteShortDecimal(char* pOut, double pMagnitude) noexcept {
  if (!(pMagnitude >= 1e-3 && pMagnitude < 1e7)) {
    return nullptr;
  }
  const double scaled = std::nearbyint(pMagnitude * 1e8);
  if (scaled / 1e8 != pMagnitude) {
    return nullptr;
  }
  const auto whole = static_cast<std::uint64_t>(scaled);
  std::uint64_t fraction = whole % 100'000'000;
  pOut = std::to_chars(pOut, pOut + 8, whole / 100'000'000).ptr;
  if (fraction == 0) {
    return pOut;
  }
  int decimals = 8;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --decimals;
  }
  *pOut++ = '.';
  for (int i = decimals - 1; i >= 0; --i) {
    pOut[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return pOut + decimals;
}

}  // namespace

char* WriteFloat(char* pOut, long double pValue) noexcept {
  const double value = static_cast<double>(pValue);
  if (value == 0.0 || !std::isfinite(value)) {
    *pOut = '0';
    return pOut + 1;
  }
  if (value < 0) {
    *pOut = '-';
  }
  if (char* end = WriteShortDecimal(pOut + (value < 0 ? 1 : 0), std::fabs(value))) {
    return end;
  }
  // Round to 15 significant digits first; the notation then depends on the rounded value.
  // When the shortest text that reads back as the value has at most 15 digits, it is that
  // rounding already (the value lies nearer to it than half a unit in the 15th digit), and it
  // is much cheaper to find.
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  {
    const std::string_view shortest(sci, static_cast<std::size_t>(res.ptr - sci));
    const std::size_t mark = shortest.find('e');
    const std::size_t sign = shortest.front() == '-' ? 1 : 0;
    const std::size_t figures = mark - sign - (mark - sign > 1 ? 1 : 0);  // less the point
    // Subnormal values have fewer bits than that argument needs.
    if (figures > 15 || !std::isnormal(value)) {
      res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific, 14);
    }
  }
  const std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));  // d.dddE±xx
  const std::size_t ePos = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + ePos + 1 + (text[ePos + 1] == '+' ? 1 : 0),
                  text.data() + text.size(), exponent);
  const bool negative = text.front() == '-';
  char digitBuffer[32];
  std::size_t count = 0;
  for (std::size_t i = negative ? 1 : 0; i < ePos; ++i) {
    if (text[i] != '.') {
      digitBuffer[count++] = text[i];
    }
  }
  while (count > 1 && digitBuffer[count - 1] == '0') {
    --count;
  }
  const auto put = [&pOut](const char* pFrom, std::size_t pCount) {
    std::memcpy(pOut, pFrom, pCount);
    pOut += pCount;
  };
  const auto zeros = [&pOut](std::size_t pCount) {
    std::memset(pOut, '0', pCount);
    pOut += pCount;
  };
  if (negative) {
    *pOut++ = '-';
  }
  if (exponent >= -4 && exponent < 15) {
    if (exponent < 0) {
      put("0.", 2);
      zeros(static_cast<std::size_t>(-exponent - 1));
      put(digitBuffer, count);
    } else {
      const std::size_t intDigits = static_cast<std::size_t>(exponent) + 1;
      if (count <= intDigits) {
        put(digitBuffer, count);
        zeros(intDigits - count);
      } else {
        put(digitBuffer, intDigits);
        *pOut++ = '.';
        put(digitBuffer + intDigits, count - intDigits);
      }
    }
  } else {
    *pOut++ = digitBuffer[0];
    if (count > 1) {
      *pOut++ = '.';
      put(digitBuffer + 1, count - 1);
    }
    *pOut++ = 'E';
    pOut = std::to_chars(pOut, pOut + 8, exponent).ptr;
  }
  return pOut;
}

void AppendFloat(std::string& pOut, long double pValue) {
  char text[kMostFloatBytes];
  pOut.append(text, WriteFloat(text, pValue));
}

std::string FormatFloat(long double pValue) {
  std::string out;
  AppendFloat(out, pValue);
  return out;
}

std::string PercentEncode(std::string_view pText, std::string_view pKeep) {
  std::string out;
  out.reserve(pText.size());
  for (char ch : pText) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    // pKeep counts for ASCII only, so the bytes of a UTF-8 sequence are encoded whatever it holds:
    // C3 A9 becomes "%C3%A9".
    if (unreserved || (c < 128 && pKeep.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0x0F]);
    }
  }
  return out;
}

namespace {

// std::tolower would depend on the locale and must not be given a negative char.
char LowerASCIIChar(char pChar) noexcept {
  return (pChar >= 'A' && pChar <= 'Z') ? static_cast<char>(pChar - 'A' + 'a') : pChar;
}

}  // namespace

bool SameText(std::string_view pLeft, std::string_view pRight) noexcept {
  // Folding ASCII letters never changes the length, so texts of unequal length cannot match.
  if (pLeft.size() != pRight.size()) {
    return false;
  }
  for (std::size_t i = 0; i < pLeft.size(); ++i) {
    if (LowerASCIIChar(pLeft[i]) != LowerASCIIChar(pRight[i])) {
      return false;
    }
  }
  return true;
}

bool ContainsText(std::string_view pText, std::string_view pPart) noexcept {
  for (std::size_t i = 0; i + pPart.size() <= pText.size(); ++i) {
    if (SameText(pText.substr(i, pPart.size()), pPart)) {
      return true;
    }
  }
  return false;
}

std::string LowerASCII(std::string_view pText) {
  std::string lower(pText);
  for (char& c : lower) {
    c = LowerASCIIChar(c);
  }
  return lower;
}

void ReplaceAll(std::string& pText, std::string_view pWhat, std::string_view pWith) {
  if (pWhat.empty()) {
    return;
  }
  for (std::size_t at = pText.find(pWhat); at != std::string::npos;
       at = pText.find(pWhat, at + pWith.size())) {
    pText.replace(at, pWhat.size(), pWith);
  }
}

}  // namespace orbisto
