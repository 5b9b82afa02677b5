#include "lookup/core/offline/zone_table.h"
#include "lookup/platform/fork_safe.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace orbisto {

namespace {

// "ORBZONE2", then the zone count, place count, text size and hash slot count, the first
// place of each of the 676 two-letter codes (and the end), the text, padding to four bytes,
// the places, and the hash slots (each a place's number + 1, or 0).
// Numbers are in the byte order of the machine that built the table, which is the one that
// reads it: the table is made at install time and never shipped.
constexpr char kMagic[8] = {'O', 'R', 'B', 'Z', 'O', 'N', 'E', '2'};
constexpr std::size_t kSlots = 26 * 26;
constexpr std::size_t kHeader = sizeof kMagic + 4 * 4 + (kSlots + 1) * 4;
constexpr std::size_t kEntrySize = 12;
constexpr double kStep = 1e4;  // key units per degree

int Slot(std::string_view pCode) {
  if (pCode.size() != 2 || pCode[0] < 'A' || pCode[0] > 'Z' || pCode[1] < 'A' || pCode[1] > 'Z') {
    return -1;
  }
  return (pCode[0] - 'A') * 26 + (pCode[1] - 'A');
}

// Through float first: the databases store floats, and a place's shortest decimal (37.422)
// and its float (37.42200088...) must land on the same key even halfway between two steps.
std::int32_t Key(double pDegrees) {
  return static_cast<std::int32_t>(
      std::lround(static_cast<double>(static_cast<float>(pDegrees)) * kStep));
}

void PutUInt32(std::string& pOut, std::uint32_t pValue) {
  char bytes[4];
  std::memcpy(bytes, &pValue, 4);
  pOut.append(bytes, 4);
}

std::uint32_t GetUInt32(const unsigned char* pAt) {
  std::uint32_t value;
  std::memcpy(&value, pAt, 4);
  return value;
}

// Where a place starts probing in the hash index (pMask: slot count - 1).
std::size_t HashSlot(int pSlot, std::int32_t pLatitude, std::int32_t pLongitude,
                     std::size_t pMask) {
  std::uint64_t h = static_cast<std::uint64_t>(static_cast<std::uint32_t>(pLatitude)) << 32 |
                    static_cast<std::uint32_t>(pLongitude);
  h ^= static_cast<std::uint64_t>(pSlot) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return static_cast<std::size_t>(h) & pMask;
}

constexpr const char* kAboutKeys[] = {"built=", "source=", "licence=", "attribution="};

constexpr double kRadians = 3.14159265358979323846 / 180.0;

// Kilometres between two places, close enough for telling the nearest of a country's places
// (pScale: the cosine of the first one's latitude).
double DistanceKm(double pLat1, double pLon1, double pScale, double pLat2, double pLon2) {
  double east = std::fabs(pLon2 - pLon1);
  east = east > 180 ? 360 - east : east;
  const double x = east * kRadians * pScale;
  const double y = (pLat2 - pLat1) * kRadians;
  return 6371.0 * std::sqrt(x * x + y * y);
}

}  // namespace

std::string BuildZoneTableFile(const std::vector<TZonedPlace>& pPlaces,
                               const TZoneTableAbout& pAbout) {
  std::map<std::string, std::uint32_t> zones;
  std::vector<std::tuple<int, std::int32_t, std::int32_t, std::string>> places;
  for (const TZonedPlace& place : pPlaces) {
    const int slot = Slot(place.CountryCode);
    if (slot < 0 || place.Zone.empty() || place.Zone.find('\n') != std::string::npos) {
      continue;
    }
    zones.emplace(place.Zone, 0);
    places.emplace_back(slot, Key(place.Latitude), Key(place.Longitude), place.Zone);
  }
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end(),
                           [](const auto& a, const auto& b) {
                             return std::get<0>(a) == std::get<0>(b) &&
                                    std::get<1>(a) == std::get<1>(b) &&
                                    std::get<2>(a) == std::get<2>(b);
                           }),
               places.end());
  std::string text;
  const std::string* about[] = {&pAbout.BuildDate, &pAbout.Source, &pAbout.Licence,
                                &pAbout.Attribution};
  for (std::size_t i = 0; i < std::size(about); ++i) {
    std::string line = *about[i];
    std::replace(line.begin(), line.end(), '\n', ' ');
    text += kAboutKeys[i] + line + '\n';
  }
  std::uint32_t index = 0;
  for (auto& [name, number] : zones) {
    number = index++;
    text += name + '\n';
  }
  // At most half full, so a probe seldom goes past its first slot.
  std::size_t slotCount = 1;
  while (slotCount < 2 * places.size()) {
    slotCount *= 2;
  }
  std::vector<std::uint32_t> slots(slotCount, 0);
  for (std::size_t i = 0; i < places.size(); ++i) {
    const auto& [slot, latitude, longitude, zone] = places[i];
    std::size_t at = HashSlot(slot, latitude, longitude, slotCount - 1);
    while (slots[at] != 0) {
      at = (at + 1) & (slotCount - 1);
    }
    slots[at] = static_cast<std::uint32_t>(i + 1);
  }
  std::string out(kMagic, sizeof kMagic);
  PutUInt32(out, static_cast<std::uint32_t>(zones.size()));
  PutUInt32(out, static_cast<std::uint32_t>(places.size()));
  PutUInt32(out, static_cast<std::uint32_t>(text.size()));
  PutUInt32(out, static_cast<std::uint32_t>(slotCount));
  std::size_t next = 0;
  for (std::size_t slot = 0; slot <= kSlots; ++slot) {
    while (next < places.size() && static_cast<std::size_t>(std::get<0>(places[next])) < slot) {
      ++next;
    }
    PutUInt32(out, static_cast<std::uint32_t>(next));
  }
  out += text;
  out.append((4 - out.size() % 4) % 4, '\0');
  for (const auto& [slot, latitude, longitude, zone] : places) {
    PutUInt32(out, static_cast<std::uint32_t>(latitude));
    PutUInt32(out, static_cast<std::uint32_t>(longitude));
    PutUInt32(out, zones.at(zone));
  }
  for (const std::uint32_t slot : slots) {
    PutUInt32(out, slot);
  }
  return out;
}

