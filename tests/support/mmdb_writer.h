// A small writer of the public MMDB format (search tree, data section, metadata), so tests
// and fuzz targets make the databases they read. Values are passed already encoded: each
// MMDB* function returns the bytes of one data-section value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbisto::test {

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
// other, in the order they were inserted, from offset 0).
std::string MMDBPointer(std::uint32_t pOffset);

class TMMDBWriter {
 public:
  // pRecordSize: 24, 28 or 32 bits.
  TMMDBWriter(int pIPVersion, std::string pDatabaseType,
              std::vector<std::string> pLanguages = {"en"}, int pRecordSize = 28);

  // pNetwork is "8.8.8.0/24" or "2001:4860::/32"; in an IPv6 file an IPv4 network goes
  // under ::/96, where readers look IPv4 addresses up. Later, longer networks split earlier
  // ones. pRecord is one encoded value (normally a map), or any bytes at all.
  void Insert(std::string_view pNetwork, std::string pRecord);

  // The whole file.
  std::string Build() const;

 private:
  struct TRecord {
    enum { Empty, Node, Data } Kind = Empty;
    std::uint32_t Value = 0;
  };
  struct TNode {
    TRecord Side[2];
  };

  int FIPVersion;
  std::string FDatabaseType;
  std::vector<std::string> FLanguages;
  int FRecordSize;
  std::vector<TNode> FNodes{1};
  std::string FData;
};

// Writes pBytes to pPath through a new file and a rename, as a careful updater does, so a
// reader sees either the old file or the new one whole (and a new inode).
void ReplaceFile(const std::string& pPath, const std::string& pBytes);

}  // namespace orbisto::test
