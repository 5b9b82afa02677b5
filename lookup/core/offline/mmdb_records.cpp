#include "lookup/core/offline/mmdb_records.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "lookup/core/address/ip_address.h"
#include "lookup/core/offline/mmdb_search.h"
#include "lookup/core/offline/zone_table.h"

namespace orbisto {

struct TMMDBRecordSlabs::TSlab {
  static constexpr std::size_t kBytes = (16u << 10) - 64;
  std::atomic<std::size_t> Holds{1};  // the maker's, and one per record in it
  std::size_t Used = 0;
  alignas(std::max_align_t) unsigned char Bytes[kBytes];

  void Release() noexcept {
    if (Holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }
};

namespace {

// Hands out a slab's room; the room is checked before (an allocator cannot change its slab
// once a record's count holds a copy of it).
template <class T>
struct TSlabAllocator {
  using value_type = T;
  TMMDBRecordSlabs::TSlab* Slab;

  explicit TSlabAllocator(TMMDBRecordSlabs::TSlab* pSlab) noexcept : Slab(pSlab) {}
  template <class U>
  TSlabAllocator(const TSlabAllocator<U>& pOther) noexcept : Slab(pOther.Slab) {}

  T* allocate(std::size_t pCount) {
    const std::size_t at = (Slab->Used + alignof(T) - 1) / alignof(T) * alignof(T);
    if (at + pCount * sizeof(T) > TMMDBRecordSlabs::TSlab::kBytes) {
      throw std::bad_alloc();
    }
    Slab->Used = at + pCount * sizeof(T);
    Slab->Holds.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<T*>(Slab->Bytes + at);
  }
  void deallocate(T*, std::size_t) noexcept { Slab->Release(); }

  template <class U>
  bool operator==(const TSlabAllocator<U>& pOther) const noexcept {
    return Slab == pOther.Slab;
  }
};

// What one record takes of a slab at most: itself and its count.
constexpr std::size_t kRecordRoom = sizeof(TOrbistoResponseMMDB) + 128;

// Addresses walked down their trees in step; each also walks the ASN tree beside its city one.
constexpr std::size_t kGroup = kMMDBSearchesTogether / 2;

// A file as this block sees it: acquired at its first use, or why it cannot be.
struct TBlockFile {
  bool Tried = false;
  std::shared_ptr<const TMMDBFile> File;
  std::string Failure;  // the whole message; empty when the file (or its absence) is fine
};

// One block's lookups. Each failure is the one the service's request gives, in its order:
// the text, its range, the city file, the ASN file, the search, the ASN record, the record.
class TBlock {
 public:
  TBlock(const TMMDBSettings& pSettings, const std::string& pLanguage, TMMDBRecordSlabs& pSlabs)
      : FSettings(pSettings), FSlabs(pSlabs), FNow(std::chrono::steady_clock::now()) {
    FAnswer.Language = pLanguage.empty() ? "en" : pLanguage;
  }

  void Run(std::span<TMMDBRecordJob> pJobs) {
    // A group goes through its steps one group's walk apart, so that what a step fetches is
    // in by the next: the walk fetches the records, their decoding fetches the zone table's
    // slots, the slots' reading fetches their places, and then the records are made.
    constexpr std::size_t kSteps = 4;
    std::array<TGroup, kSteps> groups;
    const std::size_t count = (pJobs.size() + kGroup - 1) / kGroup;
    for (std::size_t step = 0; step < count + kSteps - 1; ++step) {
      if (step < count) {
        const std::size_t first = step * kGroup;
        Search(groups[step % kSteps], pJobs.subspan(first, std::min(kGroup, pJobs.size() - first)));
      }
      if (step >= 1 && step - 1 < count) {
        Decode(groups[(step - 1) % kSteps]);
      }
      if (step >= 2 && step - 2 < count) {
        PrefetchPlaces(groups[(step - 2) % kSteps]);
      }
      if (step >= 3 && step - 3 < count) {
        Read(groups[(step - 3) % kSteps]);
      }
    }
  }

 private:
  struct TGroup {
    std::span<TMMDBRecordJob> Jobs;
    // City searches first, then the ASN searches of the same jobs.
    std::array<TMMDBSearch, 2 * kGroup> Searches{};
    std::array<const std::string*, kGroup> Paths{};  // null: the job failed already
    // The city records decoded, for the jobs whose city search found one; what decoding
    // raised is raised again where the record is made, so failures keep their order.
    std::array<TMMDBCityFields, kGroup> Fields{};
    std::array<std::exception_ptr, kGroup> FieldsError{};
  };

  bool Found(const TGroup& pGroup, std::size_t pJob) const {
    return pGroup.Paths[pJob] != nullptr &&
           pGroup.Searches[pJob].Found == TMMDBSearch::TFound::Entry;
  }

