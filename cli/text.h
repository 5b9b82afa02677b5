// Text helpers of the command: the command sees only the library's public headers, so the
// few it needs live here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orbisto::cli {

// Without surrounding spaces, tabs, carriage returns and line feeds.
std::string_view TrimBlanks(std::string_view pText) noexcept;
std::vector<std::string> SplitList(std::string_view pText, char pSeparator);

// A JSON string literal for any bytes: invalid UTF-8 becomes U+FFFD.
std::string JSONString(std::string_view pText, bool pASCII = false);
// A JSON text's \\u escapes of characters past ASCII (surrogate pairs included) written as
// the UTF-8 they stand for; the escapes of control characters, quotes and backslashes stay.
void WriteNonASCIIAsIs(std::string& pJSON);
// An RFC 4180 field, always quoted.
void AppendCSVField(std::string& pOut, std::string_view pText);
// Control characters (C0, DEL, C1) and bidirectional overrides and isolates shown escaped
// ("\x1B", "\u009B", "\u202E"), so answers and input lines can neither steer a terminal nor
// turn its text around.
std::string TerminalSafe(std::string_view pText);
// The same, appended; pKeepLines keeps line feeds and tabs (text copied line by line).
void AppendTerminalSafe(std::string& pOut, std::string_view pText, bool pKeepLines);
// JSON text with the C1 controls and bidirectional overrides in its strings written as \u
// escapes: the same JSON, safe on a terminal.
void EscapeSteeringInJSON(std::string& pJSON);
// Display width in code points, for aligning columns.
std::size_t DisplayWidth(std::string_view pText) noexcept;

// Rows as columns two spaces apart, each cell made TerminalSafe; the first row's length sets
// how many columns are shown.
std::string AlignedRows(std::vector<std::vector<std::string>> pRows);

// Whether descriptor pFd may be styled (colour, block characters): a terminal, and NO_COLOR
// unset or empty (https://no-color.org).
bool StylingAllowed(int pFd) noexcept;

}  // namespace orbisto::cli
