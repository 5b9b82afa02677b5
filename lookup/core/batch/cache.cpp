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

#include "lookup/core/batch/sqlite_loader.h"
#include "lookup/platform/files.h"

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
  int Code() const noexcept { return FCode & 0xff; }

 private:
  int FCode;
};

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

long long NowMs() {
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The parent directories, each made 0700 when missing.
void MakePrivateDirectories(const fs::path& pDirectory) {
  fs::path partial;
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

// Orbisto's mark in the SQLite header (PRAGMA application_id, "ORBC"): what tells a cache it
// made, which it may set aside when damaged, from any other file at that path.
constexpr std::uint32_t kApplicationID = 0x4F524243;
constexpr std::size_t kHeaderBytes = 100;
constexpr std::size_t kApplicationIDAt = 68;

// What is at the path, judged from the file's first bytes alone (nothing written).
struct TFound {
  bool Missing = false;
  bool Marked = false;  // an SQLite file with Orbisto's mark
  std::string Foreign;  // why it is no cache of Orbisto's; "" when it may be one
};

TFound Inspect(const std::string& pPath) {
  TFound found;
  struct stat info {};
  if (::lstat(pPath.c_str(), &info) != 0) {
    found.Missing = errno == ENOENT;
    if (!found.Missing) {
      found.Foreign = std::strerror(errno);
    }
    return found;
  }
  if (!S_ISREG(info.st_mode)) {
    found.Foreign = "it is not a regular file";
    return found;
  }
  if (info.st_uid != ::geteuid()) {
    found.Foreign = "the file belongs to another user";
    return found;
  }
  const int fd = ::open(pPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    found.Foreign = std::strerror(errno);
    return found;
  }
  unsigned char header[kHeaderBytes] = {};
  ssize_t got = 0;
  while (static_cast<std::size_t>(got) < sizeof header) {
    const ssize_t n = ::read(fd, header + got, sizeof header - static_cast<std::size_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += n;
  }
  ::close(fd);
  if (static_cast<std::size_t>(got) < sizeof header ||
      std::memcmp(header, "SQLite format 3", 16) != 0) {
    found.Foreign = "the file is not an Orbisto cache (not an SQLite database)";
    return found;
  }
  const std::uint32_t application = (std::uint32_t{header[kApplicationIDAt]} << 24) |
                                    (std::uint32_t{header[kApplicationIDAt + 1]} << 16) |
                                    (std::uint32_t{header[kApplicationIDAt + 2]} << 8) |
                                    std::uint32_t{header[kApplicationIDAt + 3]};
  found.Marked = application == kApplicationID;
  if (!found.Marked && application != 0) {
    found.Foreign = "the file is another program's SQLite database";
  }
  return found;
}

// Thrown for an SQLite file that holds something other than Orbisto's records.
class EForeignFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The schema, made once per file.
void ApplySchema(sqlite3* pDatabase);

// Makes a new cache at pPath, whole: built under a temporary name beside it, then linked into
// place, so no process ever sees a half-made file and one made meanwhile by another wins.
void CreateFresh(const std::string& pPath);

// ---------------------------------------------------------------------------------------

class TSqliteCache final : public TOrbistoCache {
 public:
  TSqliteCache(std::string pPath, seconds pTTL, std::function<void(const std::string&)> pWarn,
               bool pMarked);

  std::optional<std::string> Get(const TOrbistoCacheScope& pScope,
                                 const std::string& pAddress) override;
  void Put(const TOrbistoCacheScope& pScope, const std::string& pAddress,
           const std::string& pRecordJSON) override;
  TStats Stats() override;
  void Clear() override;

 private:
  void Connect();
  void SetUp();
  void CheckSchema();
  // A file of Orbisto's found damaged while in use: set aside, a new one made in its place
  // and connected; false (nothing done) when that cannot be.
  bool Recover(int pCode);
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
  TStatement FGet, FPut, FCount, FCountFresh, FClear;
  bool FBroken = false;
  bool FMarked;
};

TSqliteCache::TSqliteCache(std::string pPath, seconds pTTL,
                           std::function<void(const std::string&)> pWarn, bool pMarked)
    : FPath(std::move(pPath)),
      // Past a thousand years every entry is fresh; no overflow on the way.
      FTTLMs(std::clamp<long long>(pTTL.count(), 0, kLongestTTL) * 1000),
      FWarn(std::move(pWarn)),
      FMarked(pMarked) {
  Connect();
}

void TSqliteCache::Connect() {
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
  // Read before anything is changed: a file that is not a cache keeps its mode and bytes.
  if (!FMarked) {
    CheckSchema();
  }
  MakePrivateFile(FPath, false);
  SetUp();
  FMarked = true;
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
      ApplySchema(FDatabase.get());
      return;
    } catch (const ECacheFailure& e) {
      if (!MeansBusy(e.Code()) || steady_clock::now() >= deadline) {
        throw;
      }
    }
    std::this_thread::sleep_for(milliseconds(pause(random)));
  }
}

// A file without Orbisto's mark is only taken when it holds Orbisto's table and nothing
// else (a cache made before the mark); any other database is left as it is.
void TSqliteCache::CheckSchema() {
  TStatement tables = Prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  bool records = false;
  for (int rc; (rc = sqlite3_step(tables.get())) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) {
      throw EForeignFile(std::string("the file cannot be read as an Orbisto cache (") +
                         sqlite3_errstr(rc) + ")");
    }
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(tables.get(), 0));
    if (name != nullptr && std::strcmp(name, "scoped_records") == 0) {
      continue;
    }
    if (name == nullptr || std::strcmp(name, "records") != 0) {
      throw EForeignFile("the file is an SQLite database without Orbisto's cache tables");
    }
    records = true;
  }
  TStatement columns = Prepare("SELECT name FROM pragma_table_info('records')");
  int known = 0;
  for (int rc; (rc = sqlite3_step(columns.get())) == SQLITE_ROW;) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0));
    for (const char* column : {"provider", "address", "language", "stored", "record"}) {
      known += name != nullptr && std::strcmp(name, column) == 0 ? 1 : 0;
    }
  }
  // An empty database (no table at all) is no one's: SQLite writes nothing until asked to.
  const bool empty = !records;
  if (!empty && known != 5) {
    throw EForeignFile("the file is an SQLite database without Orbisto's cache tables");
  }
  if (empty) {
    throw EForeignFile("the file is an empty SQLite database, not an Orbisto cache");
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
  if (Recover(pCode)) {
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
  int failure = SQLITE_OK;
  {
    // Reset before any failure is handled: recovering replaces the statements.
    const TResetOnExit reset{FGet.get()};
    try {
      BindKey(FGet.get(), pScope, pAddress);
      Bind(FGet.get(), 6, NowMs() - FTTLMs);
      const int rc = sqlite3_step(FGet.get());
      if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FGet.get(), 0));
        const int bytes = sqlite3_column_bytes(FGet.get(), 0);
        return text != nullptr ? std::string(text, static_cast<std::size_t>(bytes)) : std::string();
      }
      failure = rc == SQLITE_DONE ? SQLITE_OK : rc & 0xff;
    } catch (const ECacheFailure& e) {
      failure = e.Code();
    }
  }
  if (failure != SQLITE_OK) {
    InUseFailure(failure);
  }
  return std::nullopt;
}