  void Decode(TGroup& pGroup) {
    const TZoneTable* zones = nullptr;
    for (std::size_t i = 0; i < pGroup.Jobs.size(); ++i) {
      pGroup.FieldsError[i] = nullptr;
      if (!Found(pGroup, i)) {
        continue;
      }
      try {
        ReadMMDBCity(pGroup.Searches[i].Entry, FAnswer.Language, pGroup.Fields[i]);
      } catch (...) {
        pGroup.FieldsError[i] = std::current_exception();
        continue;
      }
      zones = zones != nullptr ? zones : Zones();
      PrefetchMMDBRecordZone(zones, pGroup.Fields[i], false);
    }
  }

  void PrefetchPlaces(const TGroup& pGroup) {
    for (std::size_t i = 0; i < pGroup.Jobs.size(); ++i) {
      if (Found(pGroup, i) && !pGroup.FieldsError[i]) {
        PrefetchMMDBRecordZone(Zones(), pGroup.Fields[i], true);
      }
    }
  }

  static void Fail(TMMDBRecordJob& pJob, TOrbistoExceptionKind pKind, const std::string& pPath,
                   const std::string& pMessage) {
    pJob.Record.reset();
    pJob.Error = std::make_shared<const EOrbistoRequestException>(
        pKind, std::string(kServiceMMDB.ID), pPath, 0, std::string(), std::string(), pMessage);
  }

  const TBlockFile& CityFile(bool pIPv6) {
    TBlockFile& city = FCity[pIPv6 ? 1 : 0];
    if (!city.Tried) {
      city.Tried = true;
      const std::string& path = pIPv6 ? FSettings.IPv6File : FSettings.IPv4File;
      try {
        city.File = AcquireMMDBCityFile(path, FNow);
      } catch (const EMMDBFileError& e) {
        city.Failure = MMDBFileFailure(FSettings, false, path, e.what());
      }
    }
    return city;
  }

  const TBlockFile& ASNFile() {
    if (!FASN.Tried) {
      FASN.Tried = true;
      try {
        FASN.File = AcquireMMDBASNFile(FSettings, FNow);
      } catch (const EMMDBFileError& e) {
        FASN.Failure = MMDBFileFailure(FSettings, true, FSettings.ASNFile, e.what());
      }
    }
    return FASN;
  }

  const TZoneTable* Zones() {
    if (!FZonesTried) {
      FZonesTried = true;
      FZones = FSettings.ZoneTable.empty() ? nullptr : AcquireZoneTable(FSettings.ZoneTable, FNow);
    }
    return FZones;
  }

  void Search(TGroup& pGroup, std::span<TMMDBRecordJob> pJobs) {
    pGroup.Jobs = pJobs;
    pGroup.Searches = {};
    pGroup.Paths = {};
    for (std::size_t i = 0; i < pJobs.size(); ++i) {
      TMMDBRecordJob& job = pJobs[i];
      job.Record.reset();
      job.Error.reset();
      const std::optional<TIPAddress> address = job.Address != nullptr
                                                    ? std::optional<TIPAddress>(*job.Address)
                                                    : ParseIPAddress(job.Text);
      if (!address) {
        Fail(job, orbEXCEPTION_API, FSettings.IPv4File, NotAnAddressMessage(job.Text));
        continue;
      }
      const std::string& path = address->IPv6 ? FSettings.IPv6File : FSettings.IPv4File;
      if (const TSpecialRange* range = FindSpecialRange(*address)) {
        Fail(job, orbEXCEPTION_API, path, SpecialRangeMessage(job.Text, *range));
        continue;
      }
      const TBlockFile& city = CityFile(address->IPv6);
      if (!city.Failure.empty()) {
        Fail(job, orbEXCEPTION_UNKNOWN, path, city.Failure);
        continue;
      }
      const TBlockFile& asn = ASNFile();
      if (!asn.Failure.empty()) {
        Fail(job, orbEXCEPTION_UNKNOWN, FSettings.ASNFile, asn.Failure);
        continue;
      }
      pGroup.Paths[i] = &path;
      for (TMMDBSearch* search : {&pGroup.Searches[i], &pGroup.Searches[kGroup + i]}) {
        search->IPv6 = address->IPv6;
        search->Bytes = address->Bytes;
      }
      pGroup.Searches[i].File = city.File.get();
      pGroup.Searches[kGroup + i].File = asn.File.get();
    }
    SearchTogetherAndPrefetch(pGroup.Searches.data(), pGroup.Searches.size());
  }