TZoneTable::TZoneTable(const std::string& pPath) {
  const int fd = ::open(pPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw EZoneTableError(std::string("the file cannot be read (") + std::strerror(errno) + ")");
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw EZoneTableError("it is not a regular file");
  }
  FSize = static_cast<std::size_t>(info.st_size);
  if (FSize < kHeader) {
    ::close(fd);
    throw EZoneTableError("it is not a zone table");
  }
  void* map = ::mmap(nullptr, FSize, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    throw EZoneTableError(std::string("the file cannot be mapped (") + std::strerror(errno) + ")");
  }
  FBase = static_cast<const unsigned char*>(map);
  try {
    if (std::memcmp(FBase, kMagic, sizeof kMagic) != 0) {
      throw EZoneTableError("it is not a zone table");
    }
    const std::uint32_t zoneCount = GetUInt32(FBase + 8);
    FCount = GetUInt32(FBase + 12);
    const std::size_t textSize = GetUInt32(FBase + 16);
    FSlotCount = GetUInt32(FBase + 20);
    FCountryStarts = FBase + 24;
    const std::size_t textStart = kHeader;
    const std::size_t entriesStart = (textStart + textSize + 3) / 4 * 4;
    if (textSize > FSize - textStart || entriesStart > FSize ||
        FCount > (FSize - entriesStart) / kEntrySize ||
        FSlotCount > (FSize - entriesStart - FCount * kEntrySize) / 4) {
      throw EZoneTableError("the zone table is truncated");
    }
    if (FSlotCount <= FCount || (FSlotCount & (FSlotCount - 1)) != 0) {
      throw EZoneTableError("the zone table is corrupt");
    }
    FEntries = FBase + entriesStart;
    FSlots = FEntries + FCount * kEntrySize;
    std::uint32_t previous = 0;
    for (std::size_t slot = 0; slot <= kSlots; ++slot) {
      const std::uint32_t start = GetUInt32(FCountryStarts + 4 * slot);
      if (start < previous || start > FCount) {
        throw EZoneTableError("the zone table is corrupt");
      }
      previous = start;
    }
    std::string_view text(reinterpret_cast<const char*>(FBase + textStart), textSize);
    std::string* about[] = {&FAbout.BuildDate, &FAbout.Source, &FAbout.Licence,
                            &FAbout.Attribution};
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) {
        throw EZoneTableError("the zone table is corrupt");
      }
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    if (lines.size() != std::size(about) + zoneCount) {
      throw EZoneTableError("the zone table is corrupt");
    }
    for (std::size_t i = 0; i < std::size(about); ++i) {
      const std::string_view key = kAboutKeys[i];
      if (!lines[i].starts_with(key)) {
        throw EZoneTableError("the zone table is corrupt");
      }
      *about[i] = std::string(lines[i].substr(key.size()));
    }
    FZones.assign(lines.begin() + static_cast<std::ptrdiff_t>(std::size(about)), lines.end());
    // Entries and slots are checked as Find reads them, not here: a pass over them all would
    // read the whole file at every start, which a one-address run cannot afford.
  } catch (...) {
    ::munmap(const_cast<unsigned char*>(FBase), FSize);
    throw;
  }
}

TZoneTable::~TZoneTable() {
  ::munmap(const_cast<unsigned char*>(FBase), FSize);
}

TZoneTable::TEntry TZoneTable::Entry(std::size_t pIndex) const {
  const unsigned char* at = FEntries + pIndex * kEntrySize;
  return {static_cast<std::int32_t>(GetUInt32(at)), static_cast<std::int32_t>(GetUInt32(at + 4)),
          GetUInt32(at + 8)};
}

