/*
 * Keeps lookup records in an SQLite file that threads and processes can share, and falls back to a
 * cache that stores nothing when no usable file can be had. Opening prepares the directories, then
 * the file, then the table and the statements, which live as long as the connection; a file judged
 * bad is moved away and the opening tried once more. Reads and writes swallow SQLite's failures so
 * that lookups carry on, while counting and clearing raise theirs. One mutex guards the
 * connection, its statements and the broken flag.
 */
#include <orbisto/batch.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace orbisto {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr int kBusyTimeoutMs = 5000;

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

// Failures that say the file is not a cache we can use (rather than that it is busy, or the
// disk full): such a file is set aside and a new one made.
bool MeansBadFile(int pCode) noexcept {
  switch (pCode) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_FULL:
    case SQLITE_INTERRUPT:
      return false;
    // Takes in SQLITE_NOTADB, but also the CANTOPEN and PERM that MakePrivateFile raises, so a
    // link at the cache's path is itself renamed away.
    default:
      return true;
  }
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

// Made 0600 before SQLite sees it (its journal files copy the mode); never through a link.
void MakePrivateFile(const std::string& pPath) {
  const int fd = ::open(pPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw ECacheFailure(SQLITE_CANTOPEN, std::strerror(errno));
  }
  // The mode given to open counts only when the file is created; this narrows one that already
  // existed with wider rights.
  const int changed = ::fchmod(fd, 0600);
  // Saved now because close may overwrite errno.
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
  TSqliteCache(std::string pPath, seconds pTTL, std::function<void(const std::string&)> pWarn);

  std::optional<std::string> Get(const std::string& pProviderID, const std::string& pAddress,
                                 const std::string& pLanguage) override;
  void Put(const std::string& pProviderID, const std::string& pAddress,
           const std::string& pLanguage, const std::string& pRecordJSON) override;
  TStats Stats() override;
  void Clear() override;

 private:
  // The private methods expect FMutex to be held; the constructor needs no lock, as no other
  // thread knows the object yet.
  void Execute(const char* pSQL);
  TStatement Prepare(const char* pSQL);
  void Bind(sqlite3_stmt* pStatement, int pIndex, const std::string& pText);
  void Bind(sqlite3_stmt* pStatement, int pIndex, long long pNumber);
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
                           std::function<void(const std::string&)> pWarn)
    : FPath(std::move(pPath)),
      FTTLMs(duration_cast<milliseconds>(pTTL).count()),
      FWarn(std::move(pWarn)) {
  MakePrivateFile(FPath);
  sqlite3* database = nullptr;
  // NOMUTEX leaves out SQLite's own lock on the connection, so FMutex alone keeps two threads from
  // using it at once. No CREATE flag is needed, since MakePrivateFile has made the file.
  const int rc =
      sqlite3_open_v2(FPath.c_str(), &database,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Owned before the check, because a failed open usually still returns a handle that must be
  // closed.
  FDatabase.reset(database);
  if (rc != SQLITE_OK) {
    Raise(database, rc);
  }
  sqlite3_extended_result_codes(database, 1);
  // Other processes may hold the file for a moment; WAL lets readers and one writer overlap.
  sqlite3_busy_timeout(database, kBusyTimeoutMs);
  // Opening reads nothing yet, so a file that is no database shows itself here at the earliest.
  // The empty file MakePrivateFile leaves counts as an empty database.
  Execute("PRAGMA journal_mode=WAL");
  // With WAL this skips the sync at each commit: a power cut may lose the latest records but does
  // not corrupt the file.
  Execute("PRAGMA synchronous=NORMAL");
  // Must come before the Prepare calls, which fail on a missing table. WITHOUT ROWID keeps rows in
  // the primary key's own tree, so Get needs a single search.
  Execute(
      "CREATE TABLE IF NOT EXISTS records ("
      " provider TEXT NOT NULL, address TEXT NOT NULL, language TEXT NOT NULL,"
      " stored INTEGER NOT NULL, record TEXT NOT NULL,"
      " PRIMARY KEY (provider, address, language)) WITHOUT ROWID");
  // ?4 is the current time less the lifetime. With 60 s and a clock at 1000000 ms it is 940000: a
  // row stored at 940001 is served, one stored at 940000 is not. Expired rows stay in the file
  // until replaced or cleared.
  FGet = Prepare(
      "SELECT record FROM records WHERE provider = ?1 AND address = ?2 AND language = ?3"
      " AND stored > ?4");
  // A row with the same three keys is replaced together with its time, so its lifetime starts
  // anew.
  FPut = Prepare(
      "INSERT OR REPLACE INTO records (provider, address, language, stored, record)"
      " VALUES (?1, ?2, ?3, ?4, ?5)");
  FCount = Prepare("SELECT COUNT(*) FROM records");
  FCountFresh = Prepare("SELECT COUNT(*) FROM records WHERE stored > ?1");
  FClear = Prepare("DELETE FROM records");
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

// FWarn is called with FMutex held, so the callback must not call back into this cache: the mutex
// is not recursive.
void TSqliteCache::InUseFailure(int pCode) {
  if (!MeansBadFile(pCode) || FBroken) {
    return;
  }
  FBroken = true;
  if (FWarn) {
    FWarn("The cache " + FPath + " is damaged (" + sqlite3_errstr(pCode) +
          "); lookups go on without it.");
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

// A miss, an expired record and a failure all come back as nullopt.
std::optional<std::string> TSqliteCache::Get(const std::string& pProviderID,
                                             const std::string& pAddress,
                                             const std::string& pLanguage) {
  std::lock_guard lock(FMutex);
  if (FBroken) {
    return std::nullopt;
  }
  const TResetOnExit reset{FGet.get()};
  try {
    Bind(FGet.get(), 1, pProviderID);
    Bind(FGet.get(), 2, pAddress);
    Bind(FGet.get(), 3, pLanguage);
    Bind(FGet.get(), 4, NowMs() - FTTLMs);
  } catch (const ECacheFailure& e) {
    InUseFailure(e.Code());
    return std::nullopt;
  }
  const int rc = sqlite3_step(FGet.get());
  if (rc == SQLITE_ROW) {
    // The text is fetched before its length, so the length fits the form just returned. The
    // pointer dies with the reset, but the returned string is built before that.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FGet.get(), 0));
    const int bytes = sqlite3_column_bytes(FGet.get(), 0);
    return text != nullptr ? std::string(text, static_cast<std::size_t>(bytes)) : std::string();
  }
  if (rc != SQLITE_DONE) {
    InUseFailure(rc & 0xff);
  }
  return std::nullopt;
}

void TSqliteCache::Put(const std::string& pProviderID, const std::string& pAddress,
                       const std::string& pLanguage, const std::string& pRecordJSON) {
  std::lock_guard lock(FMutex);
  if (FBroken) {
    return;
  }
  const TResetOnExit reset{FPut.get()};
  try {
    Bind(FPut.get(), 1, pProviderID);
    Bind(FPut.get(), 2, pAddress);
    Bind(FPut.get(), 3, pLanguage);
    Bind(FPut.get(), 4, NowMs());
    Bind(FPut.get(), 5, pRecordJSON);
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
  std::optional<std::string> Get(const std::string&, const std::string&,
                                 const std::string&) override {
    return std::nullopt;
  }
  void Put(const std::string&, const std::string&, const std::string&,
           const std::string&) override {}
  TStats Stats() override { return TStats{FPath, 0, 0, 0}; }
  void Clear() override {}

 private:
  std::string FPath;
};

// Renames the file out of the way, with its journal files removed; the name it was given.
std::string SetAside(const std::string& pPath) {
  // "cache.sqlite" becomes, for instance, "cache.sqlite.corrupt-20240131T080500Z".
  const std::string aside = pPath + ".corrupt-" + UTCStamp();
  std::error_code ignored;
  fs::rename(pPath, aside, ignored);
  // SQLite finds a log by the database's name, so one left behind would be taken for the new
  // file's.
  fs::remove(pPath + "-wal", ignored);
  fs::remove(pPath + "-shm", ignored);
  return aside;
}

}  // namespace

std::string TOrbistoCache::DefaultPath() {
  const char* cacheHome = std::getenv("XDG_CACHE_HOME");
  fs::path base;
  // A relative or empty value is passed over: "/x" gives "/x/orbisto/cache.sqlite", while "x"
  // leads to ".cache" under HOME.
  if (cacheHome != nullptr && *cacheHome == '/') {
    base = cacheHome;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home != nullptr ? home : "") / ".cache";
  }
  return (base / "orbisto" / "cache.sqlite").string();
}

std::shared_ptr<TOrbistoCache> TOrbistoCache::Open(const std::string& pPath, seconds pTTL,
                                                   std::function<void(const std::string&)> pWarn) {
  const auto warn = [&](const std::string& pText) {
    if (pWarn) {
      pWarn(pText);
    }
  };
  try {
    MakePrivateDirectories(fs::path(pPath).parent_path());
  } catch (const std::exception& e) {
    warn("The cache " + pPath + " cannot be made (" + e.what() + "); lookups go on without it.");
    return std::make_shared<TNoCache>(pPath);
  }
  try {
    return std::make_shared<TSqliteCache>(pPath, pTTL, pWarn);
  } catch (const ECacheFailure& e) {
    // A busy file may be in good use by another process, and a full disk would not take a new one,
    // so the file stays where it is.
    if (!MeansBadFile(e.Code())) {
      warn("The cache " + pPath + " cannot be used now (" + e.what() +
           "); lookups go on without it.");
      return std::make_shared<TNoCache>(pPath);
    }
    // The failed object is already destroyed here, so its connection is closed before the rename.
    const std::string aside = SetAside(pPath);
    warn("The cache " + pPath + " could not be read (" + e.what() + "); it was set aside as " +
         aside + " and a new one started.");
  }
  // The second and last attempt: whatever SQLite reports now, the caller still gets a cache
  // object, just one that stores nothing.
  try {
    return std::make_shared<TSqliteCache>(pPath, pTTL, pWarn);
  } catch (const ECacheFailure& e) {
    warn("The cache " + pPath + " cannot be made (" + e.what() + "); lookups go on without it.");
    return std::make_shared<TNoCache>(pPath);
  }
}

}  // namespace orbisto
