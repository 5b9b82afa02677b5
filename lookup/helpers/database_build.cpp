/*
 * Builds MMDB databases from CSV range lists, and reads city databases back as lists of distinct
 * places. For a build, ReadRanges checks the lines and passes them to a callback that encodes a
 * record and inserts it in the writer's tree; only after the last line does Finish send the
 * database to the sink. Helpers report bad values as EDatabaseBuildError without a position, and
 * ReadRanges adds the file and line. Helpers that run inside the callback therefore have to throw
 * that type for their message to be located.
 */
#include "lookup/helpers/database_build.h"

#include <arpa/inet.h>
#include <maxminddb.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "lookup/helpers/mmdb_writer.h"

namespace orbisto {

namespace {

// One CSV line split into fields: commas separate, a field in double quotes may hold commas
// and doubled quotes. False for an unterminated quote.
bool SplitCSV(std::string_view pLine, std::vector<std::string>& pFields) {
  pFields.clear();
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < pLine.size(); ++i) {
    const char c = pLine[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < pLine.size() && pLine[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"' && field.empty()) {
      quoted = true;
    } else if (c == ',') {
      pFields.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      field.clear();
    } else {
      field += c;
    }
  }
  // The last field has no comma after it. Pushing it unconditionally means there is always at
  // least one field, which the header test in ReadRanges relies on, and that a closing comma
  // yields an empty last field.
  pFields.push_back(std::move(field));
  return !quoted;
}

// Both ends belong to the range. IPv4 is kept beside the bits because an IPv4 address is stored in
// the same 128-bit form as an IPv6 one.
struct TRange {
  bool IPv4 = false;
  TMMDBBits First{};
  TMMDBBits Last{};
};

bool ParseAddress(const std::string& pText, bool& pIPv4, TMMDBBits& pBits) {
  pBits = {};
  // An IPv4 address fills the last four of the 16 bytes after twelve zeros, the place it has under
  // ::/96. This differs from the address helpers, which keep IPv4 in the first four.
  if (inet_pton(AF_INET, pText.c_str(), pBits.data() + 12) == 1) {
    pIPv4 = true;
    return true;
  }
  pBits = {};
  pIPv4 = false;
  return inet_pton(AF_INET6, pText.c_str(), pBits.data()) == 1;
}

// Reads every line of the files, hands each one's fields and range to pTake.
template <class TTake>
void ReadRanges(const std::vector<std::string>& pFiles, std::size_t pFieldCount, TTake pTake) {
  if (pFiles.empty()) {
    throw EDatabaseBuildError("no CSV file given");
  }
  std::vector<std::string> fields;
  for (const std::string& path : pFiles) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      throw EDatabaseBuildError(path + ": cannot be read");
    }
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
      // Counted before empty lines are skipped, so the number in a message is the one an editor
      // shows.
      ++number;
      // The file is opened in binary mode and getline strips only the line feed, so the carriage
      // return of a CRLF ending would otherwise stay in the last field.
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      const std::string where = path + ":" + std::to_string(number) + ": ";
      if (line.empty()) {
        continue;
      }
      if (!SplitCSV(line, fields)) {
        throw EDatabaseBuildError(where + "a quoted field does not end");
      }
      // The count restarts with every file, so each may have its own header. The test comes before
      // the field count, which a header need not match.
      if (number == 1 && fields[0] == "ip_range_start") {
        continue;  // a header line
      }
      // Has to come before the fields are used: the code below and the callbacks index them
      // without further checks.
      if (fields.size() != pFieldCount) {
        throw EDatabaseBuildError(where + "expected " + std::to_string(pFieldCount) +
                                  " fields, found " + std::to_string(fields.size()));
      }
      TRange range;
      bool lastIPv4 = false;
      if (!ParseAddress(fields[0], range.IPv4, range.First) ||
          !ParseAddress(fields[1], lastIPv4, range.Last)) {
        throw EDatabaseBuildError(where + "the range does not start and end with IP addresses");
      }
      if (range.IPv4 != lastIPv4) {
        throw EDatabaseBuildError(where + "the range starts and ends in different families");
      }
      if (range.Last < range.First) {
        throw EDatabaseBuildError(where + "the range ends before it starts");
      }
      // What pTake throws knows the value but not its place, so the path and line number are put
      // in front here. Other exception types pass through unchanged.
      try {
        pTake(range, fields);
      } catch (const EDatabaseBuildError& e) {
        throw EDatabaseBuildError(where + e.what());
      }
    }
    // getline also stops on a read error, which would otherwise look like the end of the file and
    // give a database with ranges missing.
    if (in.bad()) {
      throw EDatabaseBuildError(path + ": cannot be read to its end");
    }
  }
}

