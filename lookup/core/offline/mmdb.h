// The local database: an MMDB file (DB-IP's flat layout or MaxMind's nested one) read with
// libmaxminddb. No network and no key; failures carry the database's path as their URL.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orbisto/database.h>
#include <orbisto/offline.h>
#include <orbisto/settings.h>

#include "lookup/core/address/ip_address.h"
#include "lookup/core/framework/lookup.h"
#include "lookup/core/offline/mmdb_file.h"
#include "lookup/core/offline/mmdb_search.h"
#include "lookup/core/offline/zone_table.h"

namespace orbisto {

// The settings that name the database files.
inline constexpr const char* kMMDBFileSetting = "ORBISTO_MMDB_FILE";
inline constexpr const char* kMMDBASNFileSetting = "ORBISTO_MMDB_ASN_FILE";
inline constexpr const char* kMMDBZonesFileSetting = "ORBISTO_MMDB_ZONES_FILE";

// Where a database's data comes from: what a TOrbistoDatabase holds.
struct TMMDBSettings {
  std::string IPv4File;   // serves IPv4 addresses
  std::string IPv6File;   // serves IPv6 addresses; the same file when one file serves both
  std::string ASNFile;    // empty: no ASN database
  bool Installed = true;  // the files are the installed default data, not a setting's
  // The ASN file is the one installed beside the city data: a missing or unusable one only
  // leaves isp empty ("orbisto db info" says why), as the city data alone was a full install.
  bool ASNInstalled = false;
  // Zones for records that name none: the one given (a program's or ORBISTO_MMDB_ZONES_FILE),
  // else the installed table for any city data; empty: zone1970.tab alone. A missing or
  // unusable table never fails a lookup.
  std::string ZoneTable;
  bool ZoneTableGiven = false;  // named by a program or a setting, not the installed one
  // Named by a program rather than the settings: messages name the file's role, not a variable.
  bool Explicit = false;
};

// The folder the installer fills: ${XDG_DATA_HOME:-$HOME/.local/share}/orbisto/ (with the
// slash).
std::string InstalledDataDirectory();

// Names of the installed files in that folder.
inline constexpr const char* kInstalledIPv4File = "dbip-city-ipv4.mmdb";
inline constexpr const char* kInstalledIPv6File = "dbip-city-ipv6.mmdb";
inline constexpr const char* kInstalledASNFile = "asn.mmdb";
inline constexpr const char* kInstalledZoneTable = "zones.bin";

// ORBISTO_MMDB_FILE, ORBISTO_MMDB_ASN_FILE and ORBISTO_MMDB_ZONES_FILE as they are now, or the
// data scripts/install-data installs under ${XDG_DATA_HOME:-$HOME/.local/share}/orbisto/.
TMMDBSettings MMDBSettingsFromEnvironment();

// What a database object holds.
struct ORBISTO_LOCAL TOrbistoDatabase::TImpl {
  TMMDBSettings Settings;
  TOrbistoDatabasePaths Paths;
};

// What the files of a database are (TOrbistoDatabase::Files).
std::vector<TOrbistoDatabaseFile> DescribeMMDBFiles(const TMMDBSettings& pSettings, bool pCount);

// The settings of the database a lookup reads: pSettings' database, else the default one. The
// holder counted is this thread's own, so lookups on many threads never contend for one count.
std::shared_ptr<const TMMDBSettings> HeldMMDBSettings(const TOrbistoSettings* pSettings);
std::shared_ptr<const TMMDBSettings> HeldMMDBSettings(
    const std::shared_ptr<const TOrbistoDatabase>& pDatabase);

class TMMDBRecordSlabs;

// The location fields of a city record, in either layout; the texts point into the
// database's map.
struct TMMDBCityFields {
  std::string_view CountryCode;
  std::string_view State;
  std::string_view City;
  std::string_view ZipCode;
  std::string_view TimeZone;  // as the record names it; empty when it names none
  long double Latitude = 0;
  long double Longitude = 0;
  bool HasPosition = false;  // both coordinates given, finite and in range
};

class TOrbistoProviderMMDB : public TOrbistoProviderCustom {
 public:
  TOrbistoProviderMMDB(const TOrbistoService& pService, const std::shared_ptr<IOrbisto>& pParent,
                       const std::string& pIP);
  // For a database's own lookups.
  TOrbistoProviderMMDB(std::shared_ptr<const TMMDBSettings> pSettings, const std::string& pIP);
  std::shared_ptr<IOrbistoRequest> GetRequest() override;
  // The file that serves the address's family stands where a web service has its URL.
  std::string GetURL() const override;
  // Keys never apply to a local file.
  std::shared_ptr<IOrbistoProvider> SetAPIKey(const std::string& pAPIKey) override;

