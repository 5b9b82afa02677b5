// MMDB database files opened once per path and shared by every thread: a file is mapped
// (MMDB_MODE_MMAP) at its first use and mapped again when the path names another file (a new
// inode, size or modification time). A map stays valid for as long as someone holds it.
#pragma once

#include <maxminddb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace orbisto {

// A file that cannot serve as a database; the message says why, without the path.
class EMMDBFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One open database; closed when the last holder lets go.
class TMMDBFile {
 public:
  // Raises EMMDBFileError when libmaxminddb does not take the file.
  explicit TMMDBFile(const std::string& pPath);
  ~TMMDBFile();
  TMMDBFile(const TMMDBFile&) = delete;
  TMMDBFile& operator=(const TMMDBFile&) = delete;

  // libmaxminddb only reads an open database, so any number of threads may use it at once.
  MMDB_s* Handle() const noexcept { return &FHandle; }
  // The metadata's database_type ("GeoLite2-City", "city ipv4"); empty when it has none.
  std::string DatabaseType() const;
  bool HoldsIPv6() const noexcept { return FHandle.metadata.ip_version == 6; }
  // What database_type says the file holds, so a city file and an ASN file are never mixed
  // up: "GeoLite2-ASN" and "GeoIP2-ISP" hold networks, and only networks, while
  // "DBIP-Location-ISP" holds locations as well. Judged once, when the file is opened.
  bool HoldsNetworks() const noexcept { return FNetworks; }
  bool HoldsNetworksOnly() const noexcept { return FNetworksOnly; }
  // Where IPv4 addresses start in an IPv6 tree: the node (or record) at ::/96.
  std::uint32_t IPv4StartNode() const noexcept { return FIPv4Start; }

  // Where walks stand once past the first kPrefixBits bits of an address, by those bits:
  // 0 while no walk has been there, else the depth reached (the walk may end sooner) above
  // the node's number. Walks learn them as they go, so a batch skips the tree's top levels.
  // From the root, or (pFromIPv4Start) from IPv4StartNode; null when there is no room.
  // Read and set as std::atomic_ref: a slot only ever takes the one value the tree gives it.
  static constexpr int kPrefixBits = 16;
  std::uint64_t* PrefixSlots(bool pFromIPv4Start) const noexcept {
    return FPrefixes[pFromIPv4Start ? 1 : 0].get();
  }

 private:
  struct TFree {
    void operator()(std::uint64_t* pSlots) const noexcept;
  };

  mutable MMDB_s FHandle{};
  std::uint32_t FIPv4Start = 0;
  // Zeroed pages from the system: only those the walks reach take memory.
  std::unique_ptr<std::uint64_t[], TFree> FPrefixes[2];
  bool FNetworks = false;
  bool FNetworksOnly = false;
};

// How long a thread trusts what it last saw at a path. A stat costs about as much as a whole
// lookup, so each thread looks at each path at most this often; a file replaced longer ago
// than this is what the next lookup reads.
inline constexpr std::chrono::milliseconds kMMDBRecheckInterval{1};

// The current database at pPath. The path is looked at (one stat) when this thread has not
// looked for kMMDBRecheckInterval; only a change goes to the shared registry, whose open map
// serves every thread. Raises EMMDBFileError for a missing, unreadable, empty or broken file;
// nothing is remembered about a failure, so the next call tries again. pNow is the moment of
// the call: a lookup that acquires several files reads the clock once for all of them.
std::shared_ptr<const TMMDBFile> AcquireMMDBFile(
    const std::string& pPath,
    std::chrono::steady_clock::time_point pNow = std::chrono::steady_clock::now());

}  // namespace orbisto
