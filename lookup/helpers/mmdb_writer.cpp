#include "lookup/helpers/mmdb_writer.h"

#include <orbisto/file_writer.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace orbisto {

namespace {

enum TType : int {
  kUTF8 = 2,
  kDouble = 3,
  kUInt16 = 5,
  kUInt32 = 6,
  kMap = 7,
  kInt32 = 8,
  kUInt64 = 9,
  kArray = 11,
  kBoolean = 14,
  kFloat = 15,
};

char Byte(std::size_t pValue) {
  return static_cast<char>(static_cast<unsigned char>(pValue & 0xFF));
}

// The control byte, the extended type and the size bytes that start every value.
std::string Control(int pType, std::size_t pSize) {
  std::string out;
  std::size_t first = pType <= 7 ? static_cast<std::size_t>(pType) << 5 : 0;
  std::string extra;
  if (pSize < 29) {
    first |= pSize;
  } else if (pSize < 285) {
    first |= 29;
    extra += Byte(pSize - 29);
  } else if (pSize < 65821) {
    first |= 30;
    const std::size_t rest = pSize - 285;
    extra += Byte(rest >> 8);
    extra += Byte(rest);
  } else {
    first |= 31;
    const std::size_t rest = pSize - 65821;
    extra += Byte(rest >> 16);
    extra += Byte(rest >> 8);
    extra += Byte(rest);
  }
  out += Byte(first);
  if (pType > 7) {
    out += Byte(static_cast<std::size_t>(pType - 7));
  }
  return out + extra;
}

// Big-endian bytes of an unsigned value without its leading zero bytes.
std::string Unsigned(int pType, std::uint64_t pValue) {
  std::string bytes;
  for (; pValue != 0; pValue >>= 8) {
    bytes.insert(bytes.begin(), Byte(static_cast<std::size_t>(pValue & 0xFF)));
  }
  return Control(pType, bytes.size()) + bytes;
}

template <class TValue>
std::string BigEndian(TValue pValue) {
  std::string bytes(sizeof pValue, '\0');
  std::memcpy(bytes.data(), &pValue, sizeof pValue);
  if constexpr (std::endian::native == std::endian::little) {
    std::reverse(bytes.begin(), bytes.end());
  }
  return bytes;
}

// The network's bits and its prefix length, placed as the file's tree sees it.
std::pair<TMMDBBits, int> NetworkBits(std::string_view pNetwork, int pIPVersion) {
  const std::size_t slash = pNetwork.find('/');
  if (slash == std::string_view::npos) {
    throw std::invalid_argument("not a network (no prefix length): " + std::string(pNetwork));
  }
  const std::string address(pNetwork.substr(0, slash));
  const int length = std::stoi(std::string(pNetwork.substr(slash + 1)));
  TMMDBBits bytes{};
  if (address.find(':') != std::string::npos) {
    if (pIPVersion != 6 || inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1 || length < 0 ||
        length > 128) {
      throw std::invalid_argument("not an IPv6 network for this file: " + std::string(pNetwork));
    }
    return {bytes, length};
  }
  if (inet_pton(AF_INET, address.c_str(), bytes.data() + 12) != 1 || length < 0 || length > 32) {
    throw std::invalid_argument("not an IPv4 network: " + std::string(pNetwork));
  }
  return {bytes, length + 96};
}

// 128-bit arithmetic on addresses, for cutting a range into networks.
__extension__ using TWide = unsigned __int128;

TWide Wide(const TMMDBBits& pBits) {
  TWide value = 0;
  for (const std::uint8_t byte : pBits) {
    value = value << 8 | byte;
  }
  return value;
}

TMMDBBits Bits(TWide pValue) {
  TMMDBBits bits{};
  for (std::size_t i = bits.size(); i-- > 0; pValue >>= 8) {
    bits[i] = static_cast<std::uint8_t>(pValue & 0xFF);
  }
  return bits;
}

}  // namespace

