/*
 * Encodes values in the MaxMind DB format and lays them out as a database: search tree, sixteen
 * zero bytes, data section, marker and metadata map. The value functions return finished bytes, so
 * maps and arrays just join what they are given. Insert appends a record's bytes to the data
 * section and grows a binary tree along the network's address bits. Build turns that tree into
 * numbers only at the end, because data and empty records are numbered relative to the final node
 * count. It changes no state, so more networks may be inserted after it.
 */
#include "tests/support/mmdb_writer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace orbisto::test {

namespace {

// Types up to 7 fit in the top three bits of the control byte. Higher ones leave those bits zero
// and go in a byte of their own as type minus 7, so kArray is written as 4.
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

// The control byte, the extended type and the size bytes that start every value.
std::string Control(int pType, std::size_t pSize) {
  std::string out;
  std::uint8_t first = pType <= 7 ? static_cast<std::uint8_t>(pType << 5) : 0;
  std::string extra;
  // The low five bits hold a size below 29 directly; 29, 30 and 31 announce one, two or three size
  // bytes, counted from where the shorter form ends. Size 300 gives 30 and a rest of 15, the bytes
  // 0x00 0x0F.
  if (pSize < 29) {
    first |= static_cast<std::uint8_t>(pSize);
  } else if (pSize < 285) {
    first |= 29;
    extra += static_cast<char>(pSize - 29);
  } else if (pSize < 65821) {
    first |= 30;
    const std::size_t rest = pSize - 285;
    extra += static_cast<char>(rest >> 8);
    extra += static_cast<char>(rest & 0xFF);
  } else {
    first |= 31;
    const std::size_t rest = pSize - 65821;
    extra += static_cast<char>(rest >> 16);
    extra += static_cast<char>((rest >> 8) & 0xFF);
    extra += static_cast<char>(rest & 0xFF);
  }
  out += static_cast<char>(first);
  // The type byte must come before the size bytes: an array of 300 items starts 0x1E 0x04 0x00
  // 0x0F.
  if (pType > 7) {
    out += static_cast<char>(pType - 7);
  }
  return out + extra;
}

// Big-endian bytes of an unsigned value without its leading zero bytes.
std::string Unsigned(int pType, std::uint64_t pValue) {
  // Zero gives no payload at all, only a control byte with size 0. A kUInt16 of 2 becomes 0xA1
  // 0x02.
  std::string bytes;
  for (; pValue != 0; pValue >>= 8) {
    bytes.insert(bytes.begin(), static_cast<char>(pValue & 0xFF));
  }
  return Control(pType, bytes.size()) + bytes;
}

// Copies the value's memory and reverses it on little-endian machines, so 1.0f becomes 3F 80 00
// 00. Unlike Unsigned it keeps zero bytes, as floating-point payloads have a fixed width.
template <class TValue>
std::string BigEndian(TValue pValue) {
  std::string bytes(sizeof pValue, '\0');
  std::memcpy(bytes.data(), &pValue, sizeof pValue);
  if constexpr (std::endian::native == std::endian::little) {
    std::reverse(bytes.begin(), bytes.end());
  }
  return bytes;
}

// The network's bits as bytes and its prefix length, placed as the file's tree sees it.
std::pair<std::array<std::uint8_t, 16>, int> NetworkBits(std::string_view pNetwork,
                                                         int pIPVersion) {
  const std::size_t slash = pNetwork.find('/');
  const std::string address(pNetwork.substr(0, slash));
  const int length = std::stoi(std::string(pNetwork.substr(slash + 1)));
  std::array<std::uint8_t, 16> bytes{};
  if (address.find(':') != std::string::npos) {
    if (pIPVersion != 6 || inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
      throw std::invalid_argument("not an IPv6 network for this file: " + address);
    }
    return {bytes, length};
  }
  if (pIPVersion == 4) {
    inet_pton(AF_INET, address.c_str(), bytes.data());
    return {bytes, length};
  }
  inet_pton(AF_INET, address.c_str(), bytes.data() + 12);
  return {bytes, length + 96};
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
  // The cast keeps the two's complement bits: -1 is written as four 0xFF bytes, while 5 needs one
  // byte.
  return Unsigned(kInt32, static_cast<std::uint32_t>(pValue));
}
std::string MMDBBoolean(bool pValue) {
  // The size field is the value itself and no payload follows: true is 0x01 0x07.
  return Control(kBoolean, pValue ? 1 : 0);
}
std::string MMDBMap(const std::vector<std::pair<std::string, std::string>>& pMembers) {
  // The size of a map counts pairs, not bytes. Keys are plain text and get encoded here; values
  // must be encoded already.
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

// The top three bits hold the pointer type, the next two choose the length. The two shorter forms
// keep the highest offset bits in the low three bits, and the second counts from 2048: offset 3000
// leaves 952 and gives 0x28 0x03 0xB8. The longest form stores the whole offset in four bytes.
std::string MMDBPointer(std::uint32_t pOffset) {
  std::string out;
  if (pOffset < 2048) {
    out += static_cast<char>(0x20 | (pOffset >> 8));
    out += static_cast<char>(pOffset & 0xFF);
  } else if (pOffset < 2048 + (1u << 19)) {
    const std::uint32_t rest = pOffset - 2048;
    out += static_cast<char>(0x28 | (rest >> 16));
    out += static_cast<char>((rest >> 8) & 0xFF);
    out += static_cast<char>(rest & 0xFF);
  } else {
    out += static_cast<char>(0x38);
    for (int shift = 24; shift >= 0; shift -= 8) {
      out += static_cast<char>((pOffset >> shift) & 0xFF);
    }
  }
  return out;
}

TMMDBWriter::TMMDBWriter(int pIPVersion, std::string pDatabaseType,
                         std::vector<std::string> pLanguages, int pRecordSize)
    : FIPVersion(pIPVersion),
      FDatabaseType(std::move(pDatabaseType)),
      FLanguages(std::move(pLanguages)),
      FRecordSize(pRecordSize) {}

void TMMDBWriter::Insert(std::string_view pNetwork, std::string pRecord) {
  const auto [bits, length] = NetworkBits(pNetwork, FIPVersion);
  // The offset is taken before the append, so it points at the first byte of this record.
  const TRecord data{TRecord::Data, static_cast<std::uint32_t>(FData.size())};
  FData += pRecord;
  std::uint32_t node = 0;
  for (int depth = 0; depth < length; ++depth) {
    // Bits are read from the most significant down: depth 10 takes byte 1 shifted right by 5.
    const int bit = (bits[static_cast<std::size_t>(depth / 8)] >> (7 - depth % 8)) & 1;
    // The last bit's record is overwritten whatever it held, so a shorter network inserted after
    // longer ones inside it replaces them all. Insert the shorter one first to keep both.
    if (depth == length - 1) {
      FNodes[node].Side[bit] = data;
      break;
    }
    const TRecord current = FNodes[node].Side[bit];
    if (current.Kind == TRecord::Node) {
      node = current.Value;
      continue;
    }
    // An empty or data record becomes a node whose halves both keep what it held.
    const auto child = static_cast<std::uint32_t>(FNodes.size());
    // The push may move the array, which is why current is a copy and node an index rather than a
    // reference.
    FNodes.push_back(TNode{{current, current}});
    FNodes[node].Side[bit] = TRecord{TRecord::Node, child};
    node = child;
  }
}

std::string TMMDBWriter::Build() const {
  const auto nodeCount = static_cast<std::uint32_t>(FNodes.size());
  // A number below the node count is a node, the count itself means not found, and data starts 16
  // above it. A single /24 in an IPv4 file makes 24 nodes, so its record at offset 0 is number 40
  // and empty sides are 24.
  auto number = [&](const TRecord& pRecord) -> std::uint32_t {
    switch (pRecord.Kind) {
      case TRecord::Node:
        return pRecord.Value;
      case TRecord::Data:
        return nodeCount + 16 + pRecord.Value;
      case TRecord::Empty:
        break;
    }
    return nodeCount;
  };
  std::string out;
  auto put = [&](std::uint32_t pValue, int pBytes) {
    for (int i = pBytes - 1; i >= 0; --i) {
      out += static_cast<char>((pValue >> (8 * i)) & 0xFF);
    }
  };
  for (const TNode& node : FNodes) {
    const std::uint32_t left = number(node.Side[0]);
    const std::uint32_t right = number(node.Side[1]);
    // Two 28-bit records share seven bytes: the middle one holds the top four bits of the left
    // record in its high half and those of the right in its low half. A left record 0x1234567 is
    // written as 23 45 67 with 1 in that high half.
    if (FRecordSize == 28) {
      put(left & 0xFFFFFF, 3);
      out += static_cast<char>(((left >> 24) & 0x0F) << 4 | ((right >> 24) & 0x0F));
      put(right & 0xFFFFFF, 3);
    } else {
      put(left, FRecordSize / 8);
      put(right, FRecordSize / 8);
    }
  }
  // These are the 16 bytes that the data record numbers skip.
  out += std::string(16, '\0');
  out += FData;
  std::vector<std::string> languages;
  for (const std::string& language : FLanguages) {
    languages.push_back(MMDBText(language));
  }
  // Readers find the metadata by searching for this marker. The hex escape ends before the M
  // because M is no hex digit.
  out += "\xAB\xCD\xEFMaxMind.com";
  out += MMDBMap({
      {"binary_format_major_version", MMDBUInt16(2)},
      {"binary_format_minor_version", MMDBUInt16(0)},
      {"build_epoch", MMDBUInt64(1'700'000'000)},
      {"database_type", MMDBText(FDatabaseType)},
      {"description", MMDBMap({{"en", MMDBText("Orbisto test data")}})},
      {"ip_version", MMDBUInt16(static_cast<std::uint16_t>(FIPVersion))},
      {"languages", MMDBArray(languages)},
      {"node_count", MMDBUInt32(nodeCount)},
      {"record_size", MMDBUInt16(static_cast<std::uint16_t>(FRecordSize))},
  });
  return out;
}

void ReplaceFile(const std::string& pPath, const std::string& pBytes) {
  // The new file lies beside the target, so the rename stays within one directory.
  const std::string fresh = pPath + ".new";
  {
    // The inner block closes the stream, and so flushes it, before the rename makes the file
    // visible under pPath.
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    out.write(pBytes.data(), static_cast<std::streamsize>(pBytes.size()));
    if (!out) {
      throw std::runtime_error("cannot write " + fresh);
    }
  }
  if (std::rename(fresh.c_str(), pPath.c_str()) != 0) {
    throw std::runtime_error("cannot rename " + fresh);
  }
}

}  // namespace orbisto::test
