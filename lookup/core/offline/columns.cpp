#include <orbisto/offline.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "lookup/core/address/ip_address.h"
#include "lookup/core/offline/countries.h"
#include "lookup/core/offline/mmdb.h"
#include "lookup/core/offline/mmdb_search.h"
#include "lookup/core/offline/zone_table.h"
#include "lookup/core/offline/zones.h"
#include "lookup/platform/clock.h"

namespace orbisto {

namespace {

// Addresses walked down their trees in step: a level of a large tree is a cache miss, and
// the misses of several walks overlap.
constexpr std::size_t kGroup = kMMDBSearchesTogether / 2;

struct TCell {
  std::string_view Text;
  long double Number = 0;
};

struct TTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view pText) const noexcept {
    return std::hash<std::string_view>{}(pText);
  }
};

// A file as this call sees it: acquired at its first use, or why it cannot be.
struct TCallFile {
  bool Tried = false;
  std::shared_ptr<const TMMDBFile> File;
  std::string Failure;  // the whole message; empty when the file (or its absence) is fine
};

}  // namespace

struct TOrbistoOfflineColumns::TState {
  std::vector<TOrbistoField> Fields;
  std::string Language;
  bool WantISP = false;
  bool WantZone = false;
  bool WantDateTime = false;

  std::size_t Rows = 0;
  std::vector<TCell> Cells;              // row by row, a cell per field
  std::vector<std::uint32_t> FailureOf;  // per row: 1 + its index in Failures; 0: found
  std::vector<std::uint8_t> Placed;      // per row: its record has a position
  std::vector<EOrbistoRequestException> Failures;
  // Every file a text may point into, and the texts made here, for as long as this lives.
  std::vector<std::shared_ptr<const TMMDBFile>> Held;
  std::unordered_set<std::string, TTextHash, std::equal_to<>> Made;
  std::string Scratch;

  std::shared_ptr<const TOrbistoDatabase> Database;  // null: the default at each call
  // What the current call reads.
  std::shared_ptr<const TMMDBSettings> Settings;
  TCallFile City[2];  // IPv4, IPv6
  TCallFile ASN;
  const TZoneTable* Zones = nullptr;
  bool ZonesTried = false;
  std::chrono::system_clock::time_point Moment;
  std::string_view DateTime;

  std::string_view Keep(std::string_view pText) {
    if (pText.empty()) {
      return {};
    }
    auto found = Made.find(pText);
    if (found == Made.end()) {
      found = Made.emplace(pText).first;
    }
    return *found;
  }

  void Hold(const std::shared_ptr<const TMMDBFile>& pFile) {
    if (pFile && std::find(Held.begin(), Held.end(), pFile) == Held.end()) {
      Held.push_back(pFile);
    }
  }

  void Fail(std::size_t pRow, TOrbistoExceptionKind pKind, const std::string& pPath,
            const std::string& pMessage) {
    Failures.emplace_back(pKind, std::string(kServiceMMDB.ID), pPath, 0, std::string(),
                          std::string(), pMessage);
    FailureOf[pRow] = static_cast<std::uint32_t>(Failures.size());
    std::fill_n(Cells.begin() + static_cast<std::ptrdiff_t>(pRow * Fields.size()), Fields.size(),
                TCell{});
  }

  const TCallFile& CityFile(bool pIPv6) {
    TCallFile& city = City[pIPv6 ? 1 : 0];
    if (!city.Tried) {
      city.Tried = true;
      const std::string& path = pIPv6 ? Settings->IPv6File : Settings->IPv4File;
      try {
        city.File = AcquireMMDBCityFile(path);
        Hold(city.File);
      } catch (const EMMDBFileError& e) {
        city.Failure = MMDBFileFailure(*Settings, false, path, e.what());
      }
    }
    return city;
  }