std::string MMDBText(std::string_view pText) {
  return Control(kUTF8, pText.size()) + std::string(pText);
}
std::string MMDBDouble(double pValue) {
  return Control(kDouble, 8) + BigEndian(pValue);
}
std::string MMDBFloat(float pValue) {
  return Control(kFloat, 4) + BigEndian(pValue);
}
std::string MMDBUInt16(std::uint16_t pValue) {
  return Unsigned(kUInt16, pValue);
}
std::string MMDBUInt32(std::uint32_t pValue) {
  return Unsigned(kUInt32, pValue);
}
std::string MMDBUInt64(std::uint64_t pValue) {
  return Unsigned(kUInt64, pValue);
}
std::string MMDBInt32(std::int32_t pValue) {
  return Unsigned(kInt32, static_cast<std::uint32_t>(pValue));
}
std::string MMDBBoolean(bool pValue) {
  return Control(kBoolean, pValue ? 1 : 0);
}
std::string MMDBMap(const std::vector<std::pair<std::string, std::string>>& pMembers) {
  std::string out = Control(kMap, pMembers.size());
  for (const auto& [key, value] : pMembers) {
    out += MMDBText(key) + value;
  }
  return out;
}
std::string MMDBArray(const std::vector<std::string>& pItems) {
  std::string out = Control(kArray, pItems.size());
  for (const std::string& item : pItems) {
    out += item;
  }
  return out;
}

std::string MMDBPointer(std::uint32_t pOffset) {
  std::string out;
  if (pOffset < 2048) {
    out += Byte(0x20 | (pOffset >> 8));
    out += Byte(pOffset);
  } else if (pOffset < 2048 + (1u << 19)) {
    const std::uint32_t rest = pOffset - 2048;
    out += Byte(0x28 | (rest >> 16));
    out += Byte(rest >> 8);
    out += Byte(rest);
  } else {
    out += Byte(0x38);
    for (int shift = 24; shift >= 0; shift -= 8) {
      out += Byte(pOffset >> shift);
    }
  }
  return out;
}

TMMDBWriter::TMMDBWriter(int pIPVersion, std::string pDatabaseType,
                         std::vector<std::string> pLanguages, int pRecordSize)
    : TMMDBWriter(pIPVersion,
                  TMetadata{std::move(pDatabaseType), "Orbisto test data", std::move(pLanguages)},
                  pRecordSize) {}

TMMDBWriter::TMMDBWriter(int pIPVersion, TMetadata pMetadata, int pRecordSize)
    : FIPVersion(pIPVersion), FMetadata(std::move(pMetadata)), FRecordSize(pRecordSize) {
  if (FIPVersion != 4 && FIPVersion != 6) {
    throw std::invalid_argument("an MMDB file holds IPv4 or IPv6 addresses");
  }
  if (FRecordSize != 0 && FRecordSize != 24 && FRecordSize != 28 && FRecordSize != 32) {
    throw std::invalid_argument("the record size is 24, 28 or 32 bits");
  }
}

namespace {

// A record's offset shares its four bytes with the kind of record.
void CheckDataRoom(std::size_t pSize) {
  if (pSize >= 0x80000000u) {
    throw std::length_error("the data section outgrows 2 GiB");
  }
}

}  // namespace

void TMMDBWriter::InsertBits(const TMMDBBits& pBits, int pLength, TRecord pData) {
  // An IPv4 file's tree is 32 bits deep: skip the 96 leading bits every address has there.
  const int skip = FIPVersion == 4 ? 96 : 0;
  std::uint32_t node = 0;
  for (int depth = skip; depth < pLength; ++depth) {
    const int bit = (pBits[static_cast<std::size_t>(depth / 8)] >> (7 - depth % 8)) & 1;
    if (depth == pLength - 1) {
      FNodes[node].Side[bit] = pData;
      break;
    }
    const TRecord current = FNodes[node].Side[bit];
    if (current.Kind() == TRecord::Node) {
      node = current.Value();
      continue;
    }
    // An empty or data record becomes a node whose halves both keep what it held.
    if (FNodes.size() >= TRecord::kDataBit) {
      throw std::length_error("the search tree outgrows 2^31 nodes");
    }
    const auto child = static_cast<std::uint32_t>(FNodes.size());
    FNodes.push_back(TNode{{current, current}});
    FNodes[node].Side[bit] = TRecord{TRecord::Node, child};
    node = child;
  }
}