void TSqliteCache::Put(const TOrbistoCacheScope& pScope, const std::string& pAddress,
                       const std::string& pRecordJSON) {
  std::lock_guard lock(FMutex);
  if (FBroken) {
    return;
  }
  int failure = SQLITE_OK;
  {
    const TResetOnExit reset{FPut.get()};
    try {
      BindKey(FPut.get(), pScope, pAddress);
      Bind(FPut.get(), 6, NowMs());
      Bind(FPut.get(), 7, pRecordJSON);
      const int rc = sqlite3_step(FPut.get());
      failure = rc == SQLITE_DONE ? SQLITE_OK : rc & 0xff;
    } catch (const ECacheFailure& e) {
      failure = e.Code();
    }
  }
  if (failure != SQLITE_OK) {
    InUseFailure(failure);
  }
}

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
  try {
    stats.Entries = Count(FCount.get());
  } catch (const ECacheFailure& e) {
    // A damaged file is replaced by an empty one, which is what it now holds.
    if (!Recover(e.Code())) {
      throw;
    }
    stats.Entries = Count(FCount.get());
  }
  Bind(FCountFresh.get(), 1, NowMs() - FTTLMs);
  stats.Fresh = Count(FCountFresh.get());
  std::error_code error;
  const auto bytes = fs::file_size(FPath, error);
  stats.Bytes = error ? 0 : static_cast<std::uint64_t>(bytes);
  return stats;
}

