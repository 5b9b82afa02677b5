#include "lookup/helpers/mmdb_verify.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace orbisto {

namespace {

// Enough to see a damaged or one-family file, few enough to take well under a second.
constexpr int kSamplesPerFamily = 2048;
// A month's new data moves some networks between countries, never a fifth of them.
constexpr double kLeastFound = 0.9;
constexpr double kLeastSameCountry = 0.8;

using TAddress = std::array<std::uint8_t, 16>;

// A random address the tree holds data for, found by walking down from pNode with pBits to go
// and taking a random branch that leads somewhere at each node; nullopt when there is none.
std::optional<TAddress> RandomAddress(const MMDB_s& pDatabase, std::uint32_t pNode, int pFirstBit,
                                      std::mt19937_64& pRandom) {
  TAddress address{};
  const int bits = pDatabase.metadata.ip_version == 6 ? 128 : 32;
  for (int bit = pFirstBit; bit < bits; ++bit) {
    if (pNode >= pDatabase.metadata.node_count) {
      break;
    }
    MMDB_search_node_s node{};
    if (MMDB_read_node(const_cast<MMDB_s*>(&pDatabase), pNode, &node) != MMDB_SUCCESS) {
      return std::nullopt;
    }
    const bool leftOpen = node.left_record_type != MMDB_RECORD_TYPE_EMPTY;
    const bool rightOpen = node.right_record_type != MMDB_RECORD_TYPE_EMPTY;
    if (!leftOpen && !rightOpen) {
      return std::nullopt;
    }
    const bool right = leftOpen && rightOpen ? (pRandom() & 1) != 0 : rightOpen;
    if (right) {
      const int at = pDatabase.metadata.ip_version == 6 ? bit : bit + 96;
      address[static_cast<std::size_t>(at / 8)] |= static_cast<std::uint8_t>(0x80 >> (at % 8));
    }
    pNode = static_cast<std::uint32_t>(right ? node.right_record : node.left_record);
  }
  if (pNode <= pDatabase.metadata.node_count) {
    return std::nullopt;  // an empty record
  }
  // The bits below the network's prefix are free: any of them is in the same network.
  return address;
}

// The country code the file gives pAddress, "" when it has one without, nullopt when the
// address is not found.
std::optional<std::string> CountryOf(const TMMDBFile& pFile, const TAddress& pAddress, bool pIPv4) {
  sockaddr_storage storage{};
  if (pIPv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, pAddress.data() + 12, 4);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, pAddress.data(), 16);
  }
  int error = MMDB_SUCCESS;
  MMDB_lookup_result_s found =
      MMDB_lookup_sockaddr(pFile.Handle(), reinterpret_cast<sockaddr*>(&storage), &error);
  if (error != MMDB_SUCCESS || !found.found_entry) {
    return std::nullopt;
  }
  static const char* const kFlat[] = {"country_code", nullptr};
  static const char* const kNested[] = {"country", "iso_code", nullptr};
  for (const char* const* path : {kFlat, kNested}) {
    MMDB_entry_data_s data{};
    if (MMDB_aget_value(&found.entry, &data, path) == MMDB_SUCCESS && data.has_data &&
        data.type == MMDB_DATA_TYPE_UTF8_STRING) {
      return std::string(data.utf8_string, data.data_size);
    }
  }
  return std::string();
}

// A random address of the family the file holds data for; nullopt now and then, and always
// when it holds none.
std::optional<TAddress> FamilyAddress(const TMMDBFile& pFile, bool pIPv4,
                                      std::mt19937_64& pRandom) {
  if (!pFile.HoldsIPv6()) {
    return pIPv4 ? RandomAddress(*pFile.Handle(), 0, 0, pRandom) : std::nullopt;
  }
  if (pIPv4) {
    return RandomAddress(*pFile.Handle(), pFile.IPv4StartNode(), 96, pRandom);
  }
  auto address = RandomAddress(*pFile.Handle(), 0, 0, pRandom);
  // The IPv4 part of the tree (::/96 and the mapped forms) belongs to the other family.
  if (address &&
      std::all_of(address->begin(), address->begin() + 10, [](std::uint8_t b) { return b == 0; })) {
    address.reset();
  }
  return address;
}