void TMMDBWriter::Insert(std::string_view pNetwork, const std::string& pRecord) {
  const auto [bits, length] = NetworkBits(pNetwork, FIPVersion);
  if (FIPVersion == 4 && length == 96) {
    throw std::invalid_argument("a network of length 0 cannot be stored: " + std::string(pNetwork));
  }
  // Every call stores its own copy, so a test can lay out the data section as it likes.
  CheckDataRoom(FData.size());
  const TRecord data{TRecord::Data, static_cast<std::uint32_t>(FData.size())};
  FData += pRecord;
  InsertBits(bits, length, data);
}

std::uint32_t TMMDBWriter::AddRecord(const std::string& pRecord) {
  CheckDataRoom(FData.size());
  const auto [at, added] = FOffsets.try_emplace(pRecord, static_cast<std::uint32_t>(FData.size()));
  if (added) {
    FData += pRecord;
  }
  return at->second;
}

namespace {

// Hands pBlock each aligned block of the range from low to high, largest first; false for
// the range of every address, which no record can hold.
template <class TBlock>
bool ForEachBlock(int width, TWide mask, TWide low, TWide high, TBlock pBlock) {
  while (true) {
    // The largest aligned block that starts at low and stays within the range.
    int size = 0;
    while (size < width && ((low >> size) & 1) == 0) {
      const TWide last = low | ((TWide{2} << size) - 1);
      if (size + 1 == width ? (low != 0 || high != mask) : last > high) {
        break;
      }
      ++size;
    }
    if (size == width) {
      return false;
    }
    const TWide blockLast = low | ((TWide{1} << size) - 1);
    pBlock(Bits(low), 128 - size);
    if (blockLast >= high) {
      return true;
    }
    low = blockLast + 1;
  }
}

}  // namespace

bool TMMDBWriter::Covered(const TMMDBBits& pBits, int pLength) const {
  const int skip = FIPVersion == 4 ? 96 : 0;
  std::uint32_t node = 0;
  for (int depth = skip; depth < pLength; ++depth) {
    const int bit = (pBits[static_cast<std::size_t>(depth / 8)] >> (7 - depth % 8)) & 1;
    const TRecord current = FNodes[node].Side[bit];
    // A node below the block's depth holds records (nodes are only made to hold them).
    if (current.Kind() != TRecord::Node || depth == pLength - 1) {
      return current.Kind() != TRecord::Empty;
    }
    node = current.Value();
  }
  return false;
}

void TMMDBWriter::InsertRange(bool pIPv4, const TMMDBBits& pFirst, const TMMDBBits& pLast,
                              std::uint32_t pOffset, bool pRefuseOverlap) {
  if (!pIPv4 && FIPVersion == 4) {
    throw std::invalid_argument("an IPv6 range cannot go into an IPv4 file");
  }
  const int width = pIPv4 ? 32 : 128;
  const TWide mask = pIPv4 ? TWide{0xFFFFFFFFu} : ~TWide{0};
  const TWide low = Wide(pFirst) & mask;
  const TWide high = Wide(pLast) & mask;
  if (low > high) {
    throw std::invalid_argument("the range ends before it starts");
  }
  const TRecord data{TRecord::Data, pOffset};
  // Each block checked before any is stored, so a refused range leaves the tree as it was.
  for (int pass = pRefuseOverlap ? 0 : 1; pass < 2; ++pass) {
    if (!ForEachBlock(width, mask, low, high, [&](const TMMDBBits& pBits, int pLength) {
          if (pass == 1) {
            InsertBits(pBits, pLength, data);
          } else if (Covered(pBits, pLength)) {
            throw EMMDBOverlap("the range overlaps one given before it");
          }
        })) {
      throw std::invalid_argument("a range of every address cannot be stored");
    }
  }
}

std::string TMMDBWriter::Build() const {
  std::string out;
  out.reserve(FNodes.size() * 8 + 16 + FData.size() + 512);
  BuildTo([&out](std::string_view pPiece) { out += pPiece; });
  return out;
}

