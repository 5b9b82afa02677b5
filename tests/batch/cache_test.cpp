// The record cache: its file, its keys and time to live, damaged files, several processes,
// and what the engine stores in it.
#include <gtest/gtest.h>

#include <orbisto/batch.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/batch_harness.h"
#include "tests/support/fake_service.h"
#include "tests/support/provider_harness.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

// POSIX leaves it to the program to declare this; StartChild passes it on so that the child sees
// the variables set here.
extern char** environ;

namespace orbisto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enum TOrbistoProviderKind;

// The adjacent raw strings join into one JSON text without line breaks. The tests compare it as a
// whole, so a cache that reformatted a record would fail them.
constexpr const char* kRecord =
    R"({"ip":"8.8.8.8","provider":"#IPINFO","datetime":"2026-12-22T09:15:30.250Z",)"
    R"("hostname":"","country_code":"US","country_code3":"","country_name":"","country_flag":"",)"
    R"("state":"","city":"Here","zip_code":"","latitude":1.5,"longitude":2.5,)"
    R"("timezone_name":"","timezone_offset":"","isp":""})";

// The environment variable that turns this executable into one of the tests' other
// processes; it names the cache file.
constexpr const char* kChildCache = "ORBISTO_TEST_CACHE_CHILD";

// Keeps the permission bits and drops the file type: a regular file's 0100600 becomes 0600. A
// failed stat gives 0, so a missing file fails the comparisons with 0600 and 0700.
unsigned Mode(const fs::path& pPath) {
  struct stat info {};
  return ::stat(pPath.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

class CacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<TOrbistoCache> Open(std::chrono::seconds pTTL = 24h) {
    // The callback holds this fixture's address, so a cache must not outlive the test that opened
    // it.
    return TOrbistoCache::Open(FFile.string(), pTTL,
                               [this](const std::string& pText) { FWarnings.push_back(pText); });
  }

  test::TempDir FDir;
  // Neither "deep" nor "er" exists at first, so opening the cache has to create both. FDir must
  // stay declared above, because this initializer uses its path.
  fs::path FFile = FDir.Path() / "deep" / "er" / "cache.sqlite";
  std::vector<std::string> FWarnings;
};

TEST(CachePath, FollowsXDGCacheHomeElseHome) {
  const test::ScopedEnv home("HOME", std::string("/home/someone"));
  {
    const test::ScopedEnv xdg("XDG_CACHE_HOME", std::string("/var/cache/me"));
    EXPECT_EQ(TOrbistoCache::DefaultPath(), "/var/cache/me/orbisto/cache.sqlite");
  }
  // No value, an empty one and a relative path must all lead to the directory under HOME.
  for (const std::optional<std::string>& unusable :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative")}) {
    const test::ScopedEnv xdg("XDG_CACHE_HOME", unusable);
    EXPECT_EQ(TOrbistoCache::DefaultPath(), "/home/someone/.cache/orbisto/cache.sqlite");
  }
}

TEST_F(CacheTest, KeepsRecordsByServiceAddressAndLanguageInPrivateFiles) {
  const auto cache = Open();
  cache->Put("#IPINFO", "8.8.8.8", "en", kRecord);
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", "en"), kRecord);
  // Each of these three lookups changes one part of the key (language, address, service), so a
  // part left out of the key would show up as a false hit.
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", "de"), std::nullopt);
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.4.4", "en"), std::nullopt);
  EXPECT_EQ(cache->Get("#IPWHOIS", "8.8.8.8", "en"), std::nullopt);
  // A key-like text in any place is only ever data.
  cache->Put("#IPINFO", "'); DROP TABLE records; --", "en", kRecord);
  EXPECT_EQ(cache->Get("#IPINFO", "'); DROP TABLE records; --", "en"), kRecord);
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", "en"), kRecord);

  EXPECT_EQ(Mode(FFile), 0600u);
  // SQLite keeps its write-ahead log beside the database and normally removes it when the last
  // connection closes, so this check needs the cache still open.
  EXPECT_EQ(Mode(FFile.string() + "-wal"), 0600u);
  EXPECT_EQ(Mode(FFile.parent_path()), 0700u);
  EXPECT_EQ(Mode(FFile.parent_path().parent_path()), 0700u);
  EXPECT_TRUE(FWarnings.empty());
}

TEST_F(CacheTest, EntriesExpireAfterTheirTimeToLive) {
  const auto cache = Open(1s);
  cache->Put("#IPINFO", "8.8.8.8", "", kRecord);
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", ""), kRecord);
  EXPECT_EQ(cache->Stats().Fresh, 1u);
  // Waits 100 ms beyond the one-second time to live, so the entry is past its limit at the next
  // read.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", ""), std::nullopt);
  const auto stats = cache->Stats();
  // Expiry hides the entry but does not delete it: it still counts in Entries and no longer in
  // Fresh. Age is judged by the time to live of the cache that reads, which is why the one-hour
  // cache below finds it.
  EXPECT_EQ(stats.Entries, 1u);
  EXPECT_EQ(stats.Fresh, 0u);
  // A longer time to live sees the same entry again.
  EXPECT_EQ(Open(1h)->Get("#IPINFO", "8.8.8.8", ""), kRecord);
}

TEST_F(CacheTest, StatsAndClear) {
  const auto cache = Open();
  cache->Put("#IPINFO", "8.8.8.8", "", kRecord);
  cache->Put("#IPINFO", "8.8.4.4", "", kRecord);
  cache->Put("#IPINFO", "8.8.8.8", "", kRecord);  // replaces
  auto stats = cache->Stats();
  EXPECT_EQ(stats.Path, FFile.string());
  // Three writes went to two different keys, so the repeated address must not add an entry.
  EXPECT_EQ(stats.Entries, 2u);
  EXPECT_EQ(stats.Fresh, 2u);
  EXPECT_GT(stats.Bytes, 0u);
  cache->Clear();
  stats = cache->Stats();
  EXPECT_EQ(stats.Entries, 0u);
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", ""), std::nullopt);
}

TEST_F(CacheTest, ADamagedFileIsSetAsideWithAWarningAndANewOneMade) {
  // The explicit length keeps the zero byte that ends the 16-byte header; without it the string
  // would stop after 15 characters.
  std::string sqliteHeaderThenJunk("SQLite format 3\0", 16);
  sqliteHeaderThenJunk += std::string(4096, '\x7f');
  const struct {
    const char* Name;
    std::string Bytes;
    bool MaybeEmpty;  // SQLite may take it for an empty database: nothing is damaged then
  } cases[] = {
      {"text", "this is not a database\n", false},
      {"junk after an SQLite header", sqliteHeaderThenJunk, false},
      {"many zero bytes", std::string(8192, '\0'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FWarnings.clear();
    // Clears away the previous case's files too; a set-aside file left over from it would make the
    // count below wrong.
    fs::remove_all(FDir.Path() / "deep");
    fs::create_directories(FFile.parent_path());
    std::ofstream(FFile, std::ios::binary) << c.Bytes;

    const auto cache = Open();
    cache->Put("#IPINFO", "8.8.8.8", "", kRecord);
    EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", ""), kRecord);
    EXPECT_EQ(Mode(FFile), 0600u);

    // Just the start of the set-aside name is fixed here, so the directory is searched for it and
    // the warning is then checked against the path found.
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(FFile.parent_path())) {
      if (entry.path().filename().string().starts_with("cache.sqlite.corrupt-")) {
        aside.push_back(entry.path());
      }
    }
    // The zero bytes may pass as an empty database, and then nothing may have been moved. If a
    // warning did come, this case has to meet the same strict checks as the others.
    if (FWarnings.empty() && c.MaybeEmpty) {
      EXPECT_TRUE(aside.empty());
      continue;
    }
    ASSERT_EQ(FWarnings.size(), 1u);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(FWarnings[0].find("set aside as " + aside[0].string()), std::string::npos)
        << FWarnings[0];
    // The damaged file must be kept byte for byte, not just renamed after being partly
    // overwritten.
    std::ifstream kept(aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), c.Bytes);
  }
}

TEST_F(CacheTest, WithoutAPlaceForTheFileItStoresNothingAndSaysSo) {
  // A plain file in the directory's place makes creating "deep/er" fail even for root, which
  // removing permissions would not.
  std::ofstream(FDir.Path() / "deep") << "a file where a directory should be";
  const auto cache = Open();
  cache->Put("#IPINFO", "8.8.8.8", "", kRecord);
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", ""), std::nullopt);
  // One warning for the whole sequence: the later Put and Get stay quiet and act as if the cache
  // were empty.
  ASSERT_EQ(FWarnings.size(), 1u);
  EXPECT_NE(FWarnings[0].find("lookups go on without it"), std::string::npos) << FWarnings[0];
}

// ---- several processes ----

// Runs this executable again as the test pTest, with the cache file in its environment;
// the child's exit status (0 when its test passed).
pid_t StartChild(const std::string& pTest, const fs::path& pCache) {
  // The child receives its copy of the environment at the spawn, so the variable is needed here no
  // longer than this function runs.
  const test::ScopedEnv child(kChildCache, pCache.string());
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + pTest;
  // GoogleTest passes over DISABLED_ tests even when the filter names them, so the child needs
  // this flag as well.
  std::string disabled = "--gtest_also_run_disabled_tests";
  // posix_spawn wants writable pointers with a null at the end, hence named strings rather than
  // literals; they must live until the call returns.
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
    return -1;
  }
  return pid;
}