  void Read(const TGroup& pGroup) {
    for (std::size_t i = 0; i < pGroup.Jobs.size(); ++i) {
      if (pGroup.Paths[i] == nullptr) {
        continue;
      }
      TMMDBRecordJob& job = pGroup.Jobs[i];
      const std::string* path = pGroup.Paths[i];
      try {
        Finish(job, path, pGroup, i);
      } catch (const std::exception& e) {
        // What the request turns any other failure into.
        Fail(job, orbEXCEPTION_UNKNOWN, *path, e.what());
      }
    }
  }

  // pPath moves to the ASN file when that file is at fault, as the request's place does.
  void Finish(TMMDBRecordJob& pJob, const std::string*& pPath, const TGroup& pGroup,
              std::size_t pIndex) {
    const TMMDBSearch& city = pGroup.Searches[pIndex];
    const TMMDBSearch& asn = pGroup.Searches[kGroup + pIndex];
    switch (city.Found) {
      case TMMDBSearch::TFound::Entry:
        break;
      case TMMDBSearch::TFound::WrongFamily:
      case TMMDBSearch::TFound::Absent:
        Fail(pJob, orbEXCEPTION_NO_CONTENT, *pPath, MMDBNotFoundMessage(pJob.Text, city.Found));
        return;
      case TMMDBSearch::TFound::Corrupt:
        Fail(pJob, orbEXCEPTION_UNKNOWN, *pPath,
             MMDBFileFailure(FSettings, false, *pPath, MMDBCorruptTreeReason()));
        return;
    }
    FAnswer.ISP = {};
    if (asn.File != nullptr && asn.Found == TMMDBSearch::TFound::Entry) {
      try {
        ReadMMDBNetworkOwner(asn.Entry, FISP);
        FAnswer.ISP = FISP;
      } catch (const EMMDBFileError& e) {
        if (!FSettings.ASNInstalled) {
          pPath = &FSettings.ASNFile;
          Fail(pJob, orbEXCEPTION_UNKNOWN, FSettings.ASNFile,
               MMDBFileFailure(FSettings, true, FSettings.ASNFile, e.what()));
          return;
        }
      }
    } else if (asn.File != nullptr && asn.Found == TMMDBSearch::TFound::Corrupt &&
               !FSettings.ASNInstalled) {
      pPath = &FSettings.ASNFile;
      Fail(pJob, orbEXCEPTION_UNKNOWN, FSettings.ASNFile,
           MMDBFileFailure(FSettings, true, FSettings.ASNFile, MMDBCorruptTreeReason()));
      return;
    }
    FAnswer.Zones = Zones();
    FAnswer.Moment = std::chrono::system_clock::now();
    try {
      if (pGroup.FieldsError[pIndex]) {
        std::rethrow_exception(pGroup.FieldsError[pIndex]);
      }
      pJob.Record = TOrbistoResponseMMDB::Create(pGroup.Fields[pIndex], FAnswer, pJob.Text,
                                                 kServiceMMDB.ID, &FSlabs);
    } catch (const EMMDBFileError& e) {
      Fail(pJob, orbEXCEPTION_UNKNOWN, *pPath, MMDBFileFailure(FSettings, false, *pPath, e.what()));
    }
  }

  const TMMDBSettings& FSettings;
  TMMDBRecordSlabs& FSlabs;
  const std::chrono::steady_clock::time_point FNow;
  TBlockFile FCity[2];  // IPv4, IPv6
  TBlockFile FASN;
  const TZoneTable* FZones = nullptr;
  bool FZonesTried = false;
  TMMDBAnswer FAnswer;
  std::string FISP;
};

}  // namespace

TMMDBRecordSlabs::~TMMDBRecordSlabs() {
  if (FCurrent != nullptr) {
    FCurrent->Release();
  }
}

std::shared_ptr<IOrbistoResponse> TMMDBRecordSlabs::Make(const TOrbistoRecordTexts& pTexts,
                                                         TDateTime pDateTime, long double pLatitude,
                                                         long double pLongitude,
                                                         bool pHasPosition) {
  if (FCurrent == nullptr || FCurrent->Used + kRecordRoom > TSlab::kBytes) {
    TSlab* const slab = new TSlab;
    if (FCurrent != nullptr) {
      FCurrent->Release();
    }
    FCurrent = slab;
  }
  return std::allocate_shared<TOrbistoResponseMMDB>(TSlabAllocator<TOrbistoResponseMMDB>(FCurrent),
                                                    pTexts, pDateTime, pLatitude, pLongitude,
                                                    pHasPosition);
}

void LookUpMMDBRecords(const TMMDBSettings& pSettings, const std::string& pLanguage,
                       std::span<TMMDBRecordJob> pJobs) {
  thread_local TMMDBRecordSlabs slabs;
  TBlock block(pSettings, pLanguage, slabs);
  block.Run(pJobs);
}

}  // namespace orbisto
