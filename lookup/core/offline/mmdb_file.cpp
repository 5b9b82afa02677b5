#include "lookup/core/offline/mmdb_file.h"
#include "lookup/platform/fork_safe.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lookup/platform/text.h"

namespace orbisto {

namespace {

// What tells one file at a path from its replacement.
struct TFileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  std::int64_t ModifiedNs = 0;

  bool operator==(const TFileIdentity&) const = default;
};

TFileIdentity IdentityOf(const std::string& pPath) {
  struct stat info {};
  if (::stat(pPath.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      throw EMMDBFileError("the file does not exist");
    }
    throw EMMDBFileError(std::string("the file cannot be read (") + std::strerror(error) + ")");
  }
  if (!S_ISREG(info.st_mode)) {
    throw EMMDBFileError("it is not a regular file");
  }
  if (info.st_size == 0) {
    throw EMMDBFileError("the file is empty");
  }
  return {info.st_dev, info.st_ino, info.st_size,
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::string OpenFailure(int pStatus, int pErrno) {
  switch (pStatus) {
    case MMDB_FILE_OPEN_ERROR:
      return std::string("the file cannot be read (") + std::strerror(pErrno) + ")";
    case MMDB_INVALID_METADATA_ERROR:
    case MMDB_UNKNOWN_DATABASE_FORMAT_ERROR:
      return "it is not an MMDB database, or it is truncated or corrupt";
    case MMDB_CORRUPT_SEARCH_TREE_ERROR:
    case MMDB_INVALID_DATA_ERROR:
      return "the database is corrupt";
    default:
      return std::string("libmaxminddb refused it (") + MMDB_strerror(pStatus) + ")";
  }
}

// Weak, so a map lives exactly as long as a lookup or a thread still holds it.
struct TRegistered {
  TFileIdentity Identity;
  std::weak_ptr<const TMMDBFile> File;
};

// The process-wide maps, one per path.
TForkSafeMutex gRegistryLock;
std::unordered_map<std::string, TRegistered>& Registry() {
  static std::unordered_map<std::string, TRegistered> registry;
  return registry;
}

std::shared_ptr<const TMMDBFile> Shared(const std::string& pPath, const TFileIdentity& pIdentity) {
  const std::lock_guard lock(gRegistryLock);
  auto& registry = Registry();
  if (registry.size() >= 64) {
    // Paths nobody holds any more (temporary files) would otherwise pile up.
    std::erase_if(registry, [](const auto& pEntry) { return pEntry.second.File.expired(); });
  }
  TRegistered& slot = registry[pPath];
  std::shared_ptr<const TMMDBFile> file = slot.File.lock();
  if (!file || !(slot.Identity == pIdentity)) {
    slot.File.reset();  // a failed open leaves nothing behind
    file = std::make_shared<const TMMDBFile>(pPath);
    slot.File = file;
    slot.Identity = pIdentity;
  }
  return file;
}

// Each thread keeps the maps it uses behind a holder of its own, so handing one out to a
// lookup counts references on that thread's block, not on one block all threads contend for.
struct TThreadHold {
  std::shared_ptr<const TMMDBFile> File;
};

struct TThreadSlot {
  std::string Path;
  TFileIdentity Identity;
  std::chrono::steady_clock::time_point Checked;
  std::shared_ptr<TThreadHold> Hold;
};

constexpr std::size_t kThreadSlots = 4;

}  // namespace

TMMDBFile::TMMDBFile(const std::string& pPath) {
  errno = 0;
  const int status = MMDB_open(pPath.c_str(), MMDB_MODE_MMAP, &FHandle);
  if (status != MMDB_SUCCESS) {
    const int error = errno;
    // MMDB_open cleans up after itself on failure.
    throw EMMDBFileError(OpenFailure(status, error));
  }
  if (FHandle.metadata.ip_version == 6) {
    // 96 zero bits down from the root; a record that ends the walk early stands for them all.
    const std::uint32_t nodes = FHandle.metadata.node_count;
    for (int depth = 0; depth < 96 && FIPv4Start < nodes; ++depth) {
      MMDB_search_node_s node{};
      if (MMDB_read_node(&FHandle, FIPv4Start, &node) != MMDB_SUCCESS) {
        MMDB_close(&FHandle);
        throw EMMDBFileError("the database is corrupt");
      }
      FIPv4Start = static_cast<std::uint32_t>(node.left_record);
    }
  }
  FPrefixes[0].reset(static_cast<std::uint64_t*>(std::calloc(std::size_t{1} << kPrefixBits, 8)));
  if (FHandle.metadata.ip_version == 6) {
    FPrefixes[1].reset(static_cast<std::uint64_t*>(std::calloc(std::size_t{1} << kPrefixBits, 8)));
  }
  const std::string type = DatabaseType();
  const bool locations = ContainsText(type, "City") || ContainsText(type, "Country") ||
                         ContainsText(type, "Location") || ContainsText(type, "Enterprise");
  FNetworks = ContainsText(type, "ASN") || ContainsText(type, "ISP");
  FNetworksOnly = ContainsText(type, "ASN") || (ContainsText(type, "ISP") && !locations);
}

TMMDBFile::~TMMDBFile() {
  MMDB_close(&FHandle);
}

void TMMDBFile::TFree::operator()(std::uint64_t* pSlots) const noexcept {
  std::free(pSlots);
}

std::string TMMDBFile::DatabaseType() const {
  return FHandle.metadata.database_type != nullptr ? FHandle.metadata.database_type : "";
}

std::shared_ptr<const TMMDBFile> AcquireMMDBFile(const std::string& pPath,
                                                 std::chrono::steady_clock::time_point pNow) {
  thread_local std::vector<TThreadSlot> slots;
  TThreadSlot* slot = nullptr;
  for (TThreadSlot& candidate : slots) {
    if (candidate.Path == pPath) {
      slot = &candidate;
      break;
    }
  }
  const auto now = pNow;
  if (slot != nullptr && now - slot->Checked < kMMDBRecheckInterval) {
    return {slot->Hold, slot->Hold->File.get()};
  }
  const TFileIdentity identity = IdentityOf(pPath);
  if (slot != nullptr && slot->Identity == identity) {
    slot->Checked = now;
    return {slot->Hold, slot->Hold->File.get()};
  }
  auto hold = std::make_shared<TThreadHold>(TThreadHold{Shared(pPath, identity)});
  if (slot == nullptr) {
    if (slots.size() == kThreadSlots) {
      slots.erase(slots.begin());  // the oldest path goes
    }
    slot = &slots.emplace_back(TThreadSlot{pPath, {}, {}, nullptr});
  }
  slot->Identity = identity;
  slot->Checked = now;
  slot->Hold = std::move(hold);
  return {slot->Hold, slot->Hold->File.get()};
}

}  // namespace orbisto