void TSqliteCache::Clear() {
  std::lock_guard lock(FMutex);
  int rc = SQLITE_OK;
  {
    const TResetOnExit reset{FClear.get()};
    rc = sqlite3_step(FClear.get());
  }
  if (rc != SQLITE_DONE) {
    // Clearing a damaged file is making a new one.
    if (!Recover(rc & 0xff)) {
      Raise(FDatabase.get(), rc);
    }
    return;
  }
  // Gives the space back; another process reading just now only means it stays for later.
  sqlite3_exec(FDatabase.get(), "VACUUM", nullptr, nullptr, nullptr);
  sqlite3_exec(FDatabase.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

void ApplySchema(sqlite3* pDatabase) {
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                          // An entry names the server and the key it came from. The entries
                          // of the first layout (table "records": by service, address and
                          // language alone) cannot say so, and are never read.
                          "CREATE TABLE IF NOT EXISTS scoped_records ("
                          " provider TEXT NOT NULL, base_url TEXT NOT NULL,"
                          " language TEXT NOT NULL, key_digest TEXT NOT NULL,"
                          " address TEXT NOT NULL, stored INTEGER NOT NULL, record TEXT NOT NULL,"
                          " PRIMARY KEY (provider, base_url, language, key_digest, address))"
                          " WITHOUT ROWID",
                          "PRAGMA application_id=1330790979"}) {
    const int rc = sqlite3_exec(pDatabase, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      Raise(pDatabase, rc);
    }
  }
}
static_assert(kApplicationID == 1330790979);

void CreateFresh(const std::string& pPath) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = TemporaryNameBeside(pPath);
    fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      throw ECacheFailure(SQLITE_CANTOPEN, std::strerror(errno));
    }
  }
  if (fd < 0) {
    throw ECacheFailure(SQLITE_CANTOPEN, "no free temporary name");
  }
  ::close(fd);
  struct TRemove {
    const std::string& Path;
    ~TRemove() {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        ::unlink((Path + suffix).c_str());
      }
    }
  } remove{temporary};
  {
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open_v2(
        temporary.c_str(), &opened,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    const TDatabase database(opened);
    if (rc != SQLITE_OK) {
      Raise(opened, rc);
    }
    ApplySchema(opened);
  }
  // link() never replaces: when another process was first, its file is the cache.
  if (::link(temporary.c_str(), pPath.c_str()) != 0 && errno != EEXIST) {
    throw ECacheFailure(SQLITE_CANTOPEN, std::strerror(errno));
  }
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

bool TSqliteCache::Recover(int pCode) {
  if (!MeansBadFile(pCode) || !FMarked) {
    return false;
  }
  FGet.reset();
  FPut.reset();
  FCount.reset();
  FCountFresh.reset();
  FClear.reset();
  FDatabase.reset();
  std::string why;
  const auto aside = SetAside(FPath, why);
  try {
    if (!aside) {
      throw ECacheFailure(pCode, why);
    }
    CreateFresh(FPath);
    Connect();
  } catch (const std::exception& e) {
    FBroken = true;
    if (FWarn) {
      FWarn("The cache " + FPath + " is damaged (" + sqlite3_errstr(pCode) +
            ") and cannot be made again (" + e.what() + "); lookups go on without it.");
    }
    return true;
  }
  if (FWarn) {
    FWarn("The cache " + FPath + " was damaged (" + sqlite3_errstr(pCode) +
          "); it was set aside as " + *aside + " and a new one started.");
  }
  return true;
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
  // At most: made, found damaged and set aside, made again.
  for (int round = 0; round < 3; ++round) {
    const TFound found = Inspect(pPath);
    if (found.Missing) {
      if (!pCreate) {
        return without("The cache " + pPath + " is gone");
      }
      try {
        CreateFresh(pPath);
      } catch (const std::exception& e) {
        return without("The cache " + pPath + " cannot be made (" + e.what() + ")");
      }
      continue;
    }
    if (!found.Foreign.empty()) {
      // Never renamed, changed or written: it may be anything of the user's.
      return without("No cache at " + pPath + ": " + found.Foreign + ", and it is left as it is");
    }
    try {
      return std::make_shared<TSqliteCache>(pPath, pTTL, pWarn, found.Marked);
    } catch (const EForeignFile& e) {
      return without("No cache at " + pPath + ": " + e.what() + ", and it is left as it is");
    } catch (const ECacheFailure& e) {
      // Only a file bearing Orbisto's mark is set aside, beside itself.
      if (!MeansBadFile(e.Code()) || !pCreate || !found.Marked) {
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
  }
  return without("The cache " + pPath + " cannot be made");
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