std::uint32_t ParseNumber(const std::string& pText) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(pText.data(), pText.data() + pText.size(), value);
  // The whole text has to be consumed, so "64500x" is refused, as is "AS64500". For an unsigned
  // type from_chars takes no sign or leading space, and 4294967296 is reported as out of range.
  if (error != std::errc() || end != pText.data() + pText.size() || pText.empty()) {
    throw EDatabaseBuildError("the AS number is not a number from 0 to 4294967295");
  }
  return value;
}

float ParseCoordinate(const std::string& pText, double pLimit) {
  double value = 0;
  const auto [end, error] = std::from_chars(pText.data(), pText.data() + pText.size(), value);
  // The limits themselves are allowed, and they are tested on the double, before narrowing to
  // float. Empty text is an error here, not a zero.
  if (error != std::errc() || end != pText.data() + pText.size() || value < -pLimit ||
      value > pLimit) {
    throw EDatabaseBuildError("a coordinate is not a number of degrees");
  }
  return static_cast<float>(value);
}

void Finish(TMMDBWriter& pWriter, std::size_t pRanges, TBuildSummary* pSummary,
            const std::function<void(std::string_view)>& pSink) {
  // Files with nothing but headers or empty lines end up here, instead of giving a valid but empty
  // database.
  if (pRanges == 0) {
    throw EDatabaseBuildError("the CSV files hold no ranges");
  }
  // Filled before the database is written, so the summary is already set if BuildTo or the sink
  // throws.
  if (pSummary != nullptr) {
    *pSummary = {pRanges, pWriter.RecordCount(), pWriter.NodeCount()};
  }
  try {
    pWriter.BuildTo(pSink);
  } catch (const std::length_error& e) {
    throw EDatabaseBuildError(e.what());
  }
}

// Where ranges meet: refused, or the later line wins.
void Insert(TMMDBWriter& pWriter, const TRange& pRange, const std::string& pRecord,
            bool pAllowOverlap) {
  // The writer's last argument asks it to refuse overlaps, hence the negation. Its overlap
  // exception is turned into EDatabaseBuildError so that ReadRanges can add the line.
  try {
    pWriter.InsertRange(pRange.IPv4, pRange.First, pRange.Last, pWriter.AddRecord(pRecord),
                        !pAllowOverlap);
  } catch (const EMMDBOverlap& e) {
    throw EDatabaseBuildError(std::string(e.what()) +
                              " (--allow-overlap lets the later line win where ranges meet)");
  }
}

// ---- reading a city database's locations ----

bool ReadValue(MMDB_entry_s pEntry, MMDB_entry_data_s& pData, const char* const* pPath) {
  // The entry is taken by value because MMDB_aget_value wants a pointer to a non-const one.
  // Success alone is not enough: has_data says whether the path led to a value.
  return MMDB_aget_value(&pEntry, &pData, pPath) == MMDB_SUCCESS && pData.has_data;
}

bool ReadCoordinate(const MMDB_entry_s& pEntry, const char* pFlat, const char* pNested,
                    double& pValue) {
  MMDB_entry_data_s data;
  const char* flat[] = {pFlat, nullptr};
  const char* nested[] = {"location", pNested, nullptr};
  // The flat member is tried first, then the one under "location". Only a missing flat member
  // leads to the second try; one of another type makes the function return false.
  if (!ReadValue(pEntry, data, flat) && !ReadValue(pEntry, data, nested)) {
    return false;
  }
  if (data.type == MMDB_DATA_TYPE_FLOAT) {
    pValue = data.float_value;
  } else if (data.type == MMDB_DATA_TYPE_DOUBLE) {
    pValue = data.double_value;
  } else {
    return false;
  }
  return true;
}

