// The offline database as an object a program opens and hands over: the city data (one file,
// or an IPv4 and an IPv6 file), an optional network owner (ASN) file and an optional zone
// table. Safe to share between threads; a file replaced by rename is what the next lookups
// read. The offline service of the facade, the batch engine, the column lookups and the front
// ends all read through one of these.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <orbisto/export.h>
#include <orbisto/interfaces.h>

namespace orbisto {

struct TOrbistoDatabaseFile;

// The files of a database. Either CityFile (serving both families) or the IPv4File and
// IPv6File pair; a pair may name one file twice.
struct TOrbistoDatabasePaths {
  std::string CityFile;
  std::string IPv4File;
  std::string IPv6File;
  // Network owners for "isp"; empty: none, and isp stays empty.
  std::string ASNFile;
  // Zones for records whose city data names none; empty: the installed zone table when there
  // is one (${XDG_DATA_HOME:-$HOME/.local/share}/orbisto/zones.bin, looked for at Open), else
  // the nearest principal location of zone1970.tab.
  std::string ZoneTable;
};

class ORBISTO_API TOrbistoDatabase : public std::enable_shared_from_this<TOrbistoDatabase> {
 public:
  // Opens the files given and checks that each can serve: the city file(s) as city or
  // country data, the ASN file as network data, the zone table given as a zone table. Raises
  // EOrbistoRequestException (kind EXCEPTION_UNKNOWN, provider "#MMDB", the file as URL) with
  // the message a lookup gives for such a file ("The city database, PATH, cannot be used: the
  // file does not exist."), and std::invalid_argument for paths that name no city data.
  static std::shared_ptr<const TOrbistoDatabase> Open(const TOrbistoDatabasePaths& pPaths);
  // The installed data (the IPv4 and IPv6 city files, the ASN file and the zone table that
  // "orbisto db install" puts under ${XDG_DATA_HOME:-$HOME/.local/share}/orbisto/), checked as
  // Open checks; the ASN file and the zone table only when present.
  static std::shared_ptr<const TOrbistoDatabase> OpenInstalled();
  // As the environment says now: ORBISTO_MMDB_FILE, ORBISTO_MMDB_ASN_FILE and
  // ORBISTO_MMDB_ZONES_FILE, else the installed data. Opens nothing and never raises: a file
  // that cannot be used fails each lookup with its message, as long as it cannot.
  static std::shared_ptr<const TOrbistoDatabase> FromEnvironment();

  // The database the offline service reads when none is passed (TOrbistoSettings::Database):
  // made by FromEnvironment at the first call in the process, and kept. The environment is
  // read then and never again; a program that changes the settings afterwards calls
  // SetDefault.
  static std::shared_ptr<const TOrbistoDatabase> Default();
  // Replaces the default from now on (lookups already running finish with the old one);
  // nullptr: made again from the environment at the next Default().
  static void SetDefault(std::shared_ptr<const TOrbistoDatabase> pDatabase);

  ~TOrbistoDatabase();
  TOrbistoDatabase(const TOrbistoDatabase&) = delete;
  TOrbistoDatabase& operator=(const TOrbistoDatabase&) = delete;

  // The record of an address, as the facade's offline service gives it (the record's "ip" is
  // pAddress as given); pLanguage as SetResponseLanguage takes it, empty for English. Raises
  // EOrbistoRequestException as that service's request does: not an address, a range no
  // database locates, an address not in the data, a file that cannot be used.
  std::shared_ptr<IOrbistoResponse> LookUp(const std::string& pAddress,
                                           const std::string& pLanguage = {}) const;

  // The files in use: the city file or files, then the ASN file, then the zone table (or,
  // when there is none, what stands in for it), each with what its metadata says. Never
  // raises for a bad file. pCount also walks each database to count its records.
  std::vector<TOrbistoDatabaseFile> Files(bool pCount = false) const;

  // The paths as they are read: a single city file in both IPv4File and IPv6File.
  const TOrbistoDatabasePaths& Paths() const noexcept;
  // Whether the files are the installed data rather than files named by a program or setting.
  bool Installed() const noexcept;

  struct ORBISTO_LOCAL TImpl;
  // The library's own; not for programs.
  const TImpl& Impl() const noexcept { return *FImpl; }

 private:
  explicit TOrbistoDatabase(std::unique_ptr<TImpl> pImpl);
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace orbisto