int WaitChild(pid_t pPid) {
  int status = 0;
  if (::waitpid(pPid, &status, 0) != pPid) {
    return -1;
  }
  // A child killed by a signal gives 128 plus the signal's number, as shells do: SIGKILL, 9,
  // becomes 137. A crash therefore cannot pass for exit status 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child side of the tests below, disabled so that only they run it.
class CacheChild : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv(kChildCache);
    if (path == nullptr) {
      // Skipping in SetUp keeps the test body from running, so a plain run with disabled tests
      // switched on does not open a cache with an empty path.
      GTEST_SKIP() << "only run as another process of the cache tests";
    }
    FPath = path;
  }
  std::string FPath;
};

TEST_F(CacheChild, DISABLED_WritesItsShare) {
  const auto cache =
      TOrbistoCache::Open(FPath, 24h, [](const std::string& pText) { ADD_FAILURE() << pText; });
  // The process ID makes the keys differ between children, so no child replaces another's entries
  // and the parent can count them all.
  const std::string me = std::to_string(::getpid());
  for (int i = 0; i < 200; ++i) {
    cache->Put("#P" + me, std::to_string(i), "", kRecord);
  }
  // Reads back after all its writes, while the other processes may still be writing. A missing
  // record or a warning fails this test, and the parent sees that in the exit status.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(cache->Get("#P" + me, std::to_string(i), ""), kRecord) << i;
  }
}

