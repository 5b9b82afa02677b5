// The record's sixteen fields as text, read back from its ToJSON form.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto::cli {

inline constexpr std::array<std::string_view, 16> kRecordKeys = {
    "ip",           "provider",      "datetime",        "hostname", "country_code", "country_code3",
    "country_name", "country_flag",  "state",           "city",     "zip_code",     "latitude",
    "longitude",    "timezone_name", "timezone_offset", "isp"};

inline constexpr std::size_t kFieldIP = 0;
inline constexpr std::size_t kFieldProvider = 1;
inline constexpr std::size_t kFieldCountryCode = 4;
inline constexpr std::size_t kFieldCity = 9;
inline constexpr std::size_t kFieldLatitude = 11;
inline constexpr std::size_t kFieldLongitude = 12;

// Each field's text: strings decoded, numbers exactly as written.
struct TRecordFields {
  std::array<std::string, kRecordKeys.size()> Text;
  std::array<bool, kRecordKeys.size()> Number{};
};

// Empty fields when the text is not a record's JSON.
TRecordFields ReadRecordFields(const std::string& pRecordJSON);

// Field indexes from a comma-separated list of keys; raises std::invalid_argument naming
// the first unknown one.
std::vector<std::size_t> ParseFieldList(std::string_view pList);
std::vector<std::size_t> AllFields();

}  // namespace orbisto::cli
