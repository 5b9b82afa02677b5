/*
 * Turns file paths, the installed data or the environment into a database object, and keeps the
 * one the process uses by default. Open and OpenInstalled try the files before they return an
 * object, while FromEnvironment and Default leave a bad file to be found by a lookup. Lookups
 * don't copy the settings: they get a shared pointer to them that keeps a per-thread holder alive,
 * and through it the database. The default sits behind a lock, and a generation count tells each
 * thread when its cached holder is out of date.
 */
#include <orbisto/database.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <orbisto/offline.h>
#include "lookup/core/offline/mmdb.h"
#include "lookup/core/offline/mmdb_file.h"
#include "lookup/core/offline/zone_table.h"
#include "lookup/platform/fork_safe.h"

namespace orbisto {

namespace {

// The process's default database, and a count that moves whenever it is replaced. Never
// destroyed: a thread still looking up while the process exits must not meet it half gone.
struct TDefault {
  TForkSafeMutex Lock;  // a forked child may need the default
  std::shared_ptr<const TOrbistoDatabase> Database;
};
TDefault& DefaultState() {
  static TDefault* const state = new TDefault;
  return *state;
}
// Starts at 1 while a thread's remembered generation starts at 0, so a thread's first look counts
// as outdated.
std::atomic<std::uint64_t> gDefaultGeneration{1};

// Paths is filled by copying before pSettings is moved from, so the move has to stay last.
// CityFile is set just when one file serves both families; with a pair it stays empty.
std::unique_ptr<TOrbistoDatabase::TImpl> ImplOf(TMMDBSettings pSettings) {
  auto impl = std::make_unique<TOrbistoDatabase::TImpl>();
  impl->Paths.IPv4File = pSettings.IPv4File;
  impl->Paths.IPv6File = pSettings.IPv6File;
  if (pSettings.IPv4File == pSettings.IPv6File) {
    impl->Paths.CityFile = pSettings.IPv4File;
  }
  impl->Paths.ASNFile = pSettings.ASNFile;
  impl->Paths.ZoneTable = pSettings.ZoneTable;
  impl->Settings = std::move(pSettings);
  return impl;
}

bool Exists(const std::string& pPath) {
  struct stat info {};
  return ::stat(pPath.c_str(), &info) == 0;
}

[[noreturn]] void FailOpen(const TMMDBSettings& pSettings, bool pASN, const std::string& pPath,
                           const std::string& pReason) {
  throw EOrbistoRequestException(orbEXCEPTION_UNKNOWN, std::string(kServiceMMDB.ID), pPath, 0, {},
                                 {}, MMDBFileFailure(pSettings, pASN, pPath, pReason));
}

// What Open promises: every file named serves, so the first lookup cannot fail for a file.
void Check(const TMMDBSettings& pSettings) {
  // With a single city file both entries name the same path, and the second pass merely repeats
  // the first.
  for (const std::string* path : {&pSettings.IPv4File, &pSettings.IPv6File}) {
    try {
      AcquireMMDBCityFile(*path);
    } catch (const EMMDBFileError& e) {
      FailOpen(pSettings, false, *path, e.what());
    }
  }
  // An installed ASN file is optional: a missing one is skipped here, and for an unusable one
  // AcquireMMDBASNFile returns nullptr rather than raising. A file the caller named must load, or
  // the open fails.
  if (!pSettings.ASNFile.empty() && !(pSettings.ASNInstalled && !Exists(pSettings.ASNFile))) {
    try {
      AcquireMMDBASNFile(pSettings);
    } catch (const EMMDBFileError& e) {
      FailOpen(pSettings, true, pSettings.ASNFile, e.what());
    }
  }
  if (pSettings.ZoneTableGiven) {
    try {
      // Built just to learn whether it loads, and dropped at the end of the block. A table nobody
      // named is not tried, so its absence does not stop an open.
      const TZoneTable table(pSettings.ZoneTable);
    } catch (const EZoneTableError& e) {
      throw EOrbistoRequestException(
          orbEXCEPTION_UNKNOWN, std::string(kServiceMMDB.ID), pSettings.ZoneTable, 0, {}, {},
          "The zone table, " + pSettings.ZoneTable + ", cannot be used: " + e.what() + ".");
    }
  }
}

// This thread's holder of a database: a lookup counts its reference here, on a block no other
// thread touches, rather than on the database's own.
struct TThreadHold {
  std::shared_ptr<const TOrbistoDatabase> Database;
};

// Returns a pointer to the database's settings that shares ownership of the slot's holder, not of
// the database directly. Each thread has four slots, refilled in turn: a fifth distinct database
// takes slot 0 again. A result handed out earlier stays valid after that, since it keeps the
// replaced holder alive. A slot also keeps its database open until it is refilled or the thread
// ends.
std::shared_ptr<const TMMDBSettings> HeldOnThisThread(
    const std::shared_ptr<const TOrbistoDatabase>& pDatabase) {
  constexpr std::size_t kSlots = 4;
  thread_local std::array<std::shared_ptr<TThreadHold>, kSlots> slots;
  thread_local std::size_t next = 0;
  for (const auto& slot : slots) {
    if (slot && slot->Database == pDatabase) {
      return {slot, &slot->Database->Impl().Settings};
    }
  }
  auto& slot = slots[next];
  next = (next + 1) % kSlots;
  slot = std::make_shared<TThreadHold>(TThreadHold{pDatabase});
  return {slot, &slot->Database->Impl().Settings};
}

}  // namespace

TOrbistoDatabase::TOrbistoDatabase(std::unique_ptr<TImpl> pImpl) : FImpl(std::move(pImpl)) {}

TOrbistoDatabase::~TOrbistoDatabase() = default;

std::shared_ptr<const TOrbistoDatabase> TOrbistoDatabase::Open(
    const TOrbistoDatabasePaths& pPaths) {
  TMMDBSettings settings;
  settings.Installed = false;
  settings.Explicit = true;
  if (!pPaths.CityFile.empty()) {
    // One file for both families and a pair exclude each other; even one half of a pair beside
    // CityFile is refused. A half pair alone is refused further down.
    if (!pPaths.IPv4File.empty() || !pPaths.IPv6File.empty()) {
      throw std::invalid_argument("A database takes one city file or an IPv4 and IPv6 pair.");
    }
    settings.IPv4File = pPaths.CityFile;
    settings.IPv6File = pPaths.CityFile;
  } else if (!pPaths.IPv4File.empty() && !pPaths.IPv6File.empty()) {
    settings.IPv4File = pPaths.IPv4File;
    settings.IPv6File = pPaths.IPv6File;
  } else {
    throw std::invalid_argument("A database needs a city file, or an IPv4 and an IPv6 file.");
  }
  settings.ASNFile = pPaths.ASNFile;
  if (!pPaths.ZoneTable.empty()) {
    settings.ZoneTable = pPaths.ZoneTable;
    settings.ZoneTableGiven = true;
  } else {
    // ZoneTableGiven is not set here, so Check passes over the installed table and a missing one
    // does not fail the open.
    settings.ZoneTable = InstalledDataDirectory() + kInstalledZoneTable;
  }
  Check(settings);
  return std::shared_ptr<const TOrbistoDatabase>(new TOrbistoDatabase(ImplOf(std::move(settings))));
}

std::shared_ptr<const TOrbistoDatabase> TOrbistoDatabase::OpenInstalled() {
  const std::string directory = InstalledDataDirectory();
  TMMDBSettings settings;
  settings.IPv4File = directory + kInstalledIPv4File;
  settings.IPv6File = directory + kInstalledIPv6File;
  settings.ASNFile = directory + kInstalledASNFile;
  settings.ASNInstalled = true;
  settings.ZoneTable = directory + kInstalledZoneTable;
  Check(settings);
  return std::shared_ptr<const TOrbistoDatabase>(new TOrbistoDatabase(ImplOf(std::move(settings))));
}

// Nothing is opened here: a wrong path in a variable shows up at the first lookup, not in this
// call.
std::shared_ptr<const TOrbistoDatabase> TOrbistoDatabase::FromEnvironment() {
  return std::shared_ptr<const TOrbistoDatabase>(
      new TOrbistoDatabase(ImplOf(MMDBSettingsFromEnvironment())));
}

// The database is made under the lock, so threads that arrive together share one object. After
// SetDefault with nullptr, the next call reads the environment afresh.
std::shared_ptr<const TOrbistoDatabase> TOrbistoDatabase::Default() {
  TDefault& state = DefaultState();
  const std::lock_guard lock(state.Lock);
  if (!state.Database) {
    state.Database = FromEnvironment();
  }
  return state.Database;
}

void TOrbistoDatabase::SetDefault(std::shared_ptr<const TOrbistoDatabase> pDatabase) {
  TDefault& state = DefaultState();
  std::shared_ptr<const TOrbistoDatabase> old;
  {
    const std::lock_guard lock(state.Lock);
    old = std::exchange(state.Database, std::move(pDatabase));
    // Moved after the exchange and inside the lock. The release pairs with the acquire load in
    // HeldMMDBSettings: a thread that sees the new count and then calls Default gets the new
    // database or a later one.
    gDefaultGeneration.fetch_add(1, std::memory_order_release);
  }
  // The old one goes outside the lock, once no thread holds it any more.
}

// shared_from_this needs the object to be owned by a shared_ptr, as the factories here arrange.
// The provider's settings then keep the database alive for as long as the provider or its request
// exists.
std::shared_ptr<IOrbistoResponse> TOrbistoDatabase::LookUp(const std::string& pAddress,
                                                           const std::string& pLanguage) const {
  const auto provider =
      std::make_shared<TOrbistoProviderMMDB>(HeldMMDBSettings(shared_from_this()), pAddress);
  const auto request = provider->GetRequest();
  if (!pLanguage.empty()) {
    request->SetResponseLanguage(pLanguage);
  }
  return request->Execute();
}

std::vector<TOrbistoDatabaseFile> TOrbistoDatabase::Files(bool pCount) const {
  return DescribeMMDBFiles(FImpl->Settings, pCount);
}

const TOrbistoDatabasePaths& TOrbistoDatabase::Paths() const noexcept {
  return FImpl->Paths;
}

bool TOrbistoDatabase::Installed() const noexcept {
  return FImpl->Settings.Installed;
}

std::shared_ptr<const TMMDBSettings> HeldMMDBSettings(
    const std::shared_ptr<const TOrbistoDatabase>& pDatabase) {
  return HeldOnThisThread(pDatabase);
}

std::shared_ptr<const TMMDBSettings> HeldMMDBSettings(const TOrbistoSettings* pSettings) {
  if (pSettings != nullptr && pSettings->Database) {
    return HeldOnThisThread(pSettings->Database);
  }
  // The default as this thread last took it; looked at again only when it was replaced.
  thread_local std::uint64_t generation = 0;
  thread_local std::shared_ptr<TThreadHold> hold;
  // The count is read before the default is taken. If a replacement lands in between, the thread
  // stores the new database with the old count and merely takes it again next time. Read the other
  // way round, it could pair the old database with the new count and keep it.
  const std::uint64_t current = gDefaultGeneration.load(std::memory_order_acquire);
  if (generation != current || !hold) {
    hold = std::make_shared<TThreadHold>(TThreadHold{TOrbistoDatabase::Default()});
    generation = current;
  }
  return {hold, &hold->Database->Impl().Settings};
}

std::vector<TOrbistoDatabaseFile> OrbistoOfflineDatabaseFiles(bool pCount) {
  return TOrbistoDatabase::Default()->Files(pCount);
}

}  // namespace orbisto