  // A set ASN file is read for every row even when "isp" is not asked for, so that its
  // faults fail the rows as they fail a single lookup; the installed one never fails one.
  const TCallFile* ASNFile() {
    if (!WantISP && (Settings->ASNInstalled || Settings->ASNFile.empty())) {
      return nullptr;
    }
    if (!ASN.Tried) {
      ASN.Tried = true;
      try {
        ASN.File = AcquireMMDBASNFile(*Settings);
        Hold(ASN.File);
      } catch (const EMMDBFileError& e) {
        ASN.Failure = MMDBFileFailure(*Settings, true, Settings->ASNFile, e.what());
      }
    }
    return &ASN;
  }

  const TZoneTable* ZoneTable() {
    if (!ZonesTried) {
      ZonesTried = true;
      Zones = Settings->ZoneTable.empty() ? nullptr : AcquireZoneTable(Settings->ZoneTable);
    }
    return Zones;
  }

  // The row's fields from its city record and, when one was read, its ASN record; false when
  // the row failed instead.
  bool Finish(std::size_t pRow, std::string_view pIP, const std::string& pPath,
              const TMMDBSearch& pCity, const TMMDBSearch& pASN) {
    switch (pCity.Found) {
      case TMMDBSearch::TFound::Entry:
        break;
      case TMMDBSearch::TFound::WrongFamily:
      case TMMDBSearch::TFound::Absent:
        Fail(pRow, orbEXCEPTION_NO_CONTENT, pPath, MMDBNotFoundMessage(pIP, pCity.Found));
        return false;
      case TMMDBSearch::TFound::Corrupt:
        Fail(pRow, orbEXCEPTION_UNKNOWN, pPath,
             MMDBFileFailure(*Settings, false, pPath, MMDBCorruptTreeReason()));
        return false;
    }
    std::string_view isp;
    if (pASN.File != nullptr) {
      if (pASN.Found == TMMDBSearch::TFound::Entry) {
        try {
          ReadMMDBNetworkOwner(pASN.Entry, Scratch);
          isp = Scratch;
        } catch (const EMMDBFileError& e) {
          if (!Settings->ASNInstalled) {
            Fail(pRow, orbEXCEPTION_UNKNOWN, Settings->ASNFile,
                 MMDBFileFailure(*Settings, true, Settings->ASNFile, e.what()));
            return false;
          }
        }
      } else if (pASN.Found == TMMDBSearch::TFound::Corrupt && !Settings->ASNInstalled) {
        Fail(pRow, orbEXCEPTION_UNKNOWN, Settings->ASNFile,
             MMDBFileFailure(*Settings, true, Settings->ASNFile, MMDBCorruptTreeReason()));
        return false;
      }
    }
    TMMDBCityFields city;
    try {
      ReadMMDBCity(pCity.Entry, Language, city);
    } catch (const EMMDBFileError& e) {
      Fail(pRow, orbEXCEPTION_UNKNOWN, pPath, MMDBFileFailure(*Settings, false, pPath, e.what()));
      return false;
    }
    Placed[pRow] = city.HasPosition ? 1 : 0;
    const TCountry* country = FindCountry(city.CountryCode);
    std::string_view zone;
    if (WantZone) {
      zone = city.TimeZone.empty() ? Keep(MMDBRecordZone(ZoneTable(), city)) : city.TimeZone;
    }
    TCell* cell = &Cells[pRow * Fields.size()];
    for (const TOrbistoField field : Fields) {
      switch (field) {
        case TOrbistoField::IP:
          cell->Text = pIP;
          break;
        case TOrbistoField::Provider:
          cell->Text = kServiceMMDB.ID;
          break;
        case TOrbistoField::DateTime:
          cell->Text = DateTime;
          break;
        case TOrbistoField::HostName:
          break;
        case TOrbistoField::CountryCode:
          cell->Text = city.CountryCode;
          break;
        case TOrbistoField::CountryCode3:
          cell->Text = country != nullptr ? country->Alpha3 : std::string_view();
          break;
        case TOrbistoField::CountryName:
          cell->Text = country != nullptr ? country->Name : std::string_view();
          break;
        case TOrbistoField::CountryFlag:
          cell->Text = Keep(CountryFlag(city.CountryCode));
          break;
        case TOrbistoField::State:
          cell->Text = city.State;
          break;
        case TOrbistoField::City:
          cell->Text = city.City;
          break;
        case TOrbistoField::ZipCode:
          cell->Text = city.ZipCode;
          break;
        case TOrbistoField::Latitude:
          cell->Number = city.Latitude;
          break;
        case TOrbistoField::Longitude:
          cell->Number = city.Longitude;
          break;
        case TOrbistoField::TimeZoneName:
          cell->Text = zone;
          break;
        case TOrbistoField::TimeZoneOffset:
          cell->Text = Keep(ZoneOffsetText(zone, Moment));
          break;
        case TOrbistoField::ISP:
          cell->Text = Keep(isp);
          break;
      }
      ++cell;
    }
    return true;
  }

