// The files the offline database reads, with what their metadata says, and column lookups
// in it. Building and updating the files: <orbisto/offline_data.h>.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <orbisto/database.h>
#include <orbisto/export.h>
#include <orbisto/record.h>
#include <orbisto/types.h>

namespace orbisto {

struct TOrbistoDatabaseFile {
  std::string Role;     // "city (IPv4)", "city (IPv6)", "city", "asn", "zones"
  std::string Setting;  // the variable that names it; empty for the installed default data
  std::string Path;
  bool Usable = false;    // the file opened as a database (or zone table)
  bool Required = false;  // lookups fail without it (the city data); others are extras
  std::string Type;       // the metadata's database_type; "zone table" for the zone table
  std::string BuildDate;  // UTC date of the metadata's build_epoch, "yyyy-mm-dd"
  std::string Problem;    // why it is not usable
  std::uint64_t SizeBytes = 0;
  std::uint64_t RecordCount = 0;  // data records (places for the zone table); 0 when unknown
  std::string Description;        // the metadata's English description, or the table's source
  std::string Licence;            // empty when the file's origin is not known
  std::string Attribution;
};

// TOrbistoDatabase::Default()->Files(pCount): the city file or files, then the ASN file,
// then the zone table (or the zone1970.tab stand-in, marked not usable). Never raises for a
// bad file. pCount also walks each database to count its records (a second or so for the
// city data).
ORBISTO_API std::vector<TOrbistoDatabaseFile> OrbistoOfflineDatabaseFiles(bool pCount = false);

// A column of addresses looked up in the offline database in one call, for front ends that
// fill columns (a data frame) rather than records: each address is parsed once, the files
// are looked at once per call, and only the fields asked for are read (the ASN file only for
// "isp", the zone table only for the time zone fields). A row holds what the offline
// service's record holds for its address, or the failure that service's request raises.
// One object serves one thread at a time.
class ORBISTO_API TOrbistoOfflineColumns {
 public:
  // pLanguage as a request's SetResponseLanguage takes it; empty: the service's default.
  // pDatabase: the database to read; nullptr: TOrbistoDatabase::Default() at each call.
  explicit TOrbistoOfflineColumns(std::vector<TOrbistoField> pFields, std::string pLanguage = {},
                                  std::shared_ptr<const TOrbistoDatabase> pDatabase = nullptr);
  ~TOrbistoOfflineColumns();
  TOrbistoOfflineColumns(const TOrbistoOfflineColumns&) = delete;
  TOrbistoOfflineColumns& operator=(const TOrbistoOfflineColumns&) = delete;

  // Looks up each address, in place of the rows of the last call. The time stamp and the
  // zone offsets are those of the moment the call starts.
  void LookUp(std::span<const std::string_view> pAddresses);

  std::size_t Rows() const noexcept;
  const std::vector<TOrbistoField>& Fields() const noexcept;
  // False: the row failed, and Failure says why.
  bool Found(std::size_t pRow) const noexcept;
  // Whether the row's record has a position (IOrbistoResponse::HasPosition); false for a
  // failed row. Without one, its coordinates read 0.
  bool HasPosition(std::size_t pRow) const noexcept;
  // The value of the pColumn-th field asked for: a text field's (the time stamp as its ISO
  // 8601 text) or a coordinate's; empty or 0 for a failed row or a field of the other kind.
  // A text stays valid while this object lives, through later calls too ("ip" is the
  // caller's own text).
  std::string_view Text(std::size_t pRow, std::size_t pColumn) const noexcept;
  long double Number(std::size_t pRow, std::size_t pColumn) const noexcept;
  // The failure of a row not found; raises std::out_of_range for a found one.
  const EOrbistoRequestException& Failure(std::size_t pRow) const;

 private:
  struct ORBISTO_LOCAL TState;
  std::unique_ptr<TState> F;
};

}  // namespace orbisto
