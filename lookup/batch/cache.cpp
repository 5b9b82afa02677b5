#include <orbisto/cache.h>

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "lookup/batch/sqlite_loader.h"

namespace orbisto {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr int kBusyTimeoutMs = 5000;
constexpr long long kLongestTTL = 1000LL * 366 * 86400;

struct TDatabaseCloser {
  void operator()(sqlite3* pDatabase) const noexcept { sqlite3_close_v2(pDatabase); }
};
struct TStatementFinalizer {
  void operator()(sqlite3_stmt* pStatement) const noexcept { sqlite3_finalize(pStatement); }
};
using TDatabase = std::unique_ptr<sqlite3, TDatabaseCloser>;
using TStatement = std::unique_ptr<sqlite3_stmt, TStatementFinalizer>;

// An SQLite failure with its primary result code, so Open can tell a bad file from a busy one.
class ECacheFailure : public std::runtime_error {
 public:
  ECacheFailure(int pCode, const std::string& pMessage)
      : std::runtime_error(pMessage), FCode(pCode) {}
  // Drops the extended part: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff gives 5, SQLITE_BUSY, the form
  // MeansBadFile compares with.
  int Code() const noexcept { return FCode & 0xff; }

 private:
  int FCode;
};

// The message is copied into the exception before unwinding can close the connection. A null
// handle, left when SQLite has no memory for one, falls back to the code's fixed text.
[[noreturn]] void Raise(sqlite3* pDatabase, int pCode) {
  throw ECacheFailure(pCode,
                      pDatabase != nullptr ? sqlite3_errmsg(pDatabase) : sqlite3_errstr(pCode));
}

// Only a file SQLite itself finds damaged is set aside; a file it may not open or write (its
// mode, a read-only disk, a busy lock) stays as it is and the lookups go on without it.
bool MeansBadFile(int pCode) noexcept {
  return pCode == SQLITE_CORRUPT || pCode == SQLITE_NOTADB;
}

bool MeansBusy(int pCode) noexcept {
  return pCode == SQLITE_BUSY || pCode == SQLITE_LOCKED;
}

// Wall clock, not a steady one: the stored times outlive the process and are compared by other
// processes.
long long NowMs() {
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The parent directories, each made 0700 when missing.
void MakePrivateDirectories(const fs::path& pDirectory) {
  fs::path partial;
  // For "/a/b" this tries "/", "/a" and "/a/b" in turn. A directory already there gives EEXIST and
  // keeps its mode; a bare file name has an empty parent, so nothing is made.
  for (const fs::path& part : pDirectory) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "cannot make " + partial.string());
    }
  }
}

// Why the directory is no safe place for the cache ("" when it is): as ssh checks its files,
// every directory from the root down must belong to the user or to root, and none may be
// writable by others unless sticky (/tmp), so nobody else can plant or read the records.
std::string UnsafeDirectory(const fs::path& pDirectory) {
  const uid_t me = ::geteuid();
  fs::path partial;
  for (const fs::path& part : pDirectory) {
    partial /= part;
    struct stat info {};
    if (::lstat(partial.c_str(), &info) != 0) {
      return partial.string() + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
      return partial.string() + " is not a directory";
    }
    if (info.st_uid != me && info.st_uid != 0) {
      return partial.string() + " belongs to another user";
    }
    const bool last = partial == pDirectory;
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && (last || (info.st_mode & S_ISVTX) == 0)) {
      return partial.string() + " is writable by others";
    }
    if (last && info.st_uid != me) {
      return partial.string() + " belongs to another user";
    }
  }
  return {};
}

