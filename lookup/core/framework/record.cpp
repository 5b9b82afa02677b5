/*
 * Reads a record one field at a time through its interface, so a field can be chosen at run time:
 * a key finds its entry in the field table, and the field is then read as text or as a number. The
 * two readings differ for coordinates: without a position the number is withheld, the text is not.
 */
#include <orbisto/record.h>

#include "lookup/core/framework/provider.h"
#include "lookup/platform/clock.h"
#include "lookup/platform/text.h"

namespace orbisto {

// Judges by the getters alone, where coordinates left at 0 look like a real 0, 0, so that pair
// counts as no position; latitude 0 with longitude 32.5 still passes the zero test.
bool IOrbistoResponse::HasPosition() const {
  const long double latitude = GetLatitude();
  const long double longitude = GetLongitude();
  return IsPosition(latitude, longitude) && (latitude != 0 || longitude != 0);
}

const TOrbistoFieldInfo* FindOrbistoField(std::string_view pKey) noexcept {
  for (const TOrbistoFieldInfo& field : kOrbistoFields) {
    if (SameText(field.Key, pKey)) {
      // Points into kOrbistoFields itself, so the loop must bind by reference; a copy would be
      // gone on return.
      return &field;
    }
  }
  return nullptr;
}

std::string OrbistoFieldText(const IOrbistoResponse& pRecord, TOrbistoField pField) {
  switch (pField) {
    case TOrbistoField::IP:
      return pRecord.GetIP();
    case TOrbistoField::Provider:
      return pRecord.GetProvider();
    case TOrbistoField::DateTime:
      // A record read back from the cache writes its time stamp as it was stored, not in
      // this process's zone.
      if (const auto* record = dynamic_cast<const TOrbistoResponseCustom*>(&pRecord)) {
        return record->DateTimeText();
      }
      return DateToISO8601(pRecord.GetDateTime());
    case TOrbistoField::HostName:
      return pRecord.GetHostName();
    case TOrbistoField::CountryCode:
      return pRecord.GetCountryCode();
    case TOrbistoField::CountryCode3:
      return pRecord.GetCountryCode3();
    case TOrbistoField::CountryName:
      return pRecord.GetCountryName();
    case TOrbistoField::CountryFlag:
      return pRecord.GetCountryFlag();
    case TOrbistoField::State:
      return pRecord.GetState();
    case TOrbistoField::City:
      return pRecord.GetCity();
    case TOrbistoField::ZipCode:
      return pRecord.GetZipCode();
    case TOrbistoField::Latitude:
      return FormatFloat(pRecord.GetLatitude());
    case TOrbistoField::Longitude:
      return FormatFloat(pRecord.GetLongitude());
    case TOrbistoField::TimeZoneName:
      return pRecord.GetTimeZoneName();
    case TOrbistoField::TimeZoneOffset:
      return pRecord.GetTimeZoneOffset();
    case TOrbistoField::ISP:
      return pRecord.GetISP();
  }
  // Reached only by a value outside the cases above; without a default label, a compiler can warn
  // of an enumerator left out.
  return {};
}

std::optional<long double> OrbistoFieldNumber(const IOrbistoResponse& pRecord,
                                              TOrbistoField pField) noexcept {
  // Keeps a placeholder 0 from passing for a coordinate; other fields skip the HasPosition call
  // and end at the default.
  if ((pField == TOrbistoField::Latitude || pField == TOrbistoField::Longitude) &&
      !pRecord.HasPosition()) {
    return std::nullopt;
  }
  switch (pField) {
    case TOrbistoField::Latitude:
      return pRecord.GetLatitude();
    case TOrbistoField::Longitude:
      return pRecord.GetLongitude();
    default:
      return std::nullopt;
  }
}

}  // namespace orbisto