std::string ReadCountry(const MMDB_entry_s& pEntry) {
  MMDB_entry_data_s data;
  const char* flat[] = {"country_code", nullptr};
  const char* nested[] = {"country", "iso_code", nullptr};
  if ((ReadValue(pEntry, data, flat) || ReadValue(pEntry, data, nested)) &&
      data.type == MMDB_DATA_TYPE_UTF8_STRING) {
    // The string points into the database and has no terminating zero, so its length must be
    // given.
    return std::string(data.utf8_string, data.data_size);
  }
  return {};
}

}  // namespace

void WriteRangeDatabase(TRangeKind pKind, const std::vector<std::string>& pCSVFiles,
                        std::uint64_t pBuildEpoch,
                        const std::function<void(std::string_view)>& pSink, TBuildSummary* pSummary,
                        bool pAllowOverlap, const TDataTerms& pTerms) {
  const bool city = pKind == TRangeKind::City;
  TMMDBWriter::TMetadata metadata =
      city ? TMMDBWriter::TMetadata{kBuiltCityType,
                                    "IP to city data in DB-IP's layout",
                                    {"en"},
                                    pBuildEpoch}
           : TMMDBWriter::TMetadata{kBuiltASNType,
                                    "AS numbers and owners of IP networks, from "
                                    "Route Views, DB-IP and NRO data (CC BY 4.0)",
                                    {"en"},
                                    pBuildEpoch};
  // The terms are kept for city databases only; an ASN database names its sources in its fixed
  // description.
  if (city && !pTerms.Licence.empty()) {
    metadata.MoreDescriptions.emplace_back(kLicenceTag, pTerms.Licence);
  }
  if (city && !pTerms.Attribution.empty()) {
    metadata.MoreDescriptions.emplace_back(kAttributionTag, pTerms.Attribution);
  }
  TMMDBWriter writer(6, std::move(metadata), 0);
  std::size_t ranges = 0;
  static constexpr const char* kTexts[] = {"country_code", "state1", "state2", "city", "postcode"};
  // One line at a time: what stays is the tree and each distinct record once.
  ReadRanges(
      pCSVFiles, city ? 10 : 4, [&](const TRange& pRange, const std::vector<std::string>& pFields) {
        std::vector<std::pair<std::string, std::string>> members;
        if (!city) {
          members.emplace_back("autonomous_system_number", MMDBUInt32(ParseNumber(pFields[2])));
          if (!pFields[3].empty()) {
            members.emplace_back("autonomous_system_organization", MMDBText(pFields[3]));
          }
        } else {
          // The records' readers know countries by their codes in capitals ("us" names none).
          std::string country = pFields[2];
          for (char& c : country) {
            c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
          }
          for (std::size_t i = 0; i < std::size(kTexts); ++i) {
            // kTexts follows the column order, so name i belongs to field 2 + i: "postcode", at i
            // = 4, is field 6. The country comes from the copy in capitals instead.
            const std::string& text = i == 0 ? country : pFields[2 + i];
            if (!text.empty()) {
              members.emplace_back(kTexts[i], MMDBText(text));
            }
          }
          // One filled coordinate is enough to parse both, so a line with only a latitude is
          // refused rather than stored with half a position.
          if (!pFields[7].empty() || !pFields[8].empty()) {
            members.emplace_back("latitude", MMDBFloat(ParseCoordinate(pFields[7], 90)));
            members.emplace_back("longitude", MMDBFloat(ParseCoordinate(pFields[8], 180)));
          }
          if (!pFields[9].empty()) {
            members.emplace_back("timezone", MMDBText(pFields[9]));
          }
        }
        Insert(writer, pRange, MMDBMap(members), pAllowOverlap);
        // Counted after the insert, so the summary holds only ranges that were taken.
        ++ranges;
      });
  Finish(writer, ranges, pSummary, pSink);
}

