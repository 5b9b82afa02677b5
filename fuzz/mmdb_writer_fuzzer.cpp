// The MMDB writer on fuzzed ranges: whatever ranges it takes, the file it writes opens in
// libmaxminddb, and the first and last address of every range find the record of the last
// range that covers them (later ranges win); the record walker counts the file's records
// without failing.
#include <maxminddb.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/offline_request.h"
#include "lookup/core/offline/database_files.h"
#include "lookup/helpers/database_build.h"
#include "lookup/helpers/mmdb_writer.h"

namespace orbisto::fuzz {
namespace {

const std::string& FilePath() {
  static const std::string path = [] {
    std::string folder = (std::filesystem::temp_directory_path() / "orbisto-fuzz-XXXXXX").string();
    ORBISTO_FUZZ_CHECK(::mkdtemp(folder.data()) != nullptr);
    return folder + "/writer.mmdb";
  }();
  return path;
}

struct TRange {
  TMMDBBits First;
  TMMDBBits Last;
  std::uint32_t Id;
};

// The record id an address should find: the last range holding it, or -1.
long Expected(const std::vector<TRange>& pRanges, const TMMDBBits& pAddress) {
  long id = -1;
  for (const TRange& range : pRanges) {
    if (!(pAddress < range.First) && !(range.Last < pAddress)) {
      id = range.Id;
    }
  }
  return id;
}

long Found(MMDB_s& pDatabase, const TMMDBBits& pAddress) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  std::memcpy(&address.sin6_addr, pAddress.data(), 16);
  int error = MMDB_SUCCESS;
  MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(&pDatabase, reinterpret_cast<const sockaddr*>(&address), &error);
  ORBISTO_FUZZ_CHECK(error == MMDB_SUCCESS);
  if (!result.found_entry) {
    return -1;
  }
  MMDB_entry_data_s data;
  ORBISTO_FUZZ_CHECK(MMDB_get_value(&result.entry, &data, "n", nullptr) == MMDB_SUCCESS);
  ORBISTO_FUZZ_CHECK(data.has_data && data.type == MMDB_DATA_TYPE_UINT32);
  return data.uint32;
}

}  // namespace
}  // namespace orbisto::fuzz

// Each 34 bytes: flags (bit 0: IPv4), 16 bytes of the first address, 16 of the last, an id.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t pSize) {
  using namespace orbisto;
  using namespace orbisto::fuzz;
  constexpr std::size_t kChunk = 34;
  TMMDBWriter writer(6, {"Fuzz-ASN", "fuzzed ranges", {"en"}, 1},
                     pData != nullptr && pSize > 0 ? (pData[0] % 2 == 0 ? 0 : 24) : 0);
  std::vector<TRange> ranges;
  for (std::size_t at = 1; at + kChunk <= pSize && ranges.size() < 64; at += kChunk) {
    const std::uint8_t* chunk = pData + at;
    const bool ipv4 = (chunk[0] & 1) != 0;
    TRange range{};
    std::memcpy(range.First.data(), chunk + 1, 16);
    std::memcpy(range.Last.data(), chunk + 17, 16);
    range.Id = chunk[33];
    if (ipv4) {
      std::memset(range.First.data(), 0, 12);
      std::memset(range.Last.data(), 0, 12);
    }
    try {
      writer.InsertRange(ipv4, range.First, range.Last,
                         writer.AddRecord(MMDBMap({{"n", MMDBUInt32(range.Id)}})));
    } catch (const std::invalid_argument&) {
      continue;  // refused whole: nothing of it went in
    }
    ranges.push_back(range);
  }
  std::string bytes;
  try {
    bytes = writer.Build();
  } catch (const std::length_error&) {
    return 0;  // 24-bit records too small for what came: refused, never written wrong
  }
  {
    // No fsync here: a run would spend its time waiting for the disk.
    std::ofstream out(FilePath(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ORBISTO_FUZZ_CHECK(static_cast<bool>(out.flush()));
  }
  MMDB_s database{};
  ORBISTO_FUZZ_CHECK(MMDB_open(FilePath().c_str(), MMDB_MODE_MMAP, &database) == MMDB_SUCCESS);
  for (const TRange& range : ranges) {
    ORBISTO_FUZZ_CHECK(Found(database, range.First) == Expected(ranges, range.First));
    ORBISTO_FUZZ_CHECK(Found(database, range.Last) == Expected(ranges, range.Last));
  }
  ORBISTO_FUZZ_CHECK(CountMMDBRecords(database) <= ranges.size());
  MMDB_close(&database);
  return 0;
}