 private:
  std::shared_ptr<const TMMDBSettings> FSettings;
  std::optional<TIPAddress> FAddress;  // parsed once, for every request made here
};

// What a lookup found, for the response to map.
struct TMMDBAnswer {
  MMDB_entry_s City{};
  // In its final form, from the ASN file; the text is the request's thread's, kept until the
  // thread's next lookup.
  std::string_view ISP;
  // Null: none installed. Held by the thread's AcquireZoneTable until its next call.
  const TZoneTable* Zones = nullptr;
  std::string Language;
  std::chrono::system_clock::time_point Moment;
};

class TOrbistoRequestMMDB : public TOrbistoLookupCustom {
 public:
  TOrbistoRequestMMDB(const std::shared_ptr<TOrbistoProviderCustom>& pParent,
                      const std::string& pIP, std::shared_ptr<const TMMDBSettings> pSettings,
                      std::optional<TIPAddress> pAddress = std::nullopt);
  // For the provider's own address, which is read from the provider during a run.
  TOrbistoRequestMMDB(const std::shared_ptr<TOrbistoProviderCustom>& pParent,
                      std::shared_ptr<const TMMDBSettings> pSettings,
                      std::optional<TIPAddress> pAddress);

 protected:
  // Checks the address and picks the file that serves its family; nothing is ever sent.
  void BuildExchange(const IOrbistoProvider& pProvider) override;
  // Finds the address in that file, and its network in the ASN file when one is set.
  void PerformExchange() override;
  // Maps the record found.
  std::shared_ptr<IOrbistoResponse> ReadAnswer() override;
  // The file being read stands where a web service has its URL.
  TOrbistoRunPlace Place() const override;
  void EndRun() noexcept override;

 private:
  // The ASN file to read beside the city file; null when none is set or the installed one
  // is missing or unusable. Raises EOrbistoException for a set file that cannot be used.
  std::shared_ptr<const TMMDBFile> AcquireASNFile(std::chrono::steady_clock::time_point pNow);
  std::string_view ISPText(const MMDB_entry_s& pEntry);
  std::string FileFailure(bool pASN, const std::string& pPath, const std::string& pReason) const;

  // FIP, or the provider's address: a run holds the provider, and nothing else reads it.
  const std::string* FIPText;
  std::shared_ptr<const TMMDBSettings> FSettings;
  const std::string* FPath;           // the file this run reads, one of FSettings' paths
  std::optional<TIPAddress> FParsed;  // the provider's parse of pIP, when it made one
  std::optional<TIPAddress> FAddress;
  std::shared_ptr<const TMMDBFile> FFile;  // keeps the record's map while it is read
  std::shared_ptr<const TMMDBFile> FASNFile;
  TMMDBAnswer FAnswer;
  // The city record, decoded as soon as it is found; what decoding raised waits for the
  // record to be made.
  TMMDBCityFields FFields;
  std::exception_ptr FFieldsError;
};

// A record of the local database in one allocation: its texts side by side in the record's
// own buffer (a longer record's in one string beside it). Nothing in it refers to the
// database's map, so it outlives the file it came from.
class TOrbistoResponseMMDB final : public IOrbistoResponse {
 public:
  // Maps the entry found; raises EMMDBFileError when the record's data is corrupt. pSlabs:
  // where the record is made, when not on its own.
  static std::shared_ptr<IOrbistoResponse> Create(const TMMDBAnswer& pAnswer, std::string_view pIP,
                                                  std::string_view pProvider,
                                                  TMMDBRecordSlabs* pSlabs = nullptr);
  // The same, from the city's fields read already (pAnswer.City is not looked at).
  static std::shared_ptr<IOrbistoResponse> Create(const TMMDBCityFields& pFields,
                                                  const TMMDBAnswer& pAnswer, std::string_view pIP,
                                                  std::string_view pProvider,
                                                  TMMDBRecordSlabs* pSlabs = nullptr);

  // The texts by field position, copied in.
  TOrbistoResponseMMDB(const TOrbistoRecordTexts& pTexts, TDateTime pDateTime,
                       long double pLatitude, long double pLongitude, bool pHasPosition);