TEST_F(CacheChild, DISABLED_LooksUpThroughTheCache) {
  TOrbistoBatchOptions options;
  options.Chain = {IPInfo};
  options.Cache = TOrbistoCache::Open(FPath);
  const auto results = test::RunBatch(options, {"8.8.8.8", "1.1.1.1"});
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results) {
    EXPECT_TRUE(result.Succeeded()) << test::AttemptsText(result);
    // Shows that the cache held neither address before, so what the parent later finds there was
    // stored by this process.
    EXPECT_FALSE(result.Attempts.at(0).FromCache);
  }
}

TEST_F(CacheTest, SeveralProcessesWriteAtOnce) {
  const auto cache = Open();  // made first, so the children race on writes, not on creation
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    children.push_back(StartChild("CacheChild.DISABLED_WritesItsShare", FFile));
    ASSERT_GT(children.back(), 0);
  }
  for (int i = 0; i < 200; ++i) {
    cache->Put("#PARENT", std::to_string(i), "", kRecord);
  }
  // Waits for each child before counting, as entries could still be arriving otherwise.
  for (const pid_t child : children) {
    EXPECT_EQ(WaitChild(child), 0);
  }
  // Three children and the parent wrote 200 entries each under separate keys, so a total below 800
  // means a write was lost.
  EXPECT_EQ(cache->Stats().Entries, 4 * 200u);
  EXPECT_TRUE(FWarnings.empty());
}