// Collects the pieces in memory and so holds the whole database at once; WriteRangeDatabase avoids
// that for large inputs.
std::string BuildASNDatabase(const std::vector<std::string>& pCSVFiles, std::uint64_t pBuildEpoch,
                             TBuildSummary* pSummary, bool pAllowOverlap) {
  std::string out;
  WriteRangeDatabase(
      TRangeKind::ASN, pCSVFiles, pBuildEpoch, [&out](std::string_view pPiece) { out += pPiece; },
      pSummary, pAllowOverlap);
  return out;
}

std::string BuildCityDatabase(const std::vector<std::string>& pCSVFiles, std::uint64_t pBuildEpoch,
                              TBuildSummary* pSummary, bool pAllowOverlap,
                              const TDataTerms& pTerms) {
  std::string out;
  WriteRangeDatabase(
      TRangeKind::City, pCSVFiles, pBuildEpoch, [&out](std::string_view pPiece) { out += pPiece; },
      pSummary, pAllowOverlap, pTerms);
  return out;
}

std::vector<TLocation> ListLocations(const std::string& pCityFile) {
  MMDB_s database{};
  const int status = MMDB_open(pCityFile.c_str(), MMDB_MODE_MMAP, &database);
  if (status != MMDB_SUCCESS) {
    throw EDatabaseBuildError(pCityFile + ": " + MMDB_strerror(status));
  }
  // Declared only after the open succeeded, so the database is closed on every later way out,
  // exceptions included, and never when it was not opened.
  struct TClose {
    MMDB_s* Database;
    ~TClose() { MMDB_close(Database); }
  } close{&database};
  std::set<std::tuple<std::string, double, double>> seen;
  std::vector<TLocation> locations;
  const bool whole = ForEachMMDBRecord(database, [&](const MMDB_entry_s& pEntry) {
    TLocation location;
    if (!ReadCoordinate(pEntry, "latitude", "latitude", location.Latitude) ||
        !ReadCoordinate(pEntry, "longitude", "longitude", location.Longitude)) {
      return;
    }
    location.CountryCode = ReadCountry(pEntry);
    // The set holds its own copy of the key, so the location can be moved afterwards. A record
    // without a country still counts, under an empty code.
    if (seen.emplace(location.CountryCode, location.Latitude, location.Longitude).second) {
      locations.push_back(std::move(location));
    }
  });
  if (!whole) {
    throw EDatabaseBuildError(pCityFile + ": the search tree is corrupt");
  }
  return locations;
}

std::uint64_t ParseBuildDate(const std::string& pDate) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  const char* text = pDate.c_str();
  const char* end = text + pDate.size();
  auto number = [&](auto& pValue, std::size_t pDigits) {
    const auto [next, error] = std::from_chars(text, end, pValue);
    // The digit count is checked because from_chars accepts any length: "2026-6-17" fails on its
    // one-digit month.
    const bool ok = error == std::errc() && static_cast<std::size_t>(next - text) == pDigits;
    text = next;
    return ok;
  };
  auto dash = [&] { return text != end && *text++ == '-'; };
  using namespace std::chrono;
  // The order matters, since each call moves text forward and || stops at the first part that
  // fails. The last test refuses anything after the day.
  if (!number(year, 4) || !dash() || !number(month, 2) || !dash() || !number(day, 2) ||
      text != end) {
    throw EDatabaseBuildError("not a date as yyyy-mm-dd: " + pDate);
  }
  const year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                            std::chrono::day{day}};
  // ok() refuses days that do not exist, such as 2026-02-30. The year limit keeps the result from
  // being negative before the cast to unsigned; 1970-01-02 gives 86400.
  if (!date.ok() || year < 1970) {
    throw EDatabaseBuildError("not a date as yyyy-mm-dd: " + pDate);
  }
  return static_cast<std::uint64_t>(
      duration_cast<seconds>(sys_days{date}.time_since_epoch()).count());
}

}  // namespace orbisto