  std::string GetIP() const override { return Text(TOrbistoField::IP); }
  std::string GetProvider() const override { return Text(TOrbistoField::Provider); }
  TDateTime GetDateTime() const override { return FDateTime; }
  std::string GetHostName() const override { return Text(TOrbistoField::HostName); }
  std::string GetCountryCode() const override { return Text(TOrbistoField::CountryCode); }
  std::string GetCountryCode3() const override { return Text(TOrbistoField::CountryCode3); }
  std::string GetCountryName() const override { return Text(TOrbistoField::CountryName); }
  std::string GetCountryFlag() const override { return Text(TOrbistoField::CountryFlag); }
  std::string GetState() const override { return Text(TOrbistoField::State); }
  std::string GetCity() const override { return Text(TOrbistoField::City); }
  std::string GetZipCode() const override { return Text(TOrbistoField::ZipCode); }
  long double GetLatitude() const override { return FLatitude; }
  long double GetLongitude() const override { return FLongitude; }
  std::string GetTimeZoneName() const override { return Text(TOrbistoField::TimeZoneName); }
  std::string GetTimeZoneOffset() const override { return Text(TOrbistoField::TimeZoneOffset); }
  std::string GetISP() const override { return Text(TOrbistoField::ISP); }
  std::string ToJSON() const override;
  bool HasPosition() const override { return FHasPosition; }

 private:
  // Nearly all records' texts fit here (DB-IP's come to about 90 bytes, rarely past 180); a
  // batch keeps thousands of records waiting, so the room is no larger than that.
  static constexpr std::size_t kInline = 192;
  struct TPlace {
    std::uint32_t Begin = 0;
    std::uint32_t Size = 0;
  };

  std::string_view View(TOrbistoField pField) const noexcept {
    const TPlace place = FPlaces[static_cast<std::size_t>(pField)];
    return {(FLong.empty() ? FInline.data() : FLong.data()) + place.Begin, place.Size};
  }
  std::string Text(TOrbistoField pField) const { return std::string(View(pField)); }

  TDateTime FDateTime;
  long double FLatitude;
  long double FLongitude;
  bool FHasPosition;
  std::array<TPlace, kOrbistoFields.size()> FPlaces{};
  std::string FLong;  // the texts, when they do not fit in FInline
  std::array<char, kInline> FInline;
};

// ---- What a lookup and a column of lookups share ----

// The city file at pPath. Raises EMMDBFileError for a file that cannot serve, an ASN-only
// database among them.
std::shared_ptr<const TMMDBFile> AcquireMMDBCityFile(
    const std::string& pPath,
    std::chrono::steady_clock::time_point pNow = std::chrono::steady_clock::now());
// The ASN file to read beside the city file; null when none is set or the installed one is
// missing or unusable. Raises EMMDBFileError for a set file that cannot be used.
std::shared_ptr<const TMMDBFile> AcquireMMDBASNFile(
    const TMMDBSettings& pSettings,
    std::chrono::steady_clock::time_point pNow = std::chrono::steady_clock::now());

// A failure's message: why the file of the city data (or of the ASN data) cannot be used.
std::string MMDBFileFailure(const TMMDBSettings& pSettings, bool pASN, const std::string& pPath,
                            const std::string& pReason);
// "1.2.3.4 is not in the database", or that an IPv6 address met an IPv4-only database.
std::string MMDBNotFoundMessage(std::string_view pIP, TMMDBSearch::TFound pFound);
// The reason a search tree that leads nowhere gives.
std::string MMDBCorruptTreeReason();

// Names of the nested layout in pLanguage ("pt-BR"), its primary subtag, then English.
// Raises EMMDBFileError when the record's data is corrupt.
void ReadMMDBCity(const MMDB_entry_s& pEntry, const std::string& pLanguage,
                  TMMDBCityFields& pFields);
// The zone the record names, else the one its country and coordinates suggest (the view
// may point into pZones).
std::string_view MMDBRecordZone(const TZoneTable* pZones, const TMMDBCityFields& pFields);
// Fetches what MMDBRecordZone will read of pZones for the record, in the table's two steps.
void PrefetchMMDBRecordZone(const TZoneTable* pZones, const TMMDBCityFields& pFields,
                            bool pPlace) noexcept;
// "AS15169 Google LLC" from an ASN record, into pText. Raises EMMDBFileError when the
// record's data is corrupt.
void ReadMMDBNetworkOwner(const MMDB_entry_s& pEntry, std::string& pText);

inline constexpr TOrbistoService kServiceMMDB{
    .Kind = TOrbistoProviderKind::MMDB,
    .Name = "MMDB",
    .ID = "#MMDB",
    .Caption = "Base local (offline)",
    .DefaultURL = "",
    .URLSetting = kMMDBFileSetting,
    .DefaultLanguage = "en",
    .ChecksJSON = false,
    .Offline = true,
    .Attribution = "IP Geolocation by DB-IP (https://db-ip.com)",
    .Make = &MakeOrbistoProvider<TOrbistoProviderMMDB>,
};

}  // namespace orbisto
