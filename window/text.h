// Small text and setting helpers of the window. The library has the same trimming and
// setting reads, but privately; the window sees only its public headers, so it keeps this
// one copy, in a namespace of its own so the two never meet in one program.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace orbisto::ui {

QString FromUTF8(std::string_view pText);
std::string ToUTF8(const QString& pText);

// Leading and trailing characters with codes 0 to 32 go.
std::string Trim(std::string_view pText);

// Where the map page lives unless ORBISTO_MAPS_URL says otherwise.
inline constexpr std::string_view kDefaultMapsURL = "https://www.google.com/maps";

// A URL setting of the window (ORBISTO_GETIP_URL, ORBISTO_MAPS_URL): the variable's value,
// trimmed, or pDefault when it is unset or blank.
std::string SettingURL(const char* pName, std::string_view pDefault);

}  // namespace orbisto::ui