void TMMDBWriter::BuildTo(const std::function<void(std::string_view)>& pSink) const {
  const auto nodeCount = static_cast<std::uint32_t>(FNodes.size());
  const std::uint64_t largest = std::uint64_t{nodeCount} + 16 + FData.size();
  int recordSize = FRecordSize;
  if (recordSize == 0) {
    recordSize = largest < (1u << 24) ? 24 : largest < (1u << 28) ? 28 : 32;
  }
  if (largest >= (std::uint64_t{1} << recordSize)) {
    throw std::length_error("the database outgrows its " + std::to_string(recordSize) +
                            "-bit records");
  }
  auto number = [&](const TRecord& pRecord) -> std::uint32_t {
    switch (pRecord.Kind()) {
      case TRecord::Node:
        return pRecord.Value();
      case TRecord::Data:
        return nodeCount + 16 + pRecord.Value();
      case TRecord::Empty:
        break;
    }
    return nodeCount;
  };
  // The tree goes out in pieces; the data section and metadata as they are.
  constexpr std::size_t kPiece = 64 * 1024;
  std::string out;
  out.reserve(kPiece + 8);
  auto put = [&](std::uint32_t pValue, int pBytes) {
    for (int i = pBytes - 1; i >= 0; --i) {
      out += Byte(pValue >> (8 * i));
    }
  };
  for (const TNode& node : FNodes) {
    if (out.size() >= kPiece) {
      pSink(out);
      out.clear();
    }
    const std::uint32_t left = number(node.Side[0]);
    const std::uint32_t right = number(node.Side[1]);
    if (recordSize == 28) {
      put(left & 0xFFFFFF, 3);
      out += Byte(((left >> 24) & 0x0F) << 4 | ((right >> 24) & 0x0F));
      put(right & 0xFFFFFF, 3);
    } else {
      put(left, recordSize / 8);
      put(right, recordSize / 8);
    }
  }
  out += std::string(16, '\0');
  pSink(out);
  out.clear();
  for (std::size_t at = 0; at < FData.size(); at += kPiece) {
    pSink(std::string_view(FData).substr(at, kPiece));
  }
  std::vector<std::string> languages;
  for (const std::string& language : FMetadata.Languages) {
    languages.push_back(MMDBText(language));
  }
  std::vector<std::pair<std::string, std::string>> metadata{
      {"binary_format_major_version", MMDBUInt16(2)},
      {"binary_format_minor_version", MMDBUInt16(0)},
      {"build_epoch", MMDBUInt64(FMetadata.BuildEpoch)},
      {"database_type", MMDBText(FMetadata.DatabaseType)},
  };
  // libmaxminddb refuses a file without the map, even an empty one.
  std::vector<std::pair<std::string, std::string>> descriptions;
  if (!FMetadata.Description.empty()) {
    descriptions.emplace_back("en", MMDBText(FMetadata.Description));
  }
  for (const auto& [tag, text] : FMetadata.MoreDescriptions) {
    descriptions.emplace_back(tag, MMDBText(text));
  }
  metadata.emplace_back("description", MMDBMap(descriptions));
  metadata.insert(metadata.end(),
                  {
                      {"ip_version", MMDBUInt16(static_cast<std::uint16_t>(FIPVersion))},
                      {"languages", MMDBArray(languages)},
                      {"node_count", MMDBUInt32(nodeCount)},
                      {"record_size", MMDBUInt16(static_cast<std::uint16_t>(recordSize))},
                  });
  out += "\xAB\xCD\xEFMaxMind.com";
  out += MMDBMap(metadata);
  pSink(out);
}

void ReplaceFileAtomically(const std::string& pPath, std::string_view pBytes) {
  TOrbistoFileWriter writer(pPath);
  // In pieces: the page cache keeps a file in blocks as large as the writes that made it, and
  // a lookup that reads a few bytes of a mapped database then holds a whole block (2 MiB for
  // one write of the file) rather than a few pages.
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t at = 0; at < pBytes.size(); at += kPiece) {
    writer.Write(pBytes.substr(at, kPiece));
  }
  writer.Commit();
}

}  // namespace orbisto