// Whether the file holds data for any address of the family.
bool Holds(const TMMDBFile& pFile, bool pIPv4, std::mt19937_64& pRandom) {
  for (int i = 0; i < 64; ++i) {
    if (FamilyAddress(pFile, pIPv4, pRandom)) {
      return true;
    }
  }
  return false;
}

struct TFamily {
  const char* Name;
  bool IPv4;
};

}  // namespace

std::string VerifyMMDBTree(const TMMDBFile& pFile) {
  MMDB_s* database = pFile.Handle();
  const std::uint32_t nodes = database->metadata.node_count;
  std::vector<std::uint64_t> data;
  for (std::uint32_t number = 0; number < nodes; ++number) {
    MMDB_search_node_s node{};
    if (MMDB_read_node(database, number, &node) != MMDB_SUCCESS) {
      return "search tree node " + std::to_string(number) + " cannot be read";
    }
    for (const auto& [type, record, entry] :
         {std::tuple{node.left_record_type, node.left_record, node.left_record_entry},
          std::tuple{node.right_record_type, node.right_record, node.right_record_entry}}) {
      if (type == MMDB_RECORD_TYPE_INVALID) {
        return "search tree node " + std::to_string(number) + " points outside the file";
      }
      if (type == MMDB_RECORD_TYPE_SEARCH_NODE && record <= number) {
        return "search tree node " + std::to_string(number) + " points back up the tree";
      }
      if (type == MMDB_RECORD_TYPE_DATA) {
        data.push_back(entry.offset);
      }
    }
  }
  std::sort(data.begin(), data.end());
  data.erase(std::unique(data.begin(), data.end()), data.end());
  for (const std::uint64_t offset : data) {
    MMDB_entry_s entry{database, static_cast<std::uint32_t>(offset)};
    MMDB_entry_data_list_s* list = nullptr;
    const int status = MMDB_get_entry_data_list(&entry, &list);
    MMDB_free_entry_data_list(list);
    if (status != MMDB_SUCCESS) {
      return "the data record at " + std::to_string(offset) + " is damaged (" +
             MMDB_strerror(status) + ")";
    }
  }
  return {};
}

std::string CompareMMDBSample(const TMMDBFile* pOldIPv4, const TMMDBFile* pOldIPv6,
                              const TMMDBFile& pNew, bool pBothFamilies) {
  std::mt19937_64 random{0x6f72626973746fULL};  // the same sample every run
  std::vector<TFamily> families{{"IPv4", true}};
  if (pBothFamilies || (pOldIPv6 != nullptr && pOldIPv6->HoldsIPv6())) {
    families.push_back({"IPv6", false});
  }
  for (const TFamily& family : families) {
    // Each family against the installed file that serves it.
    const TMMDBFile* old = family.IPv4 ? pOldIPv4 : pOldIPv6;
    const TMMDBFile& source = old != nullptr ? *old : pNew;
    int sampled = 0;
    int found = 0;
    int sameCountry = 0;
    for (int i = 0; i < kSamplesPerFamily * 4 && sampled < kSamplesPerFamily; ++i) {
      const std::optional<TAddress> address = FamilyAddress(source, family.IPv4, random);
      if (!address) {
        continue;
      }
      ++sampled;
      const auto now =
          pNew.HoldsIPv6() || family.IPv4 ? CountryOf(pNew, *address, family.IPv4) : std::nullopt;
      if (!now) {
        continue;
      }
      ++found;
      if (old == nullptr || CountryOf(*old, *address, family.IPv4) == now) {
        ++sameCountry;
      }
    }
    if (sampled == 0) {
      // The installed file serves none of this family (nothing to keep), or the new file,
      // sampled itself, holds none where it must serve the family.
      const bool required = old == nullptr
                                ? family.IPv4 || pBothFamilies
                                : !family.IPv4 && pBothFamilies && !Holds(pNew, false, random);
      if (required) {
        return std::string("it locates no ") + family.Name + " address";
      }
      continue;
    }
    if (found < kLeastFound * sampled) {
      return std::string("it locates ") + std::to_string(found) + " of " + std::to_string(sampled) +
             " sample " + family.Name + " addresses" +
             (old != nullptr ? " the installed data locates" : "");
    }
    if (sameCountry < kLeastSameCountry * found) {
      return std::string("it puts ") + std::to_string(found - sameCountry) + " of " +
             std::to_string(found) + " sample " + family.Name +
             " addresses in another country than the installed data";
    }
  }
  return {};
}

}  // namespace orbisto
