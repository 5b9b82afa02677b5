/*
 * Answers an IP address from local database files. BuildExchange settles the address and picks the
 * file of its family, PerformExchange searches the city and ASN files and decodes the records, and
 * ReadAnswer builds the response. Most texts travel as views into the open files, so the files
 * must stay held until the response has copied them into its own buffer. FPath follows the file
 * being worked on, and failures set it before they raise so that Place reports the right one. An
 * installed ASN file may fail quietly, whereas one named by the user may not.
 */
#include "lookup/core/offline/mmdb.h"

#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include <unistd.h>

#include <orbisto/service.h>
#include "lookup/core/offline/countries.h"
#include "lookup/core/offline/mmdb_record.h"
#include "lookup/core/offline/mmdb_records.h"
#include "lookup/core/offline/mmdb_search.h"
#include "lookup/core/offline/zones.h"
#include "lookup/platform/clock.h"
#include "lookup/platform/text.h"

namespace orbisto {

namespace {

constexpr const char* kFileSetting = kMMDBFileSetting;
constexpr const char* kASNSetting = kMMDBASNFileSetting;

// The variable's value without a copy; empty when unset.
std::string_view EnvironmentValue(const char* pName) {
  // A view cannot be built from a null pointer, so an unset variable needs its own case. The view
  // points into the environment and must be copied before the variable changes.
  const char* value = std::getenv(pName);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

// ---- reading values of a record ----

// The value at a path of keys (array positions as decimal text); false when the record has
// none there. Raises EMMDBFileError when the data cannot be decoded.
bool FindValue(MMDB_entry_s& pEntry, std::initializer_list<const char*> pPath,
               MMDB_entry_data_s& pData) {
  // Room for seven keys and the closing null pointer. The longest path used here has four:
  // "subdivisions", "0", "names" and a language.
  const char* path[8];
  std::size_t n = 0;
  for (const char* key : pPath) {
    path[n++] = key;
  }
  // MMDB_aget_value has no length argument and reads keys until it meets this null pointer.
  path[n] = nullptr;
  const int status = MMDB_aget_value(&pEntry, &pData, path);
  switch (status) {
    case MMDB_SUCCESS:
      return pData.has_data;
    // Both mean that the record is not shaped like the path, which is ordinary for optional fields
    // and for probing the layout. Other failures are taken as damage to the file.
    case MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR:
    case MMDB_INVALID_LOOKUP_PATH_ERROR:
      return false;
    default:
      throw EMMDBFileError("the database is corrupt (" + std::string(MMDB_strerror(status)) + ")");
  }
}

// A UTF-8 string value, inside the database's map; empty when absent or of another type.
std::string_view ReadText(MMDB_entry_s& pEntry, std::initializer_list<const char*> pPath) {
  MMDB_entry_data_s data;
  // The type is checked before the union is read. The text is not null-terminated, so its length
  // has to travel with it.
  if (!FindValue(pEntry, pPath, data) || data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return {};
  }
  return {data.utf8_string, data.data_size};
}

// A number value (float, double or integer) into pNumber; false, pNumber 0, when absent or
// of another type.
bool ReadNumber(MMDB_entry_s& pEntry, std::initializer_list<const char*> pPath,
                long double& pNumber) {
  pNumber = 0;
  MMDB_entry_data_s data;
  if (!FindValue(pEntry, pPath, data)) {
    return false;
  }
  switch (data.type) {
    case MMDB_DATA_TYPE_FLOAT:
      pNumber = FloatAsWritten(data.float_value);
      return true;
    case MMDB_DATA_TYPE_DOUBLE:
      pNumber = data.double_value;
      return true;
    case MMDB_DATA_TYPE_UINT16:
      pNumber = data.uint16;
      return true;
    case MMDB_DATA_TYPE_UINT32:
      pNumber = data.uint32;
      return true;
    case MMDB_DATA_TYPE_INT32:
      pNumber = data.int32;
      return true;
    // Strings and maps end here, and so do 64-bit and 128-bit unsigned integers.
    default:
      return false;
  }
}

// Only a pair in range is a position. A coordinate that is no number of degrees (not finite,
// out of range) drops both; one given alone keeps its value, as a web service's does.
void KeepPosition(TMMDBCityFields& pFields, bool pLatitude, bool pLongitude) {
  // Latitude 95 with longitude 10 ends as 0 and 0, without a position. Latitude 48 given alone
  // stays 48, also without a position, so callers must look at HasPosition before using the pair
  // as a place.
  pFields.HasPosition = pLatitude && pLongitude && IsPosition(pFields.Latitude, pFields.Longitude);
  if (pFields.HasPosition) {
    return;
  }
  const auto outside = [](bool pGiven, long double pValue, long double pRange) {
    // Written as a negated "<=" so that NaN counts as outside; a plain ">" would let it through.
    return pGiven && !(std::fabs(pValue) <= pRange);  // NaN compares false
  };
  if (outside(pLatitude, pFields.Latitude, 90) || outside(pLongitude, pFields.Longitude, 180)) {
    pFields.Latitude = 0;
    pFields.Longitude = 0;
  }
}

// A name from a MaxMind "names" map under pPrefix: the language asked for, its primary
// subtag ("pt" of "pt-BR"), then English.
std::string_view ReadName(MMDB_entry_s& pEntry, const char* pFirst, const char* pSecond,
                          const std::string& pLanguage) {
  // Without a hyphen, find returns npos and the primary subtag equals the whole language. "pt-BR"
  // is tried as "pt-BR", "pt" and then "en".
  const std::string primary = pLanguage.substr(0, pLanguage.find('-'));
  for (const std::string* language : {&pLanguage, &primary}) {
    // English is left to the final read, so "en-US" does not look it up twice. An empty language
    // goes straight there too.
    if (language->empty() || *language == "en") {
      continue;
    }
    const std::string_view name =
        pSecond != nullptr ? ReadText(pEntry, {pFirst, pSecond, "names", language->c_str()})
                           : ReadText(pEntry, {pFirst, "names", language->c_str()});
    if (!name.empty()) {
      return name;
    }
  }
  return pSecond != nullptr ? ReadText(pEntry, {pFirst, pSecond, "names", "en"})
                            : ReadText(pEntry, {pFirst, "names", "en"});
}

}  // namespace

// The result ends in a slash because callers append bare file names to it. With neither variable
// set it becomes "/.local/share/orbisto/".
std::string InstalledDataDirectory() {
  const std::string_view dataHome = EnvironmentValue("XDG_DATA_HOME");
  if (!dataHome.empty()) {
    return std::string(dataHome) + "/orbisto/";
  }
  return std::string(EnvironmentValue("HOME")) + "/.local/share/orbisto/";
}

// Reads the variables without opening a file. One that is set but empty counts as unset.
TMMDBSettings MMDBSettingsFromEnvironment() {
  const std::string_view file = EnvironmentValue(kFileSetting);
  const std::string_view asnFile = EnvironmentValue(kASNSetting);
  const std::string_view zones = EnvironmentValue(kMMDBZonesFileSetting);
  TMMDBSettings settings;
  const std::string directory = InstalledDataDirectory();
  if (file.empty()) {
    settings.IPv4File = directory + kInstalledIPv4File;
    settings.IPv6File = directory + kInstalledIPv6File;
    // The installed ASN file joins the installed city files alone. Someone who names a city file
    // and no ASN file gets no ISP text, not a mix of two data sets.
    if (asnFile.empty()) {
      settings.ASNFile = directory + kInstalledASNFile;
      settings.ASNInstalled = true;
    }
  } else {
    settings.IPv4File = file;
    settings.IPv6File = file;
    settings.Installed = false;
  }
  if (!asnFile.empty()) {
    settings.ASNFile = asnFile;
  }
  // Any city data may name no zones: the installed table serves it as well as its own.
  settings.ZoneTable = zones.empty() ? directory + kInstalledZoneTable : std::string(zones);
  // Records whether the user chose the table, which decides whether the listing names the
  // variable.
  settings.ZoneTableGiven = !zones.empty();
  return settings;
}

// ---- Provider ----

TOrbistoProviderMMDB::TOrbistoProviderMMDB(const TOrbistoService& pService,
                                           const std::shared_ptr<IOrbisto>& pParent,
                                           const std::string& pIP)
    : TOrbistoProviderCustom(pService, pParent, pIP),
      FSettings(HeldMMDBSettings(pParent ? pParent->Settings() : nullptr)),
      FAddress(ParseIPAddress(pIP)) {}

// For a caller that already holds the settings, such as a database object; there is no parent
// whose settings could be consulted.
TOrbistoProviderMMDB::TOrbistoProviderMMDB(std::shared_ptr<const TMMDBSettings> pSettings,
                                           const std::string& pIP)
    : TOrbistoProviderCustom(kServiceMMDB, nullptr, pIP),
      FSettings(std::move(pSettings)),
      FAddress(ParseIPAddress(pIP)) {}

std::shared_ptr<IOrbistoRequest> TOrbistoProviderMMDB::GetRequest() {
  // The request reads the address from this provider, which each run holds, rather than a copy.
  return std::make_shared<TOrbistoRequestMMDB>(shared_from_this(), FSettings, FAddress);
}

// A local database has no address on the network, so the file's path is given instead. Text that
// did not parse as an address yields the IPv4 file.
std::string TOrbistoProviderMMDB::GetURL() const {
  return FAddress && FAddress->IPv6 ? FSettings->IPv6File : FSettings->IPv4File;
}

// A local file needs no key, so the argument is dropped and the provider returned for chaining.
std::shared_ptr<IOrbistoProvider> TOrbistoProviderMMDB::SetAPIKey(const std::string&) {
  return shared_from_this();
}

// ---- Request ----

TOrbistoRequestMMDB::TOrbistoRequestMMDB(const std::shared_ptr<TOrbistoProviderCustom>& pParent,
                                         const std::string& pIP,
                                         std::shared_ptr<const TMMDBSettings> pSettings,
                                         std::optional<TIPAddress> pAddress)
    : TOrbistoLookupCustom(pParent, pIP),
      FIPText(&FIP),
      FSettings(std::move(pSettings)),
      FPath(&FSettings->IPv4File),
      FParsed(pAddress) {}

// FIPText points at the provider's own string instead of a copy, so the provider must outlive the
// use of this request. FPath points into the settings, so FSettings has to be initialised before
// it.
TOrbistoRequestMMDB::TOrbistoRequestMMDB(const std::shared_ptr<TOrbistoProviderCustom>& pParent,
                                         std::shared_ptr<const TMMDBSettings> pSettings,
                                         std::optional<TIPAddress> pAddress)
    : TOrbistoLookupCustom(pParent, std::string()),
      FIPText(&pParent->IP()),
      FSettings(std::move(pSettings)),
      FPath(&FSettings->IPv4File),
      FParsed(pAddress) {}

TOrbistoRunPlace TOrbistoRequestMMDB::Place() const {
  return {*FPath, {}, 0, {}, {}};
}

// Lets go of the files and the answer, so an idle request does not keep a replaced database file
// open. FFields is left alone: its views may point into the file just released, so nothing may
// read it before the next PerformExchange fills it.
void TOrbistoRequestMMDB::EndRun() noexcept {
  FFile.reset();
  FASNFile.reset();
  FAnswer = {};
  FFieldsError = nullptr;
  FAddress.reset();
  FPath = &FSettings->IPv4File;
}

// Words the failure for whoever can mend it. Paths given in code are named plainly, while settings
// from the environment are named by their variable. The hint to install data is added just for the
// installed city files, since the ASN file is optional there.
std::string MMDBFileFailure(const TMMDBSettings& pSettings, bool pASN, const std::string& pPath,
                            const std::string& pReason) {
  if (pSettings.Explicit) {
    return std::string(pASN ? "The ASN database, " : "The city database, ") + pPath +
           ", cannot be used: " + pReason + ".";
  }
  std::string message = "The database of ";
  message += pASN ? kASNSetting : kFileSetting;
  if (!pASN && pSettings.Installed) {
    message += " (unset: the installed default)";
  }
  message += ", " + pPath + ", cannot be used: " + pReason + ".";
  if (!pASN && pSettings.Installed) {
    message += " Run \"orbisto db install\" (scripts/install-data in the source tree), or set " +
               std::string(kFileSetting) + ".";
  }
  return message;
}

std::string TOrbistoRequestMMDB::FileFailure(bool pASN, const std::string& pPath,
                                             const std::string& pReason) const {
  return MMDBFileFailure(*FSettings, pASN, pPath, pReason);
}

std::string MMDBNotFoundMessage(std::string_view pIP, TMMDBSearch::TFound pFound) {
  std::string message(pIP);
  message += pFound == TMMDBSearch::TFound::WrongFamily
                 ? " is an IPv6 address and the database holds IPv4 addresses only"
                 : " is not in the database";
  return message;
}

std::string MMDBCorruptTreeReason() {
  return "the database is corrupt (" + std::string(MMDB_strerror(MMDB_CORRUPT_SEARCH_TREE_ERROR)) +
         ")";
}

std::shared_ptr<const TMMDBFile> AcquireMMDBCityFile(const std::string& pPath,
                                                     std::chrono::steady_clock::time_point pNow) {
  std::shared_ptr<const TMMDBFile> file = AcquireMMDBFile(pPath, pNow);
  // Catches an ASN file configured as the city file. It would open and search without error, then
  // yield records with no place in them.
  if (file->HoldsNetworksOnly()) {
    throw EMMDBFileError("it is an ASN database (type " + QuoteInput(file->DatabaseType()) +
                         "), not a city or country one");
  }
  return file;
}

void TOrbistoRequestMMDB::BuildExchange(const IOrbistoProvider&) {
  // The provider has usually parsed the address already. Parsing again covers the case where it
  // got no result, and gives the failure its text.
  FAddress = FParsed ? FParsed : ParseIPAddress(*FIPText);
  if (!FAddress) {
    throw EOrbistoException(orbEXCEPTION_API, FProvider, NotAnAddressMessage(*FIPText));
  }
  // Set before the range check, so a refusal there already reports the file of the right family.
  FPath = FAddress->IPv6 ? &FSettings->IPv6File : &FSettings->IPv4File;
  // Special ranges are refused before a file is opened, so the answer does not depend on whether
  // the databases are installed.
  if (const TSpecialRange* range = FindSpecialRange(*FAddress)) {
    throw EOrbistoException(orbEXCEPTION_API, FProvider, SpecialRangeMessage(*FIPText, *range));
  }
}

// Opens both files, searches them in one call, then decodes the city record and after it the ASN
// record. An address missing from the city file ends the lookup with "no content", while one
// missing from the ASN file just leaves ISP empty.
void TOrbistoRequestMMDB::PerformExchange() {
  // One reading of the clock for every file this lookup looks at.
  const auto now = std::chrono::steady_clock::now();
  TMMDBSearch searches[2];
  try {
    FFile = AcquireMMDBCityFile(*FPath, now);
    // Raises its own failures as EOrbistoException with FPath on the ASN file. The catch below can
    // therefore put each EMMDBFileError down to the city file.
    FASNFile = AcquireASNFile(now);
    for (TMMDBSearch& search : searches) {
      search.IPv6 = FAddress->IPv6;
      search.Bytes = FAddress->Bytes;
    }
    searches[0].File = FFile.get();
    // Null when no ASN file is configured or the installed one cannot be used.
    searches[1].File = FASNFile.get();
    SearchTogetherAndPrefetch(searches, 2);
    switch (searches[0].Found) {
      case TMMDBSearch::TFound::Entry:
        FAnswer.City = searches[0].Entry;
        break;
      case TMMDBSearch::TFound::WrongFamily:
      case TMMDBSearch::TFound::Absent:
        throw EOrbistoException(orbEXCEPTION_NO_CONTENT, FProvider,
                                MMDBNotFoundMessage(*FIPText, searches[0].Found));
      case TMMDBSearch::TFound::Corrupt:
        // Raised inside the try on purpose: the catch below adds the file and the setting to the
        // bare reason.
        throw EMMDBFileError(MMDBCorruptTreeReason());
    }
  } catch (const EMMDBFileError& e) {
    throw EOrbistoException(orbEXCEPTION_UNKNOWN, FProvider, FileFailure(false, *FPath, e.what()));
  }
  // The city record is decoded before the ASN record is read, so the zone table's memory
  // for it is on its way meanwhile.
  if (!FSettings->ZoneTable.empty()) {
    FAnswer.Zones = AcquireZoneTable(FSettings->ZoneTable, now);
  }
  FAnswer.Language = FResponseLanguage.empty() ? "en" : FResponseLanguage;
  // A decoding failure is put aside, not raised here. ReadAnswer raises it again and words it as
  // the city file's, after the ASN record has had its turn.
  FFieldsError = nullptr;
  try {
    ReadMMDBCity(FAnswer.City, FAnswer.Language, FFields);
    PrefetchMMDBRecordZone(FAnswer.Zones, FFields, false);
  } catch (...) {
    FFieldsError = std::current_exception();
  }
  // Cleared first, so an address without an ASN record does not show the owner found by an earlier
  // run.
  FAnswer.ISP = {};
  if (searches[1].Found == TMMDBSearch::TFound::Entry) {
    FAnswer.ISP = ISPText(searches[1].Entry);
  } else if (searches[1].Found == TMMDBSearch::TFound::Corrupt && !FSettings->ASNInstalled) {
    FPath = &FSettings->ASNFile;
    throw EOrbistoException(orbEXCEPTION_UNKNOWN, FProvider,
                            FileFailure(true, FSettings->ASNFile, MMDBCorruptTreeReason()));
  }
  // The second stage of the prefetch begun after decoding. When decoding failed, FFields may be
  // half filled and must not be used.
  if (!FFieldsError) {
    PrefetchMMDBRecordZone(FAnswer.Zones, FFields, true);
  }
}

std::shared_ptr<IOrbistoResponse> TOrbistoRequestMMDB::ReadAnswer() {
  // Taken once, so the zone offset and the record's date and time describe the same instant.
  FAnswer.Moment = std::chrono::system_clock::now();
  try {
    if (FFieldsError) {
      // Raised inside the try, so damage found while decoding gets the same wording as damage
      // found while building the response.
      std::rethrow_exception(FFieldsError);
    }
    return TOrbistoResponseMMDB::Create(FFields, FAnswer, *FIPText, FProvider);
  } catch (const EMMDBFileError& e) {
    throw EOrbistoException(orbEXCEPTION_UNKNOWN, FProvider, FileFailure(false, *FPath, e.what()));
  }
}

// Returns nullptr when no ASN file is configured, and also when the installed one is missing,
// broken or of the wrong kind. A file the user named raises EMMDBFileError in those cases instead.
std::shared_ptr<const TMMDBFile> AcquireMMDBASNFile(const TMMDBSettings& pSettings,
                                                    std::chrono::steady_clock::time_point pNow) {
  if (pSettings.ASNFile.empty()) {
    return nullptr;
  }
  const std::string& path = pSettings.ASNFile;
  std::shared_ptr<const TMMDBFile> file;
  if (pSettings.ASNInstalled) {
    // A missing installed file is looked for again a second later, not at every lookup:
    // raising and catching the failure would cost more than the lookup.
    thread_local std::chrono::steady_clock::time_point retry;
    thread_local std::string missing;
    // Each thread remembers one failed path. After a failure at second 10.0, calls for that path
    // return at once until 11.0; a call for another path goes to the file as usual.
    if (!missing.empty() && missing == path && std::chrono::steady_clock::now() < retry) {
      return nullptr;
    }
    try {
      file = AcquireMMDBFile(path, pNow);
      // The file opened, so forget the failure; otherwise the next calls would still compare
      // against an old one.
      missing.clear();
    } catch (const EMMDBFileError&) {
      missing = path;
      retry = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      return nullptr;
    }
  } else {
    file = AcquireMMDBFile(path, pNow);
  }
  // The file opened but holds no network data, for instance a city database in the wrong setting.
  if (!file->HoldsNetworks()) {
    if (pSettings.ASNInstalled) {
      return nullptr;
    }
    throw EMMDBFileError("it is not an ASN database (type " + QuoteInput(file->DatabaseType()) +
                         ")");
  }
  return file;
}

std::shared_ptr<const TMMDBFile> TOrbistoRequestMMDB::AcquireASNFile(
    std::chrono::steady_clock::time_point pNow) {
  // Moves FPath to the ASN file before raising, since Place reports whatever FPath points at.
  try {
    return AcquireMMDBASNFile(*FSettings, pNow);
  } catch (const EMMDBFileError& e) {
    FPath = &FSettings->ASNFile;
    throw EOrbistoException(orbEXCEPTION_UNKNOWN, FProvider,
                            FileFailure(true, FSettings->ASNFile, e.what()));
  }
}

// Writes "AS64500 Example Net" for number 64500 with that organisation, "AS64500" when there is no
// name, and the bare name when there is no number. The text is overwritten in place, so a caller
// that keeps passing the same string reuses its memory.
void ReadMMDBNetworkOwner(const MMDB_entry_s& pEntry, std::string& pText) {
  TFlatRecord flat;
  std::uint64_t number = 0;
  std::string_view organisation;
  // The quick reader handles flat records; when it declines, the values are looked up key by key.
  if (ReadFlatRecord(pEntry, flat)) {
    number = flat.ASNumber;
    organisation = flat.ASOrganisation;
  } else {
    MMDB_entry_s entry = pEntry;
    long double value = 0;
    ReadNumber(entry, {"autonomous_system_number"}, value);
    // A missing, zero or negative number becomes 0, which means "no number" below. Converting a
    // negative floating value to an unsigned type would be undefined.
    number = value > 0 ? static_cast<std::uint64_t>(value) : 0;
    organisation = ReadText(entry, {"autonomous_system_organization"});
  }
  pText.clear();
  if (number == 0) {
    pText.append(organisation);
    return;
  }
  // The largest 64-bit number has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char digits[24];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), number);
  // The 3 covers "AS" and the space before the organisation.
  pText.reserve(3 + static_cast<std::size_t>(written.ptr - digits) + organisation.size());
  pText.append("AS").append(digits, written.ptr);
  if (!organisation.empty()) {
    pText.append(1, ' ').append(organisation);
  }
}

// The view returned stays valid until this thread reads another owner, because the string behind
// it is shared by all requests on the thread.
std::string_view TOrbistoRequestMMDB::ISPText(const MMDB_entry_s& pEntry) {
  // The thread's own text, kept from lookup to lookup, so that no lookup allocates one; the
  // record copies it before this thread looks up anything else.
  thread_local std::string isp;
  try {
    ReadMMDBNetworkOwner(pEntry, isp);
  } catch (const EMMDBFileError& e) {
    // A damaged record in the installed file costs just the ISP text. In a file the user named, it
    // fails the lookup.
    if (FSettings->ASNInstalled) {
      return {};
    }
    FPath = &FSettings->ASNFile;
    throw EOrbistoException(orbEXCEPTION_UNKNOWN, FProvider,
                            FileFailure(true, FSettings->ASNFile, e.what()));
  }
  return isp;
}

// ---- Reading a city record ----

void ReadMMDBCity(const MMDB_entry_s& pEntry, const std::string& pLanguage,
                  TMMDBCityFields& pFields) {
  TFlatRecord flat;
  if (ReadFlatRecord(pEntry, flat)) {
    // Filled by position, so this order must match the order of the fields in TMMDBCityFields.
    // HasPosition is settled by the call that follows.
    pFields = {flat.CountryCode, flat.State,    flat.City,     flat.PostCode,
               flat.TimeZone,    flat.Latitude, flat.Longitude};
    KeepPosition(pFields, flat.HasLatitude, flat.HasLongitude);
    return;
  }
  // Clears what an earlier record left, since a key missing from this one must read as empty.
  pFields = {};
  // libmaxminddb takes the entry by non-const pointer, so the lookups work on a copy.
  MMDB_entry_s entry = pEntry;
  MMDB_entry_data_s probe;
  // DB-IP's flat records have top-level text keys; MaxMind's nest everything in maps.
  if (FindValue(entry, {"country_code"}, probe) || FindValue(entry, {"latitude"}, probe)) {
    // The probe that chose the layout is the country code already, when the record has one.
    if (probe.type == MMDB_DATA_TYPE_UTF8_STRING) {
      // The type test tells the two probes apart: when "latitude" chose the layout, the probe
      // holds a number and the country code stays empty.
      pFields.CountryCode = std::string_view(probe.utf8_string, probe.data_size);
    }
    pFields.State = ReadText(entry, {"state1"});
    pFields.City = ReadText(entry, {"city"});
    pFields.ZipCode = ReadText(entry, {"postcode"});
    const bool latitude = ReadNumber(entry, {"latitude"}, pFields.Latitude);
    const bool longitude = ReadNumber(entry, {"longitude"}, pFields.Longitude);
    KeepPosition(pFields, latitude, longitude);
    pFields.TimeZone = ReadText(entry, {"timezone"});
  } else {
    pFields.CountryCode = ReadText(entry, {"country", "iso_code"});
    // "0" picks the first entry of the subdivisions array; further ones are not read.
    pFields.State = ReadName(entry, "subdivisions", "0", pLanguage);
    pFields.City = ReadName(entry, "city", nullptr, pLanguage);
    pFields.ZipCode = ReadText(entry, {"postal", "code"});
    const bool latitude = ReadNumber(entry, {"location", "latitude"}, pFields.Latitude);
    const bool longitude = ReadNumber(entry, {"location", "longitude"}, pFields.Longitude);
    KeepPosition(pFields, latitude, longitude);
    pFields.TimeZone = ReadText(entry, {"location", "time_zone"});
  }
}

// A zone named by the record wins over one guessed from country and position. Without a usable
// position the coordinates are still passed, but HasPosition tells GuessZone not to count on them.
std::string_view MMDBRecordZone(const TZoneTable* pZones, const TMMDBCityFields& pFields) {
  if (!pFields.TimeZone.empty()) {
    return pFields.TimeZone;
  }
  return GuessZone(pZones, pFields.CountryCode, pFields.HasPosition,
                   static_cast<double>(pFields.Latitude), static_cast<double>(pFields.Longitude));
}

// Repeats the tests of MMDBRecordZone, so memory is fetched early just where the table may be
// consulted later. It is a hint: leaving it out changes the speed and not the result.
// PerformExchange calls it twice, first with pPlace false and then with true.
void PrefetchMMDBRecordZone(const TZoneTable* pZones, const TMMDBCityFields& pFields,
                            bool pPlace) noexcept {
  if (pZones != nullptr && pFields.TimeZone.empty() && !pFields.CountryCode.empty() &&
      pFields.HasPosition) {
    pZones->Prefetch(pFields.CountryCode, static_cast<double>(pFields.Latitude),
                     static_cast<double>(pFields.Longitude), pPlace);
  }
}

// ---- Response ----

std::shared_ptr<IOrbistoResponse> TOrbistoResponseMMDB::Create(const TMMDBAnswer& pAnswer,
                                                               std::string_view pIP,
                                                               std::string_view pProvider,
                                                               TMMDBRecordSlabs* pSlabs) {
  // For callers that have not decoded the record yet. The request passes its own fields to the
  // other overload, so the record is not decoded twice.
  TMMDBCityFields fields;
  ReadMMDBCity(pAnswer.City, pAnswer.Language, fields);
  return Create(fields, pAnswer, pIP, pProvider, pSlabs);
}

std::shared_ptr<IOrbistoResponse> TOrbistoResponseMMDB::Create(const TMMDBCityFields& pFields,
                                                               const TMMDBAnswer& pAnswer,
                                                               std::string_view pIP,
                                                               std::string_view pProvider,
                                                               TMMDBRecordSlabs* pSlabs) {
  // Holds views and no copies. What they point at, including the local flag and offset strings
  // below, must live until the response has been constructed.
  TOrbistoRecordTexts texts;
  const auto text = [&texts](TOrbistoField pField) -> std::string_view& {
    return texts[static_cast<std::size_t>(pField)];
  };
  text(TOrbistoField::IP) = pIP;
  text(TOrbistoField::Provider) = pProvider;
  text(TOrbistoField::CountryCode) = pFields.CountryCode;
  text(TOrbistoField::State) = pFields.State;
  text(TOrbistoField::City) = pFields.City;
  text(TOrbistoField::ZipCode) = pFields.ZipCode;
  text(TOrbistoField::ISP) = pAnswer.ISP;
  // A code the table does not know still appears as CountryCode, while the three-letter code and
  // the name stay empty.
  if (const TCountry* country = FindCountry(pFields.CountryCode)) {
    text(TOrbistoField::CountryCode3) = country->Alpha3;
    text(TOrbistoField::CountryName) = country->Name;
  }
  // Kept in a named string because the table of texts stores a view of it; a temporary would be
  // gone before the response copies the text.
  const std::string flag = CountryFlag(pFields.CountryCode);
  text(TOrbistoField::CountryFlag) = flag;
  const std::string_view zone = MMDBRecordZone(pAnswer.Zones, pFields);
  text(TOrbistoField::TimeZoneName) = zone;
  const std::string offset = ZoneOffsetText(zone, pAnswer.Moment);
  text(TOrbistoField::TimeZoneOffset) = offset;
  const TDateTime moment = LocalDateTime(pAnswer.Moment);
  // With slabs the caller supplies the place where the record is made; otherwise the response gets
  // an allocation of its own.
  if (pSlabs != nullptr) {
    return pSlabs->Make(texts, moment, pFields.Latitude, pFields.Longitude, pFields.HasPosition);
  }
  return std::make_shared<TOrbistoResponseMMDB>(texts, moment, pFields.Latitude, pFields.Longitude,
                                                pFields.HasPosition);
}

// Copies the texts end to end into one buffer and notes where each begins and how long it is.
// Sizes 7, 2 and 0 give the places {0, 7}, {7, 2} and {9, 0}. After this the response no longer
// depends on the database files or on the caller's strings.
TOrbistoResponseMMDB::TOrbistoResponseMMDB(const TOrbistoRecordTexts& pTexts, TDateTime pDateTime,
                                           long double pLatitude, long double pLongitude,
                                           bool pHasPosition)
    : FDateTime(pDateTime),
      FLatitude(pLatitude),
      FLongitude(pLongitude),
      FHasPosition(pHasPosition) {
  std::size_t total = 0;
  for (const std::string_view text : pTexts) {
    total += text.size();
  }
  char* buffer = FInline.data();
  // Texts that fit exactly still go inline; a separate allocation is made just for longer ones.
  // The total is measured first, so the buffer does not move while texts are being copied into it.
  if (total > FInline.size()) {
    FLong.resize(total);
    buffer = FLong.data();
  }
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < pTexts.size(); ++i) {
    const auto size = static_cast<std::uint32_t>(pTexts[i].size());
    if (size > 0) {  // an empty view may hold no pointer at all
      std::memcpy(buffer + at, pTexts[i].data(), size);
    }
    FPlaces[i] = {at, size};
    at += size;
  }
}

std::string TOrbistoResponseMMDB::ToJSON() const {
  TOrbistoRecordTexts texts;
  // The field's number doubles as its position in the array, as in Create, so the enum has to
  // count up from 0 without gaps.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    texts[i] = View(static_cast<TOrbistoField>(i));
  }
  return OrbistoRecordJSON(texts, FDateTime, {}, FLatitude, FLongitude);
}

}  // namespace orbisto
