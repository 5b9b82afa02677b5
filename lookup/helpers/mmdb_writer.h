// A writer of the public MMDB format (search tree, data section, metadata), so Orbisto can turn
// range lists (the ASN CSVs) into databases libmaxminddb reads, and tests and fuzz targets can
// make the files they read. Values are passed already encoded: each MMDB* function returns the
// bytes of one data-section value. Depends on nothing but the standard library and POSIX, so
// the installer can compile it on its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orbisto {

std::string MMDBText(std::string_view pText);
std::string MMDBDouble(double pValue);
std::string MMDBFloat(float pValue);
std::string MMDBUInt16(std::uint16_t pValue);
std::string MMDBUInt32(std::uint32_t pValue);
std::string MMDBUInt64(std::uint64_t pValue);
std::string MMDBInt32(std::int32_t pValue);
std::string MMDBBoolean(bool pValue);
std::string MMDBMap(const std::vector<std::pair<std::string, std::string>>& pMembers);
std::string MMDBArray(const std::vector<std::string>& pItems);
// A pointer to the value at pOffset of the data section (records are stored one after the
// other, in the order they were added, from offset 0).
std::string MMDBPointer(std::uint32_t pOffset);

// An address as the tree sees it: 16 bytes in network order; IPv4 in the last four.
using TMMDBBits = std::array<std::uint8_t, 16>;

// A range that meets one inserted before it.
class EMMDBOverlap : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class TMMDBWriter {
 public:
  struct TMetadata {
    std::string DatabaseType;
    std::string Description;  // English text of the "description" map; empty: an empty map
    std::vector<std::string> Languages{"en"};
    std::uint64_t BuildEpoch = 1'700'000'000;
    // More members of the "description" map, after "en": the data's terms, under private-use
    // tags ("x-licence", "x-attribution") that no reader takes for a language.
    std::vector<std::pair<std::string, std::string>> MoreDescriptions{};
  };

  // pRecordSize: 24, 28 or 32 bits, or 0 for the smallest that fits what Build finds.
  TMMDBWriter(int pIPVersion, std::string pDatabaseType,
              std::vector<std::string> pLanguages = {"en"}, int pRecordSize = 28);
  TMMDBWriter(int pIPVersion, TMetadata pMetadata, int pRecordSize);

  // pNetwork is "8.8.8.0/24" or "2001:4860::/32"; in an IPv6 file an IPv4 network goes
  // under ::/96, where readers look IPv4 addresses up. Later, longer networks split earlier
  // ones. pRecord is one encoded value (normally a map), or any bytes at all. Raises
  // std::invalid_argument for a network this file cannot hold.
  void Insert(std::string_view pNetwork, const std::string& pRecord);

  // Stores an encoded value once and returns its offset; the same bytes again share it.
  std::uint32_t AddRecord(const std::string& pRecord);
  // Every address from pFirst to pLast (inclusive, same family) points at the record at
  // pOffset. pIPv4 ranges go under ::/96 in an IPv6 file. Raises std::invalid_argument when
  // pFirst > pLast or an IPv6 range meets an IPv4 file.
  // pRefuseOverlap: raises EMMDBOverlap, before changing anything, when an address of the
  // range already has a record; otherwise the later range wins where they meet.
  void InsertRange(bool pIPv4, const TMMDBBits& pFirst, const TMMDBBits& pLast,
                   std::uint32_t pOffset, bool pRefuseOverlap = false);

  std::size_t NodeCount() const noexcept { return FNodes.size(); }
  // Distinct records stored through AddRecord.
  std::size_t RecordCount() const noexcept { return FOffsets.size(); }

  // The whole file. Raises std::length_error when the tree and data outgrow the record size.
  std::string Build() const;
  // The same, handed to pSink in pieces as it is made, so the file is never held whole.
  void BuildTo(const std::function<void(std::string_view)>& pSink) const;

 private:
  // One side of a node in four bytes, so a tree of tens of millions of nodes stays small:
  // 0 is empty, a node's number (never 0, the root's) stands as it is, and a data offset
  // carries the top bit.
  struct TRecord {
    enum TKind { Empty, Node, Data };
    static constexpr std::uint32_t kDataBit = 0x80000000u;
    std::uint32_t Bits = 0;
    TRecord() = default;
    TRecord(TKind pKind, std::uint32_t pValue)
        : Bits(pKind == Empty  ? 0
               : pKind == Data ? (kDataBit | pValue)
                               : pValue) {}
    TKind Kind() const noexcept { return Bits == 0 ? Empty : (Bits & kDataBit) != 0 ? Data : Node; }
    std::uint32_t Value() const noexcept { return Bits & ~kDataBit; }
  };
  struct TNode {
    TRecord Side[2];
  };

  void InsertBits(const TMMDBBits& pBits, int pLength, TRecord pData);
  // Whether an address of the block already has a record.
  bool Covered(const TMMDBBits& pBits, int pLength) const;

  int FIPVersion;
  TMetadata FMetadata;
  int FRecordSize;
  std::vector<TNode> FNodes{1};
  std::string FData;
  std::unordered_map<std::string, std::uint32_t> FOffsets;
};

// Writes pBytes to pPath through a new file beside it and a rename, so a reader sees either
// the old file or the new one whole (and a new inode). Raises std::runtime_error, naming the
// path and the cause, and leaves the old file as it was.
void ReplaceFileAtomically(const std::string& pPath, std::string_view pBytes);

}  // namespace orbisto