TEST_F(CacheTest, AnotherProcessesRecordsAreServedFromTheCache) {
  FakeService fake;
  fake.AnswerWith(test::CityOf);
  const test::ProviderSettings settings("IPINFO", fake.BaseURL(), "k3y");
  // The child has ended by the time this returns, so its records are in the file before the parent
  // opens it.
  ASSERT_EQ(WaitChild(StartChild("CacheChild.DISABLED_LooksUpThroughTheCache", FFile)), 0);
  ASSERT_EQ(fake.RequestCount(), 2u);

  // From here on the service answers with an error, so a successful result cannot have come from
  // it.
  fake.AnswerWith([](const RecordedRequest&) { return FakeAnswer::JSON("{}", 500); });
  TOrbistoBatchOptions options;
  options.Chain = {IPInfo};
  options.Cache = Open();
  const auto results = test::RunBatch(options, {"8.8.8.8", "1.1.1.1"});
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results) {
    ASSERT_TRUE(result.Succeeded()) << test::AttemptsText(result);
    ASSERT_EQ(result.Attempts.size(), 1u);
    EXPECT_TRUE(result.Attempts[0].FromCache);
    EXPECT_TRUE(result.Attempts[0].Succeeded);
    EXPECT_EQ(result.Attempts[0].Provider, "#IPINFO");
    // The fake names each city after the address asked for, so records swapped between the two
    // addresses would be noticed.
    EXPECT_EQ(result.Record->GetCity(), result.Address);
  }
  EXPECT_EQ(fake.RequestCount(), 2u);
}

// ---- what the engine stores ----

class BatchCacheTest : public CacheTest {
 protected:
  BatchCacheTest() { FFake.AnswerWith(test::CityOf); }

  // Each call is a new batch over the same FCache, so a later run in a test sees what an earlier
  // one stored.
  std::vector<TOrbistoBatchResult> Run(const std::string& pLanguage = {}) {
    TOrbistoBatchOptions options;
    options.Chain = {IPInfo};
    options.Language = pLanguage;
    options.Cache = FCache;
    return test::RunBatch(options, {"8.8.8.8"});
  }

  // The order of these members matters: FSettings needs the URL of a fake that already exists.
  // FCache comes last and is destroyed first, while the warning list in the base class is still
  // there.
  FakeService FFake;
  test::ProviderSettings FSettings{"IPINFO", FFake.BaseURL(), "k3y"};
  std::shared_ptr<TOrbistoCache> FCache = Open();
};

TEST_F(BatchCacheTest, AHitGivesTheRecordAsItWasStored) {
  const auto first = Run();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].Succeeded());
  const auto second = Run();
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(second[0].Succeeded());
  EXPECT_TRUE(second[0].Attempts.at(0).FromCache);
  // Comparing the whole JSON catches any field that was lost, or filled in anew, on the way
  // through the cache.
  EXPECT_EQ(second[0].Record->ToJSON(), first[0].Record->ToJSON());
  EXPECT_EQ(FFake.RequestCount(), 1u);
  // Only the record is stored: the key never reaches the file.
  std::ifstream file(FFile, std::ios::binary);
  // Recent writes may still sit in the write-ahead log rather than in the database file, so both
  // are searched.
  std::ifstream wal(FFile.string() + "-wal", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf() << wal.rdbuf();
  EXPECT_EQ(bytes.str().find("k3y"), std::string::npos);
  // Finding the address proves that the bytes searched do hold the record; without this, the
  // missing key would prove nothing.
  EXPECT_NE(bytes.str().find("8.8.8.8"), std::string::npos);
}

TEST_F(BatchCacheTest, FailuresAreNeverStored) {
  // This one answer serves the first run; the second gets the usual city answer. The chain has a
  // single service, so the first run has nothing to fall back on.
  FFake.Enqueue(FakeAnswer::JSON(R"({"error":"none"})", 404));
  const auto failed = Run();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].Succeeded());
  EXPECT_EQ(FCache->Stats().Entries, 0u);

  const auto asked = Run();
  ASSERT_TRUE(asked.at(0).Succeeded());
  EXPECT_FALSE(asked[0].Attempts.at(0).FromCache);
  // One request failed and one succeeded; a stored failure would have left the count at 1.
  EXPECT_EQ(FFake.RequestCount(), 2u);
}

TEST_F(BatchCacheTest, EachLanguageHasItsOwnEntry) {
  for (const char* language : {"en", "de", "en"}) {
    SCOPED_TRACE(language);
    ASSERT_TRUE(Run(language).at(0).Succeeded());
  }
  // "en" and "de" each ask the service once and the second "en" is a hit, so three runs make two
  // requests and two entries.
  EXPECT_EQ(FFake.RequestCount(), 2u);
  EXPECT_EQ(FCache->Stats().Entries, 2u);
}

}  // namespace
}  // namespace orbisto
