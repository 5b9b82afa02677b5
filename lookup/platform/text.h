// Locale-independent text helpers shared by the library and the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orbisto {

// Uppercase hex digits, for percent-encoding and JSON escapes.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// Removes every leading and trailing character whose code is below 33 (controls, space).
std::string_view TrimView(std::string_view pText) noexcept;
std::string Trim(std::string_view pText);

// Messages built from an answer's text keep at most this much of it.
inline constexpr std::size_t kMaxMessageTextBytes = 4096;

// pText when it fits in pLimit bytes; otherwise its first pLimit bytes or fewer, cut where
// no UTF-8 sequence is split, followed by " … [cut: N bytes in all]".
std::string CutText(std::string_view pText, std::size_t pLimit = kMaxMessageTextBytes);

// Equal when they differ at most in the letter case of ASCII letters.
bool SameText(std::string_view pLeft, std::string_view pRight) noexcept;
// True when pPart stands somewhere in pText, ASCII letter case aside.
bool ContainsText(std::string_view pText, std::string_view pPart) noexcept;
// pText with its ASCII letters in lower case; other bytes as they are.
std::string LowerASCII(std::string_view pText);

// Every pWhat in pText replaced by pWith, left to right; a replacement is never searched again.
void ReplaceAll(std::string& pText, std::string_view pWhat, std::string_view pWith);

// A decimal number with "." as separator and an optional exponent, as "en-US" writes it;
// surrounding blanks (as TrimView) allowed. No locale is consulted. False leaves pValue untouched.
bool TryStrToFloat(std::string_view pText, long double& pValue) noexcept;

// "true"/"false" in any letter case, or a whole number (0 is false, others true).
bool TryStrToBool(std::string_view pText, bool& pValue) noexcept;

// Rounded to double, at most 15 significant digits, trailing zeros dropped; plain notation
// for magnitudes in [1e-4, 1e15), else d.dddE[-]x. Zero is "0".
std::string FormatFloat(long double pValue);
// FormatFloat's text, appended.
void AppendFloat(std::string& pOut, long double pValue);
// FormatFloat's text written at pOut, which has room for kMostFloatBytes; returns its end.
inline constexpr std::size_t kMostFloatBytes = 32;
char* WriteFloat(char* pOut, long double pValue) noexcept;

// Percent-decoding is never needed; these encode for URLs. Unreserved characters
// (A-Z a-z 0-9 - . _ ~) and pKeep pass; every other byte becomes %XX (uppercase).
std::string PercentEncode(std::string_view pText, std::string_view pKeep);

}  // namespace orbisto
