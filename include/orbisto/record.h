// The record's sixteen fields, listed once: their keys in the order ToJSON writes them, what
// kind of value each holds, and each field read from a record object by its key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <orbisto/export.h>
#include <orbisto/interfaces.h>

namespace orbisto {

// The record's "ip" is the address text as the caller gave it to the entry point (the
// facade's SetIP, a batch's source, TOrbistoDatabase::LookUp, the command's input after its
// own trimming), in every entry point; what a service is sent may be its canonical form
// (OrbistoCheckAddress), but the record never shows that in place of the caller's text.

// The fields in their JSON order; the value is the position in kOrbistoFields.
enum class TOrbistoField : std::uint8_t {
  IP,
  Provider,
  DateTime,
  HostName,
  CountryCode,
  CountryCode3,
  CountryName,
  CountryFlag,
  State,
  City,
  ZipCode,
  Latitude,
  Longitude,
  TimeZoneName,
  TimeZoneOffset,
  ISP,
};

// How ToJSON writes a field: a JSON string, a JSON number, or a string holding the time stamp.
enum class TOrbistoFieldKind : std::uint8_t { Text, Number, DateTime };

struct TOrbistoFieldInfo {
  TOrbistoField Field;
  std::string_view Key;
  TOrbistoFieldKind Kind;
};

inline constexpr std::array<TOrbistoFieldInfo, 16> kOrbistoFields = {{
    {TOrbistoField::IP, "ip", TOrbistoFieldKind::Text},
    {TOrbistoField::Provider, "provider", TOrbistoFieldKind::Text},
    {TOrbistoField::DateTime, "datetime", TOrbistoFieldKind::DateTime},
    {TOrbistoField::HostName, "hostname", TOrbistoFieldKind::Text},
    {TOrbistoField::CountryCode, "country_code", TOrbistoFieldKind::Text},
    {TOrbistoField::CountryCode3, "country_code3", TOrbistoFieldKind::Text},
    {TOrbistoField::CountryName, "country_name", TOrbistoFieldKind::Text},
    {TOrbistoField::CountryFlag, "country_flag", TOrbistoFieldKind::Text},
    {TOrbistoField::State, "state", TOrbistoFieldKind::Text},
    {TOrbistoField::City, "city", TOrbistoFieldKind::Text},
    {TOrbistoField::ZipCode, "zip_code", TOrbistoFieldKind::Text},
    {TOrbistoField::Latitude, "latitude", TOrbistoFieldKind::Number},
    {TOrbistoField::Longitude, "longitude", TOrbistoFieldKind::Number},
    {TOrbistoField::TimeZoneName, "timezone_name", TOrbistoFieldKind::Text},
    {TOrbistoField::TimeZoneOffset, "timezone_offset", TOrbistoFieldKind::Text},
    {TOrbistoField::ISP, "isp", TOrbistoFieldKind::Text},
}};

constexpr const TOrbistoFieldInfo& OrbistoFieldInfo(TOrbistoField pField) noexcept {
  return kOrbistoFields[static_cast<std::size_t>(pField)];
}

constexpr bool OrbistoFieldsInOrder() noexcept {
  for (std::size_t i = 0; i < kOrbistoFields.size(); ++i) {
    if (static_cast<std::size_t>(kOrbistoFields[i].Field) != i) {
      return false;
    }
  }
  return true;
}
static_assert(OrbistoFieldsInOrder(), "a field's value is its position in kOrbistoFields");

// The field of a key, in any letter case of ASCII letters; nullptr for no field.
ORBISTO_API const TOrbistoFieldInfo* FindOrbistoField(std::string_view pKey) noexcept;

// The field's value as ToJSON writes it, strings unquoted and unescaped: texts as they are,
// the time stamp as its ISO 8601 text, a coordinate in the record's number form ("5E-5").
ORBISTO_API std::string OrbistoFieldText(const IOrbistoResponse& pRecord, TOrbistoField pField);

// A coordinate's value; nothing for a field that holds no number, nor for a coordinate of a
// record without a position.
ORBISTO_API std::optional<long double> OrbistoFieldNumber(const IOrbistoResponse& pRecord,
                                                          TOrbistoField pField) noexcept;

// A record read back from its JSON text (the sixteen keys ToJSON writes, with null for both
// coordinates of a record without a position, as the cache stores one); nullptr when the
// text is not such a record. What the cache hands out.
ORBISTO_API std::shared_ptr<IOrbistoResponse> OrbistoRecordFromJSON(const std::string& pRecordJSON);

}  // namespace orbisto
