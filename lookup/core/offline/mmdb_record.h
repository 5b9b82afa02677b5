// The flat records of DB-IP's layout, read in one pass over their bytes: libmaxminddb's
// MMDB_get_value walks the record from its start for every field, which costs more than the
// rest of a lookup. Anything this reader does not expect is left to libmaxminddb.
#pragma once

#include <maxminddb.h>

#include <cstdint>
#include <string_view>

namespace orbisto {

struct TFlatRecord {
  std::string_view CountryCode;
  std::string_view State;  // "state1"
  std::string_view City;
  std::string_view PostCode;
  std::string_view TimeZone;
  long double Latitude = 0;
  long double Longitude = 0;
  bool HasLatitude = false;  // the record gives the coordinate as a number
  bool HasLongitude = false;
  // The members of an ASN record.
  std::uint64_t ASNumber = 0;  // "autonomous_system_number"; 0 when absent
  std::string_view ASOrganisation;
};

// Fills pRecord when pEntry is a map whose members are all texts and numbers (the views point
// into the open database). False for any other record (MaxMind's nested maps) and for data it
// does not decode cleanly, which libmaxminddb then reads and judges.
bool ReadFlatRecord(const MMDB_entry_s& pEntry, TFlatRecord& pRecord);

// The shortest decimal that reads back to a stored float is what the data means (37.422
// rather than 37.42200088500977), so the record keeps that decimal.
long double FloatAsWritten(float pValue);

}  // namespace orbisto
