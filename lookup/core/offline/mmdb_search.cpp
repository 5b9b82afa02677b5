/*
 * Resolves a batch of addresses in MMDB search trees, advancing the walks one bit per pass so that
 * one walk's memory fetch overlaps the steps of the others. Each search brings its file, family
 * and address bytes, and gets back a verdict and, on a hit, the place of its record in the data
 * section. Walks share the file's prefix slots: the first one through a 16-bit prefix stores where
 * it stood, and later ones resume there. The prefetching variant runs the same search, then
 * requests the bytes of the records found.
 */
#include "lookup/core/offline/mmdb_search.h"

#include <atomic>

#include "lookup/core/offline/mmdb_file.h"

namespace orbisto {

namespace {

// One side of a node, as the file's record size lays it out.
std::uint32_t ReadRecord(const MMDB_s& pDatabase, std::uint32_t pNode, int pBit) {
  const std::uint8_t* p = pDatabase.file_content;
  switch (pDatabase.metadata.record_size) {
    case 24: {
      p += static_cast<std::size_t>(pNode) * 6 + (pBit != 0 ? 3 : 0);
      return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
    }
    case 28: {
      // Seven bytes hold two 28-bit records, and the middle byte gives each its top four bits:
      // with p[3] = 0xA5 the left record starts with 0xA, the right with 0x5.
      p += static_cast<std::size_t>(pNode) * 7;
      if (pBit == 0) {
        return static_cast<std::uint32_t>(p[3] >> 4) << 24 |
               static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 |
               p[2];
      }
      return static_cast<std::uint32_t>(p[3] & 0x0F) << 24 |
             static_cast<std::uint32_t>(p[4]) << 16 | static_cast<std::uint32_t>(p[5]) << 8 | p[6];
    }
    default: {
      p += static_cast<std::size_t>(pNode) * 8 + (pBit != 0 ? 4 : 0);
      return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
             static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    }
  }
}

struct TWalk {
  const MMDB_s* Database = nullptr;
  std::uint32_t Node = 0;
  int Bit = 0;
  int Bits = 0;
  // Starts true so that a search without a file, or of the wrong family, is passed over by the
  // stepping loop.
  bool Done = true;
  std::uint64_t* Prefix = nullptr;  // the file's slot to fill once past the prefix
};

constexpr int kPrefixBits = TMMDBFile::kPrefixBits;

// The depth sits in the upper 32 bits: depth 16 at node 5 gives 0x1000000005. Entries are stored
// after at least one step, so none equals 0, the mark of an unvisited slot.
std::uint64_t PrefixEntry(int pBit, std::uint32_t pNode) {
  return static_cast<std::uint64_t>(pBit) << 32 | pNode;
}

}  // namespace

// Searches beyond kMMDBSearchesTogether are not walked, and one with a null File keeps the Found
// it came with.
void SearchTogether(TMMDBSearch* pSearches, std::size_t pCount) noexcept {
  constexpr std::size_t kMost = kMMDBSearchesTogether;
  TWalk walks[kMost];
  bool active = false;
  for (std::size_t i = 0; i < pCount && i < kMost; ++i) {
    TMMDBSearch& search = pSearches[i];
    if (search.File == nullptr) {
      continue;
    }
    const MMDB_s& database = *search.File->Handle();
    TWalk& walk = walks[i];
    walk.Database = &database;
    const bool fileIPv6 = database.metadata.ip_version == 6;
    if (search.IPv6 && !fileIPv6) {
      search.Found = TMMDBSearch::TFound::WrongFamily;
      continue;
    }
    // IPv4 addresses in an IPv6 tree live under ::/96, where the file's IPv4 subtree starts.
    walk.Node = !search.IPv6 && fileIPv6 ? search.File->IPv4StartNode() : 0;
    walk.Bits = search.IPv6 ? 128 : 32;
    walk.Done = false;
    active = true;
    std::uint64_t* const slots = search.File->PrefixSlots(!search.IPv6 && fileIPv6);
    if (slots != nullptr && walk.Node < database.metadata.node_count) {
      std::uint64_t& slot = slots[std::size_t{search.Bytes[0]} << 8 | search.Bytes[1]];
      // Relaxed order is enough, since the one value carries both depth and node and no other
      // memory depends on it.
      const std::uint64_t known = std::atomic_ref(slot).load(std::memory_order_relaxed);
      if (known == 0) {
        walk.Prefix = &slot;
      } else {
        walk.Bit = static_cast<int>(known >> 32);
        walk.Node = static_cast<std::uint32_t>(known);
      }
    }
  }
  while (active) {
    active = false;
    for (std::size_t i = 0; i < pCount && i < kMost; ++i) {
      TWalk& walk = walks[i];
      if (walk.Done) {
        continue;
      }
      const std::uint32_t nodes = walk.Database->metadata.node_count;
      if (walk.Node < nodes && walk.Bit < walk.Bits) {
        const int bit =
            pSearches[i].Bytes[static_cast<std::size_t>(walk.Bit >> 3)] >> (7 - (walk.Bit & 7)) & 1;
        walk.Node = ReadRecord(*walk.Database, walk.Node, bit);
        ++walk.Bit;
        // A walk that ends before 16 bits is stored too. A later walk resuming from it skips the
        // stepping and goes straight to the verdict.
        if (walk.Prefix != nullptr && (walk.Bit == kPrefixBits || walk.Node >= nodes)) {
          std::atomic_ref(*walk.Prefix)
              .store(PrefixEntry(walk.Bit, walk.Node), std::memory_order_relaxed);
          walk.Prefix = nullptr;
        }
        // A node is two records of record_size bits, hence record_size / 4 bytes: 6, 7 or 8.
        if (walk.Node < nodes) {
          // The next node's bytes are on their way while the other walks take their steps.
          __builtin_prefetch(walk.Database->file_content +
                             static_cast<std::size_t>(walk.Node) *
                                 (walk.Database->metadata.record_size / 4));
        }
        active = true;
        continue;
      }
      walk.Done = true;
      TMMDBSearch& search = pSearches[i];
      if (walk.Node == nodes) {
        search.Found = TMMDBSearch::TFound::Absent;
      } else if (walk.Node < nodes) {
        search.Found = TMMDBSearch::TFound::Corrupt;  // deeper than an address has bits
      } else {
        // Values above the node count point into the data section, past a 16-byte separator: with
        // 1000 nodes, 1016 is offset 0, while 1010 falls in the separator and is corrupt.
        const std::uint64_t offset = std::uint64_t{walk.Node} - nodes - 16;
        if (walk.Node - nodes < 16 || offset >= walk.Database->data_section_size) {
          search.Found = TMMDBSearch::TFound::Corrupt;
        } else {
          search.Found = TMMDBSearch::TFound::Entry;
          search.Entry.mmdb = walk.Database;
          search.Entry.offset = static_cast<std::uint32_t>(offset);
        }
      }
    }
  }
}

void SearchTogetherAndPrefetch(TMMDBSearch* pSearches, std::size_t pCount) noexcept {
  SearchTogether(pSearches, pCount);
  for (std::size_t i = 0; i < pCount; ++i) {
    const TMMDBSearch& search = pSearches[i];
    if (search.File != nullptr && search.Found == TMMDBSearch::TFound::Entry) {
      // A record of a city's few members often spans two cache lines.
      const std::uint8_t* record = search.Entry.mmdb->data_section + search.Entry.offset;
      __builtin_prefetch(record);
      // The second line is requested only when it starts inside the data section.
      if (search.Entry.offset + 64 < search.Entry.mmdb->data_section_size) {
        __builtin_prefetch(record + 64);
      }
    }
  }
}

}  // namespace orbisto