// Made 0600 before SQLite sees it (its journal files copy the mode); never through a link.
void MakePrivateFile(const std::string& pPath, bool pCreate) {
  const int fd =
      ::open(pPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (pCreate ? O_CREAT : 0), 0600);
  if (fd < 0) {
    throw ECacheFailure(SQLITE_CANTOPEN, std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    throw ECacheFailure(SQLITE_PERM, "the file belongs to another user or is not a file");
  }
  const int changed = ::fchmod(fd, 0600);
  const int error = errno;
  ::close(fd);
  if (changed != 0) {
    throw ECacheFailure(SQLITE_PERM, std::strerror(error));
  }
}

std::string UTCStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// ---------------------------------------------------------------------------------------

class TSqliteCache final : public TOrbistoCache {
 public:
  TSqliteCache(std::string pPath, seconds pTTL, std::function<void(const std::string&)> pWarn,
               bool pCreate);

  std::optional<std::string> Get(const TOrbistoCacheScope& pScope,
                                 const std::string& pAddress) override;
  void Put(const TOrbistoCacheScope& pScope, const std::string& pAddress,
           const std::string& pRecordJSON) override;
  TStats Stats() override;
  void Clear() override;

 private:
  void SetUp();
  void Execute(const char* pSQL);
  TStatement Prepare(const char* pSQL);
  void Bind(sqlite3_stmt* pStatement, int pIndex, const std::string& pText);
  void Bind(sqlite3_stmt* pStatement, int pIndex, long long pNumber);
  // The scope's four parts and the address as ?1 to ?5.
  void BindKey(sqlite3_stmt* pStatement, const TOrbistoCacheScope& pScope,
               const std::string& pAddress);
  std::uint64_t Count(sqlite3_stmt* pStatement);
  // A failure while in use: a damaged file stops the cache (with one warning), anything else
  // (a busy file past the time-out) costs this one entry.
  void InUseFailure(int pCode);

  std::string FPath;
  long long FTTLMs;
  std::function<void(const std::string&)> FWarn;
  std::mutex FMutex;
  TDatabase FDatabase;
  // Declared after FDatabase, so they are finalized before the connection is closed.
  TStatement FGet, FPut, FCount, FCountFresh, FClear;
  // Once set it stays set: Get and Put then return at once without touching the file.
  bool FBroken = false;
};

TSqliteCache::TSqliteCache(std::string pPath, seconds pTTL,
                           std::function<void(const std::string&)> pWarn, bool pCreate)
    : FPath(std::move(pPath)),
      // Past a thousand years every entry is fresh; no overflow on the way.
      FTTLMs(std::clamp<long long>(pTTL.count(), 0, kLongestTTL) * 1000),
      FWarn(std::move(pWarn)) {
  MakePrivateFile(FPath, pCreate);
  sqlite3* database = nullptr;
  const int rc =
      sqlite3_open_v2(FPath.c_str(), &database,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  FDatabase.reset(database);
  if (rc != SQLITE_OK) {
    Raise(database, rc);
  }
  sqlite3_extended_result_codes(database, 1);
  // Other processes may hold the file for a moment; WAL lets readers and one writer overlap.
  sqlite3_busy_timeout(database, kBusyTimeoutMs);
  SetUp();
  FGet = Prepare(
      "SELECT record FROM scoped_records WHERE provider = ?1 AND base_url = ?2 AND language = ?3"
      " AND key_digest = ?4 AND address = ?5 AND stored > ?6");
  FPut = Prepare(
      "INSERT OR REPLACE INTO scoped_records"
      " (provider, base_url, language, key_digest, address, stored, record)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  FCount = Prepare("SELECT COUNT(*) FROM scoped_records");
  FCountFresh = Prepare("SELECT COUNT(*) FROM scoped_records WHERE stored > ?1");
  FClear = Prepare("DELETE FROM scoped_records");
}

// Switching a new file to WAL answers "busy" at once, without the busy handler, while another
// process does the same: the set-up is tried again, within the busy time-out, until it holds.
void TSqliteCache::SetUp() {
  const auto deadline = steady_clock::now() + milliseconds(kBusyTimeoutMs);
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<int> pause(5, 25);
  while (true) {
    try {
      Execute("PRAGMA journal_mode=WAL");
      Execute("PRAGMA synchronous=NORMAL");
      // An entry names the server and the key it came from. The entries of the first layout
      // (table "records": by service, address and language alone) cannot say so, and are
      // never read.
      Execute(
          "CREATE TABLE IF NOT EXISTS scoped_records ("
          " provider TEXT NOT NULL, base_url TEXT NOT NULL, language TEXT NOT NULL,"
          " key_digest TEXT NOT NULL, address TEXT NOT NULL,"
          " stored INTEGER NOT NULL, record TEXT NOT NULL,"
          " PRIMARY KEY (provider, base_url, language, key_digest, address)) WITHOUT ROWID");
      return;
    } catch (const ECacheFailure& e) {
      if (!MeansBusy(e.Code()) || steady_clock::now() >= deadline) {
        throw;
      }
    }
    std::this_thread::sleep_for(milliseconds(pause(random)));
  }
}

void TSqliteCache::Execute(const char* pSQL) {
  const int rc = sqlite3_exec(FDatabase.get(), pSQL, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Raise(FDatabase.get(), rc);
  }
}

TStatement TSqliteCache::Prepare(const char* pSQL) {
  sqlite3_stmt* statement = nullptr;
  const int rc =
      sqlite3_prepare_v3(FDatabase.get(), pSQL, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  TStatement owned(statement);
  if (rc != SQLITE_OK) {
    Raise(FDatabase.get(), rc);
  }
  return owned;
}

void TSqliteCache::Bind(sqlite3_stmt* pStatement, int pIndex, const std::string& pText) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the statement does not depend on pText
  // outliving this call.
  const int rc = sqlite3_bind_text(pStatement, pIndex, pText.data(), static_cast<int>(pText.size()),
                                   SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) {
    Raise(FDatabase.get(), rc);
  }
}

void TSqliteCache::Bind(sqlite3_stmt* pStatement, int pIndex, long long pNumber) {
  const int rc = sqlite3_bind_int64(pStatement, pIndex, pNumber);
  if (rc != SQLITE_OK) {
    Raise(FDatabase.get(), rc);
  }
}

void TSqliteCache::InUseFailure(int pCode) {
  if (MeansBusy(pCode) || pCode == SQLITE_FULL || pCode == SQLITE_NOMEM ||
      pCode == SQLITE_INTERRUPT || FBroken) {
    return;
  }
  FBroken = true;
  if (FWarn) {
    FWarn("The cache " + FPath + (MeansBadFile(pCode) ? " is damaged (" : " cannot be used (") +
          sqlite3_errstr(pCode) + "); lookups go on without it.");
  }
}

// Statements are reset on every way out, so none keeps a read transaction open.
struct TResetOnExit {
  sqlite3_stmt* Statement;
  // Users declare this after their lock, so it runs before the mutex is released. sqlite3_reset
  // repeats the last step's error, which the caller has already dealt with.
  ~TResetOnExit() {
    sqlite3_reset(Statement);
    sqlite3_clear_bindings(Statement);
  }
};

void TSqliteCache::BindKey(sqlite3_stmt* pStatement, const TOrbistoCacheScope& pScope,
                           const std::string& pAddress) {
  Bind(pStatement, 1, pScope.Provider);
  Bind(pStatement, 2, pScope.BaseURL);
  Bind(pStatement, 3, pScope.Language);
  Bind(pStatement, 4, pScope.KeyDigest);
  Bind(pStatement, 5, pAddress);
}

std::optional<std::string> TSqliteCache::Get(const TOrbistoCacheScope& pScope,
                                             const std::string& pAddress) {
  std::lock_guard lock(FMutex);
  if (FBroken) {
    return std::nullopt;
  }
  const TResetOnExit reset{FGet.get()};
  try {
    BindKey(FGet.get(), pScope, pAddress);
    Bind(FGet.get(), 6, NowMs() - FTTLMs);
  } catch (const ECacheFailure& e) {
    InUseFailure(e.Code());
    return std::nullopt;
  }
  const int rc = sqlite3_step(FGet.get());
  if (rc == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FGet.get(), 0));
    const int bytes = sqlite3_column_bytes(FGet.get(), 0);
    return text != nullptr ? std::string(text, static_cast<std::size_t>(bytes)) : std::string();
  }
  if (rc != SQLITE_DONE) {
    InUseFailure(rc & 0xff);
  }
  return std::nullopt;
}

void TSqliteCache::Put(const TOrbistoCacheScope& pScope, const std::string& pAddress,
                       const std::string& pRecordJSON) {
  std::lock_guard lock(FMutex);
  if (FBroken) {
    return;
  }
  const TResetOnExit reset{FPut.get()};
  try {
    BindKey(FPut.get(), pScope, pAddress);
    Bind(FPut.get(), 6, NowMs());
    Bind(FPut.get(), 7, pRecordJSON);
  } catch (const ECacheFailure& e) {
    InUseFailure(e.Code());
    return;
  }
  const int rc = sqlite3_step(FPut.get());
  if (rc != SQLITE_DONE) {
    InUseFailure(rc & 0xff);
  }
}

// Parameters must be bound beforehand. COUNT(*) gives a row even for an empty table, so any other
// result is a failure.
std::uint64_t TSqliteCache::Count(sqlite3_stmt* pStatement) {
  const TResetOnExit reset{pStatement};
  const int rc = sqlite3_step(pStatement);
  if (rc != SQLITE_ROW) {
    Raise(FDatabase.get(), rc);
  }
  return static_cast<std::uint64_t>(sqlite3_column_int64(pStatement, 0));
}

TOrbistoCache::TStats TSqliteCache::Stats() {
  std::lock_guard lock(FMutex);
  TStats stats;
  stats.Path = FPath;
  stats.Entries = Count(FCount.get());
  // Count clears this binding again on its way out.
  Bind(FCountFresh.get(), 1, NowMs() - FTTLMs);
  stats.Fresh = Count(FCountFresh.get());
  std::error_code error;
  // Measures the main file only; recent writes may still sit in the "-wal" file beside it.
  const auto bytes = fs::file_size(FPath, error);
  stats.Bytes = error ? 0 : static_cast<std::uint64_t>(bytes);
  return stats;
}

void TSqliteCache::Clear() {
  std::lock_guard lock(FMutex);
  {
    // The block ends the DELETE before VACUUM, which SQLite refuses while a statement is active.
    const TResetOnExit reset{FClear.get()};
    const int rc = sqlite3_step(FClear.get());
    if (rc != SQLITE_DONE) {
      Raise(FDatabase.get(), rc);
    }
  }
  // Gives the space back; another process reading just now only means it stays for later.
  sqlite3_exec(FDatabase.get(), "VACUUM", nullptr, nullptr, nullptr);
  // In WAL mode VACUUM writes the rebuilt database to the log; this moves it into the main file
  // and cuts the log to nothing.
  sqlite3_exec(FDatabase.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

// When no file can be had: stores nothing, so lookups go on as without a cache.
class TNoCache final : public TOrbistoCache {
 public:
  explicit TNoCache(std::string pPath) : FPath(std::move(pPath)) {}
  std::optional<std::string> Get(const TOrbistoCacheScope&, const std::string&) override {
    return std::nullopt;
  }
  void Put(const TOrbistoCacheScope&, const std::string&, const std::string&) override {}
  TStats Stats() override { return TStats{FPath, 0, 0, 0}; }
  void Clear() override {}
  bool Usable() const override { return false; }

 private:
  std::string FPath;
};

// Renames the file out of the way, with its journal files removed; the name it was given,
// or nullopt (with the reason in pWhy) when it could not be renamed.
std::optional<std::string> SetAside(const std::string& pPath, std::string& pWhy) {
  const std::string aside = pPath + ".corrupt-" + UTCStamp();
  std::error_code error;
  fs::rename(pPath, aside, error);
  if (error) {
    pWhy = error.message();
    return std::nullopt;
  }
  fs::remove(pPath + "-wal", error);
  fs::remove(pPath + "-shm", error);
  return aside;
}

// The home directory: $HOME when absolute, else the user's entry in the password database.
std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') {
    return home;
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

constexpr const char* kWithout = "; lookups go on without it.";

std::shared_ptr<TOrbistoCache> OpenAt(const std::string& pPath, seconds pTTL,
                                      const std::function<void(const std::string&)>& pWarn,
                                      bool pCreate) {
  const auto without = [&](const std::string& pText) -> std::shared_ptr<TOrbistoCache> {
    if (pWarn) {
      pWarn(pText + kWithout);
    }
    return std::make_shared<TNoCache>(pPath);
  };
  if (pPath.empty() || fs::path(pPath).is_relative()) {
    return without("No cache: there is no home directory to keep it in (HOME is unset)");
  }
  const fs::path directory = fs::path(pPath).parent_path();
  if (pCreate) {
    try {
      MakePrivateDirectories(directory);
    } catch (const std::exception& e) {
      return without("The cache " + pPath + " cannot be made (" + e.what() + ")");
    }
  }
  if (const std::string unsafe = UnsafeDirectory(directory); !unsafe.empty()) {
    return without("The cache " + pPath + " is not in a safe place (" + unsafe + ")");
  }
  try {
    LoadSqlite();
  } catch (const std::runtime_error& e) {
    return without(std::string("No cache: ") + e.what());
  }
  try {
    return std::make_shared<TSqliteCache>(pPath, pTTL, pWarn, pCreate);
  } catch (const ECacheFailure& e) {
    if (!MeansBadFile(e.Code()) || !pCreate) {
      return without("The cache " + pPath + " cannot be used (" + e.what() + ")");
    }
    std::string why;
    const auto aside = SetAside(pPath, why);
    if (!aside) {
      return without("The cache " + pPath + " is damaged (" + e.what() +
                     ") and cannot be set aside (" + why + ")");
    }
    if (pWarn) {
      pWarn("The cache " + pPath + " could not be read (" + e.what() + "); it was set aside as " +
            *aside + " and a new one started.");
    }
  }
  try {
    return std::make_shared<TSqliteCache>(pPath, pTTL, pWarn, true);
  } catch (const ECacheFailure& e) {
    return without("The cache " + pPath + " cannot be made (" + e.what() + ")");
  }
}

}  // namespace

std::string TOrbistoCache::DefaultPath() {
  const char* cacheHome = std::getenv("XDG_CACHE_HOME");
  if (cacheHome != nullptr && *cacheHome == '/') {
    return (fs::path(cacheHome) / "orbisto" / "cache.sqlite").string();
  }
  // Never a relative path: without a home there is no cache.
  const std::string home = HomeDirectory();
  return home.empty() ? std::string() : (fs::path(home) / ".cache/orbisto/cache.sqlite").string();
}

std::shared_ptr<TOrbistoCache> TOrbistoCache::Open(
    const std::string& pPath, seconds pTTL, const std::function<void(const std::string&)>& pWarn) {
  return OpenAt(pPath, pTTL, pWarn, true);
}

std::shared_ptr<TOrbistoCache> TOrbistoCache::OpenExisting(
    const std::string& pPath, const std::function<void(const std::string&)>& pWarn) {
  struct stat info {};
  if (!pPath.empty() && ::lstat(pPath.c_str(), &info) != 0 && errno == ENOENT) {
    return nullptr;
  }
  return OpenAt(pPath, hours(24), pWarn, false);
}

}  // namespace orbisto
