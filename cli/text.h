// Text helpers of the command: the command sees only the library's public headers, so the
// few it needs live here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <orbisto/services.h>

namespace orbisto::cli {

// Without surrounding spaces, tabs, carriage returns and line feeds.
std::string_view TrimBlanks(std::string_view pText) noexcept;
bool SameTextASCII(std::string_view pA, std::string_view pB) noexcept;
std::vector<std::string> SplitList(std::string_view pText, char pSeparator);

// A JSON string literal for any bytes: invalid UTF-8 becomes U+FFFD.
std::string JSONString(std::string_view pText);
// An RFC 4180 field, always quoted.
void AppendCSVField(std::string& pOut, std::string_view pText);
// Control characters (C0, DEL, C1) replaced with "?", so answers and input lines cannot
// steer a terminal.
std::string TerminalSafe(std::string_view pText);
// Display width in code points, for aligning columns.
std::size_t DisplayWidth(std::string_view pText) noexcept;

// Rows as columns two spaces apart, each cell made TerminalSafe; the first row's length sets
// how many columns are shown.
std::string AlignedRows(std::vector<std::vector<std::string>> pRows);

// A service's base URL and key as the library itself reads them, from a provider it makes:
// the settings' rules live once, in the library. BaseURL is empty when the setting is
// refused; Key is empty for a keyless service or when none is set.
struct TServiceSettings {
  std::string BaseURL;
  std::string Key;
};
TServiceSettings ReadServiceSettings(const TOrbistoService& pService);

// Every key set in the environment, with its percent-encoded forms, replaced by "***".
class TKeyMask {
 public:
  TKeyMask();  // reads the keys of every service
  explicit TKeyMask(std::vector<std::string> pKeys);
  bool Empty() const noexcept { return FForms.empty(); }
  // Masks every form of every key.
  void Apply(std::string& pText) const;
  // Masks only keys long enough not to match ordinary record text by chance.
  void ApplyToRecord(std::string& pText) const;

 private:
  void AddForms(const std::string& pKey);
  std::vector<std::string> FForms;  // longest first
};

}  // namespace orbisto::cli