  // A group of rows between its search and the reading of its records.
  struct TGroup {
    const std::string_view* Addresses = nullptr;
    std::size_t First = 0;
    std::size_t Count = 0;
    // City searches first, then the ASN searches of the same rows.
    std::array<TMMDBSearch, 2 * kGroup> Searches{};
    std::array<const std::string*, kGroup> Paths{};  // null: the row failed already
  };

  // Parses the group's addresses, walks their trees, and asks the memory for the records
  // found, which the next group's walk then waits on alongside its own.
  void Search(TGroup& pGroup, const std::string_view* pAddresses, std::size_t pFirst,
              std::size_t pCount) {
    pGroup.Addresses = pAddresses;
    pGroup.First = pFirst;
    pGroup.Count = pCount;
    pGroup.Searches = {};
    pGroup.Paths = {};
    for (std::size_t i = 0; i < pCount; ++i) {
      const std::size_t row = pFirst + i;
      const std::string_view text = pAddresses[i];
      const std::optional<TIPAddress> address = ParseIPAddress(text);
      if (!address) {
        Fail(row, orbEXCEPTION_API, Settings->IPv4File, NotAnAddressMessage(text));
        continue;
      }
      const std::string& path = address->IPv6 ? Settings->IPv6File : Settings->IPv4File;
      if (const TSpecialRange* range = FindSpecialRange(*address)) {
        Fail(row, orbEXCEPTION_API, path, SpecialRangeMessage(text, *range));
        continue;
      }
      const TCallFile& city = CityFile(address->IPv6);
      if (!city.Failure.empty()) {
        Fail(row, orbEXCEPTION_UNKNOWN, path, city.Failure);
        continue;
      }
      const TCallFile* asn = ASNFile();
      if (asn != nullptr && !asn->Failure.empty()) {
        Fail(row, orbEXCEPTION_UNKNOWN, Settings->ASNFile, asn->Failure);
        continue;
      }
      pGroup.Paths[i] = &path;
      for (TMMDBSearch* search : {&pGroup.Searches[i], &pGroup.Searches[kGroup + i]}) {
        search->IPv6 = address->IPv6;
        search->Bytes = address->Bytes;
      }
      pGroup.Searches[i].File = city.File.get();
      pGroup.Searches[kGroup + i].File = asn != nullptr ? asn->File.get() : nullptr;
    }
    SearchTogetherAndPrefetch(pGroup.Searches.data(), pGroup.Searches.size());
  }

  void Read(const TGroup& pGroup) {
    for (std::size_t i = 0; i < pGroup.Count; ++i) {
      if (pGroup.Paths[i] == nullptr) {
        continue;
      }
      const std::size_t row = pGroup.First + i;
      try {
        Finish(row, pGroup.Addresses[i], *pGroup.Paths[i], pGroup.Searches[i],
               pGroup.Searches[kGroup + i]);
      } catch (const std::exception& e) {
        // What a single lookup turns into its failure too.
        Fail(row, orbEXCEPTION_UNKNOWN, *pGroup.Paths[i], e.what());
      }
    }
  }
};