std::string_view TZoneTable::Find(std::string_view pCountryCode, double pLatitude,
                                  double pLongitude, double pReachKm) const {
  const int slot = Slot(pCountryCode);
  if (slot < 0 || !std::isfinite(pLatitude) || !std::isfinite(pLongitude) ||
      std::fabs(pLatitude) > 90 || std::fabs(pLongitude) > 180) {
    return {};
  }
  const std::size_t first = GetUInt32(FCountryStarts + 4 * static_cast<std::size_t>(slot));
  const std::size_t last = GetUInt32(FCountryStarts + 4 * static_cast<std::size_t>(slot + 1));
  const std::int32_t latitude = Key(pLatitude);
  const std::int32_t longitude = Key(pLongitude);
  // Fewer than half the slots are taken, so a probe meets an empty one soon.
  for (std::size_t at = HashSlot(slot, latitude, longitude, FSlotCount - 1);;
       at = (at + 1) & (FSlotCount - 1)) {
    const std::uint32_t number = GetUInt32(FSlots + 4 * at);
    if (number == 0 || number > FCount) {
      break;  // an empty slot, or a damaged one
    }
    const std::size_t index = number - 1;
    const TEntry entry = Entry(index);
    if (index >= first && index < last && entry.Latitude == latitude &&
        entry.Longitude == longitude) {
      return entry.Zone < FZones.size() ? FZones[entry.Zone] : std::string_view();
    }
  }
  // Not a place of the data the table was made for (a newer database): the nearest one.
  double best = pReachKm;
  std::string_view zone;
  const double scale = std::cos(pLatitude * kRadians);
  for (std::size_t i = first; i < last; ++i) {
    const TEntry entry = Entry(i);
    const double distance =
        DistanceKm(pLatitude, pLongitude, scale, entry.Latitude / kStep, entry.Longitude / kStep);
    if (distance < best && entry.Zone < FZones.size()) {
      best = distance;
      zone = FZones[entry.Zone];
    }
  }
  return zone;
}

void TZoneTable::Prefetch(std::string_view pCountryCode, double pLatitude, double pLongitude,
                          bool pPlace) const noexcept {
  const int slot = Slot(pCountryCode);
  if (slot < 0 || !std::isfinite(pLatitude) || !std::isfinite(pLongitude) ||
      std::fabs(pLatitude) > 90 || std::fabs(pLongitude) > 180) {
    return;
  }
  const std::size_t at = HashSlot(slot, Key(pLatitude), Key(pLongitude), FSlotCount - 1);
  if (!pPlace) {
    __builtin_prefetch(FSlots + 4 * at);
    return;
  }
  const std::uint32_t number = GetUInt32(FSlots + 4 * at);
  if (number != 0 && number <= FCount) {
    const unsigned char* entry = FEntries + (number - 1) * kEntrySize;
    __builtin_prefetch(entry);
    __builtin_prefetch(entry + kEntrySize - 1);
  }
}

namespace {

struct TFileStamp {
  bool Exists = false;
  ino_t Inode = 0;
  std::int64_t ModifiedNs = -1;
  bool operator==(const TFileStamp&) const = default;
};

TFileStamp StampOf(const std::string& pPath) {
  struct stat info {};
  if (::stat(pPath.c_str(), &info) != 0) {
    return {};
  }
  return {true, info.st_ino,
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// One map per file for the whole process: a map per thread would count its pages once per
// thread.
std::shared_ptr<const TZoneTable> SharedTable(const std::string& pPath, const TFileStamp& pStamp) {
  static TForkSafeMutex lock;
  static std::map<std::string, std::pair<TFileStamp, std::weak_ptr<const TZoneTable>>> tables;
  const std::lock_guard guard(lock);
  auto& [stamp, weak] = tables[pPath];
  std::shared_ptr<const TZoneTable> table = weak.lock();
  if (table && stamp == pStamp) {
    return table;
  }
  table.reset();
  weak.reset();
  stamp = pStamp;
  if (pStamp.Exists) {
    try {
      table = std::make_shared<const TZoneTable>(pPath);
      weak = table;
    } catch (const EZoneTableError&) {
      // Lookups go on without the table; "orbisto db info" says what is wrong with it.
    }
  }
  return table;
}

}  // namespace

const TZoneTable* AcquireZoneTable(const std::string& pPath,
                                   std::chrono::steady_clock::time_point pNow) {
  struct TSeen {
    std::string Path;
    std::chrono::steady_clock::time_point Checked;
    TFileStamp Stamp;
    std::shared_ptr<const TZoneTable> Table;
  };
  thread_local TSeen seen;
  const auto now = pNow;
  if (seen.Path == pPath && now - seen.Checked < std::chrono::seconds(1)) {
    return seen.Table.get();
  }
  const TFileStamp stamp = StampOf(pPath);
  if (seen.Path != pPath || !(stamp == seen.Stamp) || !seen.Table) {
    seen.Table = SharedTable(pPath, stamp);
    seen.Path = pPath;
    seen.Stamp = stamp;
  }
  seen.Checked = now;
  return seen.Table.get();
}

}  // namespace orbisto
