// The zone table: the time zone of each place a city database names, computed once at install
// time from time zone boundary data, so a record whose database names no zone still gets one.
// A small mapped file: places sorted by country and coordinates (1e-4 degree steps), each with
// the index of its zone name, a hash index over them, and a few lines of text about where the
// data came from.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto {

class EZoneTableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One place with its zone, as the table builder takes them.
struct TZonedPlace {
  std::string CountryCode;  // two capital letters; other places are left out
  double Latitude = 0;
  double Longitude = 0;
  std::string Zone;  // empty: none (the sea), left out
};

// What the table says about itself.
struct TZoneTableAbout {
  std::string BuildDate;  // yyyy-mm-dd
  std::string Source;
  std::string Licence;
  std::string Attribution;
};

// The file's bytes.
std::string BuildZoneTableFile(const std::vector<TZonedPlace>& pPlaces,
                               const TZoneTableAbout& pAbout);

class TZoneTable {
 public:
  // Maps the file; raises EZoneTableError when it is missing or not a zone table.
  explicit TZoneTable(const std::string& pPath);
  ~TZoneTable();
  TZoneTable(const TZoneTable&) = delete;
  TZoneTable& operator=(const TZoneTable&) = delete;

  // The zone at a place of the country: the place itself when the table holds it, else the
  // nearest place of the same country within pReachKm; empty when the table has none.
  std::string_view Find(std::string_view pCountryCode, double pLatitude, double pLongitude,
                        double pReachKm = 300) const;

  // Brings what Find reads for a place into the cache, in two calls some time apart: the
  // first fetches its hash slot, the second (pPlace) reads that slot and fetches the place it
  // names. Lookups made in step then wait for memory together rather than one after another.
  void Prefetch(std::string_view pCountryCode, double pLatitude, double pLongitude,
                bool pPlace) const noexcept;

  const TZoneTableAbout& About() const noexcept { return FAbout; }
  std::size_t PlaceCount() const noexcept { return FCount; }
  std::size_t ZoneCount() const noexcept { return FZones.size(); }

 private:
  struct TEntry {
    std::int32_t Latitude;
    std::int32_t Longitude;
    std::uint32_t Zone;
  };
  TEntry Entry(std::size_t pIndex) const;

  const unsigned char* FBase = nullptr;
  std::size_t FSize = 0;
  const unsigned char* FEntries = nullptr;
  std::size_t FCount = 0;
  const unsigned char* FCountryStarts = nullptr;
  const unsigned char* FSlots = nullptr;  // the hash index: place number + 1, 0 for none
  std::size_t FSlotCount = 0;             // a power of two
  std::vector<std::string_view> FZones;
  TZoneTableAbout FAbout;
};

// The table at pPath as this thread last saw it, looked at again about once a second;
// nullptr while there is no usable table there (a missing table is no error). The table
// stays valid on this thread until its next call (no reference is counted per lookup, which
// all threads would contend for). pNow is the moment of the call.
const TZoneTable* AcquireZoneTable(
    const std::string& pPath,
    std::chrono::steady_clock::time_point pNow = std::chrono::steady_clock::now());

}  // namespace orbisto