TOrbistoOfflineColumns::TOrbistoOfflineColumns(std::vector<TOrbistoField> pFields,
                                               std::string pLanguage,
                                               std::shared_ptr<const TOrbistoDatabase> pDatabase)
    : F(std::make_unique<TState>()) {
  F->Fields = std::move(pFields);
  F->Database = std::move(pDatabase);
  F->Language =
      pLanguage.empty() ? std::string(kServiceMMDB.DefaultLanguage) : std::move(pLanguage);
  for (const TOrbistoField field : F->Fields) {
    switch (field) {
      case TOrbistoField::IP:
      case TOrbistoField::Provider:
      case TOrbistoField::HostName:
        break;
      case TOrbistoField::DateTime:
        F->WantDateTime = true;
        break;
      case TOrbistoField::ISP:
        F->WantISP = true;
        break;
      case TOrbistoField::TimeZoneName:
      case TOrbistoField::TimeZoneOffset:
        F->WantZone = true;
        break;
      default:
        break;
    }
  }
}

TOrbistoOfflineColumns::~TOrbistoOfflineColumns() = default;

void TOrbistoOfflineColumns::LookUp(std::span<const std::string_view> pAddresses) {
  TState& state = *F;
  state.Settings = state.Database ? HeldMMDBSettings(state.Database)
                                  : HeldMMDBSettings(static_cast<const TOrbistoSettings*>(nullptr));
  state.City[0] = {};
  state.City[1] = {};
  state.ASN = {};
  state.Zones = nullptr;
  state.ZonesTried = false;
  state.Moment = std::chrono::system_clock::now();
  if (state.WantDateTime) {
    state.DateTime = state.Keep(DateToISO8601(Now()));
  }
  state.Rows = pAddresses.size();
  state.Cells.assign(state.Rows * state.Fields.size(), TCell{});
  state.FailureOf.assign(state.Rows, 0);
  state.Placed.assign(state.Rows, 0);
  state.Failures.clear();
  // Each group's records are read after the next group's walk, by which time they are in.
  std::array<TState::TGroup, 2> groups;
  std::size_t searched = 0;
  for (std::size_t first = 0; first < state.Rows; first += kGroup, ++searched) {
    const std::size_t count = std::min(kGroup, state.Rows - first);
    state.Search(groups[searched % 2], pAddresses.data() + first, first, count);
    if (searched > 0) {
      state.Read(groups[(searched - 1) % 2]);
    }
  }
  if (searched > 0) {
    state.Read(groups[(searched - 1) % 2]);
  }
  // Only the held files stay mapped for the texts; the zone table is this thread's until its
  // next call.
  state.City[0].File.reset();
  state.City[1].File.reset();
  state.ASN.File.reset();
  state.Zones = nullptr;
}

std::size_t TOrbistoOfflineColumns::Rows() const noexcept {
  return F->Rows;
}

const std::vector<TOrbistoField>& TOrbistoOfflineColumns::Fields() const noexcept {
  return F->Fields;
}

bool TOrbistoOfflineColumns::Found(std::size_t pRow) const noexcept {
  return pRow < F->Rows && F->FailureOf[pRow] == 0;
}

bool TOrbistoOfflineColumns::HasPosition(std::size_t pRow) const noexcept {
  return Found(pRow) && F->Placed[pRow] != 0;
}

std::string_view TOrbistoOfflineColumns::Text(std::size_t pRow,
                                              std::size_t pColumn) const noexcept {
  if (pRow >= F->Rows || pColumn >= F->Fields.size()) {
    return {};
  }
  return F->Cells[pRow * F->Fields.size() + pColumn].Text;
}

long double TOrbistoOfflineColumns::Number(std::size_t pRow, std::size_t pColumn) const noexcept {
  if (pRow >= F->Rows || pColumn >= F->Fields.size()) {
    return 0;
  }
  return F->Cells[pRow * F->Fields.size() + pColumn].Number;
}

const EOrbistoRequestException& TOrbistoOfflineColumns::Failure(std::size_t pRow) const {
  if (pRow >= F->Rows || F->FailureOf[pRow] == 0) {
    throw std::out_of_range("the row did not fail");
  }
  return F->Failures[F->FailureOf[pRow] - 1];
}

}  // namespace orbisto
