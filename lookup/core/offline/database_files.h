// What Orbisto's own database files record and how their records are walked: shared by the
// file listing of the database object and the builders, which write the same marks. Depends
// only on the standard library and libmaxminddb, so the installer's data tool can use it.
#pragma once

#include <maxminddb.h>

#include <cstdint>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orbisto {

// Database types of what Orbisto builds; the offline service and "db info" know them by it.
inline constexpr const char* kBuiltASNType = "Orbisto-ASN";
inline constexpr const char* kBuiltCityType = "Orbisto-City";

// Where a build keeps the terms of its data, as languages of the database's description.
inline constexpr const char* kLicenceTag = "x-licence";
inline constexpr const char* kAttributionTag = "x-attribution";

// Calls pVisit once for each distinct record the search tree points at; false when the tree
// is corrupt.
template <class TVisit>
bool ForEachMMDBRecord(MMDB_s& pDatabase, TVisit pVisit) {
  const std::uint32_t nodeCount = pDatabase.metadata.node_count;
  std::vector<bool> visited(nodeCount, false);
  std::unordered_set<std::uint32_t> offsets;
  std::vector<std::uint32_t> pending{0};
  while (!pending.empty()) {
    const std::uint32_t node = pending.back();
    pending.pop_back();
    if (node >= nodeCount || visited[node]) {
      continue;  // IPv4 aliases share their subtree, and a broken file must not loop
    }
    visited[node] = true;
    MMDB_search_node_s record{};
    if (MMDB_read_node(&pDatabase, node, &record) != MMDB_SUCCESS) {
      return false;
    }
    const std::pair<std::uint8_t, MMDB_entry_s> sides[] = {
        {record.left_record_type, record.left_record_entry},
        {record.right_record_type, record.right_record_entry}};
    const std::uint64_t values[] = {record.left_record, record.right_record};
    for (std::size_t side = 0; side < 2; ++side) {
      const auto& [type, entry] = sides[side];
      if (type == MMDB_RECORD_TYPE_SEARCH_NODE) {
        pending.push_back(static_cast<std::uint32_t>(values[side]));
      } else if (type == MMDB_RECORD_TYPE_DATA && offsets.insert(entry.offset).second) {
        pVisit(entry);
      }
    }
  }
  return true;
}

// The number of distinct records the search tree points at. Raises std::runtime_error for a
// corrupt tree.
inline std::uint64_t CountMMDBRecords(MMDB_s& pDatabase) {
  std::uint64_t count = 0;
  if (!ForEachMMDBRecord(pDatabase, [&](const MMDB_entry_s&) { ++count; })) {
    throw std::runtime_error("the database: the search tree is corrupt");
  }
  return count;
}

}  // namespace orbisto
