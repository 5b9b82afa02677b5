// The record cache: its file, its keys and time to live, damaged files, several processes,
// and what the engine stores in it.
#include <gtest/gtest.h>

#include <orbisto/batch.h>
#include <orbisto/cache.h>
#include <orbisto/settings.h>

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/batch_harness.h"
#include "tests/support/fake_service.h"
#include "tests/support/provider_harness.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace orbisto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enum TOrbistoProviderKind;

// Put and Get are given and expected to return this exact text, so a cache that rewrote the JSON
// in any way would fail the comparisons.
constexpr const char* kRecord =
    R"({"ip":"8.8.8.8","provider":"#IPINFO","datetime":"2026-12-22T09:15:30.250Z",)"
    R"("hostname":"","country_code":"US","country_code3":"","country_name":"","country_flag":"",)"
    R"("state":"","city":"Here","zip_code":"","latitude":1.5,"longitude":2.5,)"
    R"("timezone_name":"","timezone_offset":"","isp":""})";

// The environment variable that turns this executable into one of the tests' other
// processes; it names the cache file.
constexpr const char* kChildCache = "ORBISTO_TEST_CACHE_CHILD";

// A file that cannot be opened reads as an empty string, so a write-ahead log that is not there
// adds nothing to the bytes searched.
std::string Slurp(const fs::path& pPath) {
  std::ifstream in(pPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the nine permission bits. A file that cannot be examined gives 0, so comparing with 0600
// also proves that the file exists.
unsigned Mode(const fs::path& pPath) {
  struct stat info {};
  return ::stat(pPath.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// Gives each test a directory of its own and collects the cache's warnings in FWarnings, so that
// tests can check both their number and their text.
class CacheTest : public ::testing::Test {
 protected:
  // The warning callback holds this fixture's address, so a cache opened here must not outlive the
  // fixture.
  std::shared_ptr<TOrbistoCache> Open(std::chrono::seconds pTTL = 24h) {
    return TOrbistoCache::Open(FFile.string(), pTTL,
                               [this](const std::string& pText) { FWarnings.push_back(pText); });
  }

  test::TempDir FDir;
  // Neither "deep" nor "er" exists at first, so opening the cache has to create both. Declared
  // after FDir because its initial value is computed from it.
  fs::path FFile = FDir.Path() / "deep" / "er" / "cache.sqlite";
  std::vector<std::string> FWarnings;
};

TEST(CachePath, FollowsXDGCacheHomeElseHome) {
  const test::ScopedEnv home("HOME", std::string("/home/someone"));
  {
    const test::ScopedEnv xdg("XDG_CACHE_HOME", std::string("/var/cache/me"));
    EXPECT_EQ(TOrbistoCache::DefaultPath(), "/var/cache/me/orbisto/cache.sqlite");
  }
  // Unset, empty and relative values are alike unusable, and for each of them the path falls back
  // to .cache under HOME.
  for (const std::optional<std::string>& unusable :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative")}) {
    const test::ScopedEnv xdg("XDG_CACHE_HOME", unusable);
    EXPECT_EQ(TOrbistoCache::DefaultPath(), "/home/someone/.cache/orbisto/cache.sqlite");
  }
}

TEST(CachePath, NeverRelativeWithoutAUsableHome) {
  const test::ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
  // With no usable HOME the expected directory comes from the password entry of the effective
  // user, the one whose rights the process acts with.
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  const std::string expected = std::string(entry->pw_dir) + "/.cache/orbisto/cache.sqlite";
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative")}) {
    const test::ScopedEnv unset("HOME", home);
    EXPECT_EQ(TOrbistoCache::DefaultPath(), expected) << home.value_or("(unset)");
  }
  std::vector<std::string> warnings;
  // A relative path passed by the caller is refused too: the cache is unusable, warns once and
  // creates nothing in the working directory.
  const auto cache = TOrbistoCache::Open(
      "relative/cache.sqlite", 24h, [&](const std::string& pText) { warnings.push_back(pText); });
  EXPECT_FALSE(cache->Usable());
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_FALSE(fs::exists("relative"));
}

// The user's id and another one, for files that must not be trusted.
constexpr uid_t kSomeoneElse = 65534;

// A place another user could have prepared: the cache is not used there, with one warning,
// and nothing is read from it or written to it.
TEST_F(CacheTest, OnlyASafePlaceIsUsed) {
  // Each case starts from a good cache, spoils one thing about its owner or modes, and names the
  // words the warning must contain.
  const struct {
    const char* Name;
    std::function<void(const fs::path& pDirectory, const fs::path& pFile)> Prepare;
    const char* Reason;
  } cases[] = {
      {"a directory planted by another user",
       [](const fs::path& pDirectory, const fs::path&) {
         ASSERT_EQ(::chown(pDirectory.c_str(), kSomeoneElse, kSomeoneElse), 0);
       },
       "belongs to another user"},
      {"a directory the group may write",
       [](const fs::path& pDirectory, const fs::path&) {
         fs::permissions(pDirectory, fs::perms(0770));
       },
       "is writable by others"},
      {"a parent anyone may write",
       [](const fs::path& pDirectory, const fs::path&) {
         fs::permissions(pDirectory.parent_path(), fs::perms(0777));
       },
       "is writable by others"},
      {"a file planted by another user",
       [](const fs::path&, const fs::path& pFile) {
         ASSERT_EQ(::chown(pFile.c_str(), kSomeoneElse, kSomeoneElse), 0);
       },
       "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FWarnings.clear();
    fs::remove_all(FDir.Path() / "deep");
    {
      // The block closes this cache before its place is altered, so the next Open judges a
      // finished file that really holds a record.
      const auto planted = Open();
      planted->Put("#IPINFO", "8.8.8.8", "", kRecord);
    }
    c.Prepare(FFile.parent_path(), FFile);
    // Taken after Prepare and compared at the end, so growth caused by the second Put would show.
    const auto before = fs::file_size(FFile);
    const auto cache = Open();
    EXPECT_FALSE(cache->Usable());
    // The record for this address is on disk, so an empty answer shows that the file was not read,
    // not that nothing was there.
    EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", ""), std::nullopt);
    cache->Put("#IPINFO", "1.1.1.1", "", kRecord);
    // One warning in all, although the cache was opened, read and written: the later calls stay
    // silent.
    ASSERT_EQ(FWarnings.size(), 1u);
    EXPECT_NE(FWarnings[0].find(c.Reason), std::string::npos) << FWarnings[0];
    EXPECT_NE(FWarnings[0].find("lookups go on without it"), std::string::npos) << FWarnings[0];
    EXPECT_EQ(fs::file_size(FFile), before);
  }
}

// Runs pBody in a child process as another user when this one is root, whom file modes do
// not stop; what pBody found wrong ("" for nothing).
std::string AsOrdinaryUser(const fs::path& pTree, const std::function<std::string()>& pBody) {
  // An ordinary user is already bound by file modes, so the body runs in this process and nothing
  // changes owner.
  if (::geteuid() != 0) {
    return pBody();
  }
  // The child must own the files to change their modes. lchown changes a symbolic link itself and
  // not its target. The iterator does not visit pTree, which is why it gets a chown of its own.
  for (const auto& entry : fs::recursive_directory_iterator(pTree)) {
    [[maybe_unused]] const int ignored = ::lchown(entry.path().c_str(), kSomeoneElse, kSomeoneElse);
  }
  [[maybe_unused]] const int ignored = ::chown(pTree.c_str(), kSomeoneElse, kSomeoneElse);
  // The child has its own copy of memory, so the text it finds can reach the parent only as bytes
  // through this pipe.
  int channel[2];
  if (::pipe(channel) != 0) {
    return "no pipe";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // The group is changed first: once the user has been given up, the process no longer has the
    // right to change its group.
    std::string found = ::setgid(kSomeoneElse) == 0 && ::setuid(kSomeoneElse) == 0
                            ? pBody()
                            : std::string("cannot change user");
    // The child then leaves by _exit, which runs no destructors; a normal return would carry on
    // with the test in the child and clean up the directory the parent still uses.
    [[maybe_unused]] const ssize_t written = ::write(channel[1], found.data(), found.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string found;
  char buffer[512];
  // The loop ends when read returns 0, which can happen because the parent has closed its own
  // writing end. Reading comes before waitpid so that a child with more text than the pipe holds
  // is not left blocked.
  for (ssize_t got = 0; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
    found.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return found;
}

// A cache it may not write is left as it is: nothing renamed, no claim that it was.
TEST_F(CacheTest, AFileThatCannotBeWrittenIsLeftAsItIs) {
  // In the first case the file itself refuses writing. In the second the file is writable, but
  // mode 0500 on its directory prevents the rename that setting it aside needs.
  const struct {
    const char* Name;
    std::string Bytes;  // empty: a good cache with one record
    unsigned FileMode, DirectoryMode;
    const char* Warning;
  } cases[] = {
      {"a read-only file", "", 0400, 0700, "cannot be used"},
      {"a damaged file in a read-only directory", "not a database, and long enough to tell\n", 0600,
       0500, "cannot be set aside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(FDir.Path() / "deep");
    fs::create_directories(FFile.parent_path());
    // Set outright because the umask decides what create_directories leaves, and a group-writable
    // directory would bring a different warning.
    fs::permissions(FFile.parent_path(), fs::perms(0700));
    if (c.Bytes.empty()) {
      // The temporary cache is released at the end of this statement, so the file is closed before
      // its bytes and modes are touched.
      Open()->Put("#IPINFO", "8.8.8.8", "", kRecord);
    } else {
      std::ofstream(FFile, std::ios::binary) << c.Bytes;
    }
    const std::string found = AsOrdinaryUser(FDir.Path(), [&]() -> std::string {
      // Read before the modes change, and inside the body, so that both readings are made by the
      // same user.
      const std::string before = Slurp(FFile);
      ::chmod(FFile.c_str(), c.FileMode);
      ::chmod(FFile.parent_path().c_str(), c.DirectoryMode);
      std::vector<std::string> warnings;
      const auto cache = TOrbistoCache::Open(
          FFile.string(), 24h, [&](const std::string& pText) { warnings.push_back(pText); });
      // Tried even though the cache is unusable, since a write must leave the file alone as well.
      // The directory gets its write permission back right after, so that it can be cleaned up.
      cache->Put("#IPINFO", "1.1.1.1", "", kRecord);
      ::chmod(FFile.parent_path().c_str(), 0700);
      // Faults are gathered as text instead of with EXPECT, because a failure recorded in a forked
      // child would not reach the parent's test result.
      std::string problems;
      if (cache->Usable()) {
        problems += "used; ";
      }
      // Exactly one warning with the expected words passes, and it must not claim a rename that
      // did not happen.
      if (warnings.size() != 1 || warnings[0].find(c.Warning) == std::string::npos ||
          warnings[0].find("set aside as") != std::string::npos) {
        problems += "warnings: " + (warnings.empty() ? std::string("none") : warnings[0]) + "; ";
      }
      if (Slurp(FFile) != before) {
        problems += "the file changed; ";
      }
      for (const auto& entry : fs::directory_iterator(FFile.parent_path())) {
        if (entry.path().filename().string().find("corrupt") != std::string::npos) {
          problems += "renamed; ";
        }
      }
      return problems;
    });
    EXPECT_EQ(found, "");
  }
}

TEST_F(CacheTest, KeepsRecordsByServiceAddressAndLanguageInPrivateFiles) {
  const auto cache = Open();
  cache->Put("#IPINFO", "8.8.8.8", "en", kRecord);
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", "en"), kRecord);
  // The next three lookups change one part of the key at a time, language, address, then service,
  // and each must miss.
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", "de"), std::nullopt);
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.4.4", "en"), std::nullopt);
  EXPECT_EQ(cache->Get("#IPWHOIS", "8.8.8.8", "en"), std::nullopt);
  // A key-like text in any place is only ever data.
  cache->Put("#IPINFO", "'); DROP TABLE records; --", "en", kRecord);
  EXPECT_EQ(cache->Get("#IPINFO", "'); DROP TABLE records; --", "en"), kRecord);
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", "en"), kRecord);

  EXPECT_EQ(Mode(FFile), 0600u);
  // The write-ahead log holds records too, so it needs the same mode as the main file. It is
  // checked while the cache is still open, as SQLite normally removes the log when the last
  // connection closes.
  EXPECT_EQ(Mode(FFile.string() + "-wal"), 0600u);
  EXPECT_EQ(Mode(FFile.parent_path()), 0700u);
  // Both directories the cache had to create are private, not just the inner one.
  EXPECT_EQ(Mode(FFile.parent_path().parent_path()), 0700u);
  EXPECT_TRUE(FWarnings.empty());
}

TEST_F(CacheTest, EntriesExpireAfterTheirTimeToLive) {
  const auto cache = Open(1s);
  cache->Put("#IPINFO", "8.8.8.8", "", kRecord);
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", ""), kRecord);
  EXPECT_EQ(cache->Stats().Fresh, 1u);
  // Waits 100 ms beyond the one-second time to live.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", ""), std::nullopt);
  const auto stats = cache->Stats();
  // Expiry does not delete: the old entry still counts in Entries, 1, but no longer in Fresh, 0.
  // Age is judged against the time to live of the cache that reads, which is why the one-hour
  // cache opened below finds the entry again.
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
  // Three writes but two distinct keys, so two entries.
  EXPECT_EQ(stats.Entries, 2u);
  EXPECT_EQ(stats.Fresh, 2u);
  EXPECT_GT(stats.Bytes, 0u);
  cache->Clear();
  stats = cache->Stats();
  EXPECT_EQ(stats.Entries, 0u);
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", ""), std::nullopt);
}

TEST_F(CacheTest, ADamagedFileIsSetAsideWithAWarningAndANewOneMade) {
  // The length is given so that the zero byte ending the 16-byte header is kept; without it the
  // string would stop after 15 characters. With the header intact, SQLite cannot reject the file
  // by its first bytes.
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
    fs::remove_all(FDir.Path() / "deep");
    // The directory is made here because the damaged file has to be in place before the cache is
    // first opened.
    fs::create_directories(FFile.parent_path());
    std::ofstream(FFile, std::ios::binary) << c.Bytes;

    const auto cache = Open();
    // Whatever was in the file, the cache must work again in the same run: this record is stored
    // and read back from a file with private permissions.
    cache->Put("#IPINFO", "8.8.8.8", "", kRecord);
    EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", ""), kRecord);
    EXPECT_EQ(Mode(FFile), 0600u);

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(FFile.parent_path())) {
      if (entry.path().filename().string().starts_with("cache.sqlite.corrupt-")) {
        aside.push_back(entry.path());
      }
    }
    // For the zero bytes two outcomes pass. Without a warning nothing may have been set aside;
    // with one, the checks below apply as they do to the other cases.
    if (FWarnings.empty() && c.MaybeEmpty) {
      EXPECT_TRUE(aside.empty());
      continue;
    }
    ASSERT_EQ(FWarnings.size(), 1u);
    ASSERT_EQ(aside.size(), 1u);
    // The warning has to name the path where the file really went, so the user can find it.
    EXPECT_NE(FWarnings[0].find("set aside as " + aside[0].string()), std::string::npos)
        << FWarnings[0];
    std::ifstream kept(aside[0], std::ios::binary);
    // Setting aside must keep the damaged bytes exactly, since they may be all that is left of the
    // old cache.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), c.Bytes);
  }
}

TEST_F(CacheTest, WithoutAPlaceForTheFileItStoresNothingAndSaysSo) {
  // A plain file named "deep" makes it impossible to create the directories the cache path needs.
  std::ofstream(FDir.Path() / "deep") << "a file where a directory should be";
  const auto cache = Open();
  cache->Put("#IPINFO", "8.8.8.8", "", kRecord);
  EXPECT_EQ(cache->Get("#IPINFO", "8.8.8.8", ""), std::nullopt);
  ASSERT_EQ(FWarnings.size(), 1u);
  EXPECT_NE(FWarnings[0].find("lookups go on without it"), std::string::npos) << FWarnings[0];
}

// ---- several processes ----

// Runs this executable again as the test pTest, with the cache file in its environment;
// the child's exit status (0 when its test passed).
pid_t StartChild(const std::string& pTest, const fs::path& pCache) {
  // The variable is set just long enough for the spawn to copy the environment, so this process
  // does not go on looking like a child.
  const test::ScopedEnv child(kChildCache, pCache.string());
  // On Linux this link leads to the running executable, whatever name or directory it was started
  // with.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + pTest;
  // The child tests have DISABLED_ in their names, so the filter alone would not run them.
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno. The -1 given back here fails the
  // callers' check for a positive process ID.
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
    return -1;
  }
  // The child is still running at this point; WaitChild must be called with this ID to collect its
  // result.
  return pid;
}

int WaitChild(pid_t pPid) {
  int status = 0;
  if (::waitpid(pPid, &status, 0) != pPid) {
    return -1;
  }
  // A child ended by a signal gives 128 plus the signal's number, so signal 9 gives 137. Together
  // with -1 for a failed wait, this keeps such endings from looking like the 0 of a passed test.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child side of the tests below, disabled so that only they run it.
class CacheChild : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv(kChildCache);
    // Without the variable there is no shared file to work on, as when someone runs the disabled
    // tests by hand, so the test is skipped instead of failing.
    if (path == nullptr) {
      GTEST_SKIP() << "only run as another process of the cache tests";
    }
    FPath = path;
  }
  std::string FPath;
};

TEST_F(CacheChild, DISABLED_WritesItsShare) {
  const auto cache =
      TOrbistoCache::Open(FPath, 24h, [](const std::string& pText) { ADD_FAILURE() << pText; });
  // The process ID goes into the service name, so children do not replace one another's entries
  // and the parent can add up the totals.
  const std::string me = std::to_string(::getpid());
  for (int i = 0; i < 200; ++i) {
    cache->Put("#P" + me, std::to_string(i), "", kRecord);
  }
  // Reading starts after all 200 writes, so a record lost to another process's writing in between
  // would show.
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
    // Both answers must come from the service and not the cache, as the parent starts this child
    // on a new file.
    EXPECT_TRUE(result.Succeeded()) << test::AttemptsText(result);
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
  // The parent writes while the children do, under a service name of its own.
  for (int i = 0; i < 200; ++i) {
    cache->Put("#PARENT", std::to_string(i), "", kRecord);
  }
  for (const pid_t child : children) {
    EXPECT_EQ(WaitChild(child), 0);
  }
  // Three children and the parent with 200 entries each make 800; a smaller number would mean a
  // lost write.
  EXPECT_EQ(cache->Stats().Entries, 4 * 200u);
  EXPECT_TRUE(FWarnings.empty());
}

// Every one of them makes or opens the new file at once; none may run without it.
TEST_F(CacheTest, SeveralProcessesStartOnANewCache) {
  // Repeated because a race in creating the file need not show the first time. The directory is
  // removed so that each round starts with no file at all.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(FDir.Path() / "deep");
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
      children.push_back(StartChild("CacheChild.DISABLED_WritesItsShare", FFile));
      ASSERT_GT(children.back(), 0);
    }
    for (const pid_t child : children) {
      EXPECT_EQ(WaitChild(child), 0);
    }
    // The parent opens the cache only after the children have ended, so it takes no part in
    // creating the file. Eight times 200 makes 1600 entries.
    EXPECT_EQ(Open()->Stats().Entries, 8 * 200u);
  }
}

TEST_F(CacheTest, AnotherProcessesRecordsAreServedFromTheCache) {
  FakeService fake;
  fake.AnswerWith(test::CityOf);
  // Set up before the child starts, which inherits the fake service's address and key.
  const test::ProviderSettings settings("IPINFO", fake.BaseURL(), "k3y");
  ASSERT_EQ(WaitChild(StartChild("CacheChild.DISABLED_LooksUpThroughTheCache", FFile)), 0);
  ASSERT_EQ(fake.RequestCount(), 2u);

  // From here on the service answers only with errors, so a successful result can have come from
  // nowhere but the file the child wrote.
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
    // The fake service names the city after the address asked for, so this also shows that the two
    // records were not swapped.
    EXPECT_EQ(result.Record->GetCity(), result.Address);
  }
  // Still the child's two requests: the parent sent none.
  EXPECT_EQ(fake.RequestCount(), 2u);
}

// ---- what the engine stores ----

class BatchCacheTest : public CacheTest {
 protected:
  // Runs the batch engine against a fake service and a real cache file. The tests judge where an
  // answer came from by FromCache and by the number of requests the service received.
  BatchCacheTest() { FFake.AnswerWith(test::CityOf); }

  // Builds new options for one address but keeps the same cache, so calling it twice within a test
  // shows whether the second run is a hit.
  std::vector<TOrbistoBatchResult> Run(const std::string& pLanguage = {}) {
    TOrbistoBatchOptions options;
    options.Chain = {IPInfo};
    options.Language = pLanguage;
    options.Cache = FCache;
    return test::RunBatch(options, {"8.8.8.8"});
  }

  // What the engine keys IPInfo's entries by, for a base URL and a key.
  static TOrbistoCacheScope Scope(const std::string& pBaseURL, const std::string& pKey) {
    // Lets a test fetch an entry directly instead of through the engine. The key goes in as a
    // digest, as it does in the engine's own scope.
    return {"#IPINFO", pBaseURL, "", OrbistoCacheKeyDigest("#IPINFO", pKey)};
  }

  FakeService FFake;
  // Must stay below FFake, whose address it needs when it is initialised; members are set up in
  // the order they are declared.
  test::ProviderSettings FSettings{"IPINFO", FFake.BaseURL(), "k3y"};
  std::shared_ptr<TOrbistoCache> FCache = Open();
};

// SHA-256 of the key after the service's ID, so one key at two services gives two digests;
// the lengths cross the block's padding edges (63 and 126 bytes hashed).
TEST(CacheKeyDigest, IsTheSHA256OfTheServiceAndKey) {
  // Fixed values hold the digest steady: if its input or their order changed, entries already in
  // cache files would no longer match their lookups.
  EXPECT_EQ(OrbistoCacheKeyDigest("#IPINFO", "k3y"),
            "a9a7af86306adfd58af4443f08bfb87942ef66c6619524c6bb6c07c544201f4c");
  EXPECT_EQ(OrbistoCacheKeyDigest("#IPINFO", std::string(37, 'x')),
            "922359ebb748f9ed5d19d70f7ed86d6023f1fff460bdff9f643e7395a1a8cc2f");
  EXPECT_EQ(OrbistoCacheKeyDigest("#IPDATA", std::string(100, 'k')),
            "20ca11e0d86fadb02a69fe3a3bbcb3c7324db024f6c5e2afbf68037266c50e42");
  EXPECT_NE(OrbistoCacheKeyDigest("#IPDATA", "k3y"), OrbistoCacheKeyDigest("#IPINFO", "k3y"));
  EXPECT_EQ(OrbistoCacheKeyDigest("#IPINFO", ""), "");
}

TEST(CachePath, ASettingsPathOrTheDefault) {
  TOrbistoSettings settings;
  // No settings at all and settings without a cache path both lead to the default path.
  EXPECT_EQ(OrbistoCachePath(nullptr), TOrbistoCache::DefaultPath());
  EXPECT_EQ(OrbistoCachePath(&settings), TOrbistoCache::DefaultPath());
  settings.CachePath = "/var/cache/service/records.sqlite";
  EXPECT_EQ(OrbistoCachePath(&settings), "/var/cache/service/records.sqlite");
}

// An entry is served only to a lookup of the server and key it came from: another base URL
// or another key asks its own server, and the first ones' entries still serve them.
TEST_F(BatchCacheTest, AnEntryServesOnlyTheServerAndKeyItCameFrom) {
  FakeService second;
  second.AnswerWith(
      [](const RecordedRequest&) { return FakeAnswer::JSON(R"({"city":"Second"})"); });
  // Stores the entry that the following blocks must not be served and that the last run must still
  // find.
  ASSERT_EQ(Run().at(0).Record->GetCity(), "8.8.8.8");
  {
    // Replaces the fixture's settings until the block ends, then the earlier ones apply again.
    // Just the base URL differs here; the key stays the same.
    const test::ProviderSettings moved("IPINFO", second.BaseURL(), "k3y");
    const auto result = Run();
    ASSERT_TRUE(result.at(0).Succeeded());
    EXPECT_FALSE(result[0].Attempts.at(0).FromCache);
    EXPECT_EQ(result[0].Record->GetCity(), "Second");
    EXPECT_EQ(second.RequestCount(), 1u);
  }
  {
    const test::ProviderSettings otherKey("IPINFO", FFake.BaseURL(), "another-key");
    const auto result = Run();
    ASSERT_TRUE(result.at(0).Succeeded());
    EXPECT_FALSE(result[0].Attempts.at(0).FromCache);
    // Two requests at the first server: the opening run and this one. The run before went to the
    // second server.
    EXPECT_EQ(FFake.RequestCount(), 2u);
  }
  {
    // A lookup without a key must not be served what was fetched with one.
    const test::ProviderSettings keyless("IPINFO", FFake.BaseURL(), std::nullopt);
    EXPECT_FALSE(Run().at(0).Attempts.at(0).FromCache);
  }
  const auto again = Run();
  EXPECT_TRUE(again.at(0).Attempts.at(0).FromCache);
  EXPECT_EQ(again[0].Record->GetCity(), "8.8.8.8");
  // One entry each for the original settings, the other server, the other key and no key; the last
  // run was a hit and added none.
  EXPECT_EQ(FCache->Stats().Entries, 4u);
  // The file names the server, never the key.
  const std::string bytes = Slurp(FFile) + Slurp(FFile.string() + "-wal");
  // Finding the server's address proves that the bytes searched do hold the entries, which gives
  // the missing key on the next line its meaning.
  EXPECT_NE(bytes.find(second.BaseURL()), std::string::npos);
  EXPECT_EQ(bytes.find("another-key"), std::string::npos);
}

// Base URLs and keys a program passes shape the entry as the variables do.
TEST_F(BatchCacheTest, SettingsPassedAreTheEntryAsTheVariablesAre) {
  FakeService second;
  second.AnswerWith(
      [](const RecordedRequest&) { return FakeAnswer::JSON(R"({"city":"Second"})"); });
  // Leaves an entry made with the variables' values, which must not answer the runs below.
  ASSERT_TRUE(Run().at(0).Succeeded());
  auto settings = std::make_shared<TOrbistoSettings>();
  settings->URLs[IPInfo] = second.BaseURL();
  settings->Keys[IPInfo] = "passed-key";
  TOrbistoBatchOptions options;
  options.Chain = {IPInfo};
  options.Cache = FCache;
  options.Settings = settings;
  // The first run has to ask the second server; the second has to be a hit, so that server sees
  // one request.
  for (int run = 0; run < 2; ++run) {
    const auto result = test::RunBatch(options, {"8.8.8.8"});
    ASSERT_TRUE(result.at(0).Succeeded());
    EXPECT_EQ(result[0].Record->GetCity(), "Second");
    EXPECT_EQ(result[0].Attempts.at(0).FromCache, run == 1);
  }
  EXPECT_EQ(second.RequestCount(), 1u);
  EXPECT_EQ(second.Requests().at(0).Header("Authorization"), "Bearer passed-key");
  // Looks the entry up by the passed URL and key, which shows that it was stored under those and
  // not under the variables.
  EXPECT_TRUE(FCache->Get(Scope(second.BaseURL(), "passed-key"), "8.8.8.8"));
}

// Entries written before the cache named servers and keys say nothing of either: never served.
TEST_F(BatchCacheTest, EntriesWithoutServerAndKeyAreNeverServed) {
  // Stored by service, address and language alone, without a scope. The engine's lookup has to
  // pass it over and ask the service.
  FCache->Put("#IPINFO", "8.8.8.8", "", kRecord);
  const auto result = Run();
  ASSERT_TRUE(result.at(0).Succeeded());
  EXPECT_FALSE(result[0].Attempts.at(0).FromCache);
  EXPECT_EQ(FFake.RequestCount(), 1u);
}

// A record without coordinates comes back from the cache without a position, and a record's
// ip is the caller's text whether the service or the cache answered.
TEST_F(BatchCacheTest, ARecordKeepsItsPositionAndTheCallersText) {
  FFake.AnswerWith(
      [](const RecordedRequest&) { return FakeAnswer::JSON(R"({"city":"Nowhere"})"); });
  TOrbistoBatchOptions options;
  options.Chain = {IPInfo};
  options.Cache = FCache;
  for (const char* text : {"::ffff:8.8.8.8", "8.8.8.8", "::FFFF:8.8.8.8"}) {
    SCOPED_TRACE(text);
    const auto result = test::RunBatch(options, {text});
    ASSERT_TRUE(result.at(0).Succeeded());
    EXPECT_EQ(result[0].Record->GetIP(), text);
    // The JSON still writes 0 for both coordinates, so HasPosition is what tells a missing
    // position from a real one at 0,0.
    EXPECT_FALSE(result[0].Record->HasPosition());
    EXPECT_EQ(result[0].Record->ToJSON().find("\"latitude\":0,\"longitude\":0,"),
              result[0].Record->ToJSON().find("\"latitude\""));
  }
  EXPECT_EQ(FFake.RequestCount(), 1u);
  EXPECT_EQ(FFake.Requests().at(0).path, "/8.8.8.8");
}

TEST_F(BatchCacheTest, AHitGivesTheRecordAsItWasStored) {
  const auto first = Run();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].Succeeded());
  const auto second = Run();
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(second[0].Succeeded());
  EXPECT_TRUE(second[0].Attempts.at(0).FromCache);
  // Comparing the whole JSON covers the fields together, so one lost or altered on the way through
  // the cache shows up.
  EXPECT_EQ(second[0].Record->ToJSON(), first[0].Record->ToJSON());
  EXPECT_EQ(FFake.RequestCount(), 1u);
  // Only the record is stored: the key never reaches the file.
  std::ifstream file(FFile, std::ios::binary);
  // Recent writes may still be in the write-ahead log and not yet in the main file, so both are
  // searched.
  std::ifstream wal(FFile.string() + "-wal", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf() << wal.rdbuf();
  EXPECT_EQ(bytes.str().find("k3y"), std::string::npos);
  // Finding the address shows that the record is in the bytes, so the missing key above is not due
  // to reading an empty file.
  EXPECT_NE(bytes.str().find("8.8.8.8"), std::string::npos);
}

// Whatever its length, a key a service echoes in any form the library writes it never reaches
// the file; only the bare text of a short key may stay, as it could be an ordinary word.
TEST_F(BatchCacheTest, AnEchoedKeyIsNeverStored) {
  // The last key has a space and a slash because these change when encoded: the space becomes %20
  // or +, the slash %2F or %2f. Both spellings must be recognised.
  const struct {
    const char* Key;
    std::vector<std::string> Forms;  // what the service echoes
  } cases[] = {
      {"sekrit-0123456789", {"Bearer sekrit-0123456789", "sekrit-0123456789"}},
      {"k3y", {"Bearer k3y", "token=k3y"}},
      {"a b/c", {"token=a%20b%2Fc", "token=a+b%2fc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    // The cases use different keys and so different entries; without clearing, the count of one
    // below would fail from the second case on.
    FCache->Clear();
    const test::ProviderSettings settings("IPINFO", FFake.BaseURL(), c.Key);
    std::string isp;
    // Joins the forms into one value, for example "Bearer k3y token=k3y ", so a single answer
    // echoes them together.
    for (const std::string& form : c.Forms) {
      isp += form + " ";
    }
    FFake.AnswerWith([isp](const RecordedRequest&) {
      return FakeAnswer::JSON(R"({"city":"Here","org":")" + isp + R"("})");
    });
    ASSERT_TRUE(Run().at(0).Succeeded());
    ASSERT_EQ(FCache->Stats().Entries, 1u);
    // The entry is found by the digest of the key even though its record must no longer contain
    // the key.
    const auto found = FCache->Get(Scope(FFake.BaseURL(), c.Key), "8.8.8.8");
    ASSERT_TRUE(found);
    const std::string& stored = *found;
    for (const std::string& form : c.Forms) {
      EXPECT_EQ(stored.find(form), std::string::npos) << stored;
    }
    // The raw bytes are searched as well, because text could remain in the file or its log without
    // being part of what Get returns.
    const std::string bytes = Slurp(FFile) + Slurp(FFile.string() + "-wal");
    EXPECT_EQ(bytes.find(c.Forms.front()), std::string::npos);
  }
}

TEST_F(BatchCacheTest, FailuresAreNeverStored) {
  // Queued for one request; afterwards the fake service goes back to its normal answers.
  FFake.Enqueue(FakeAnswer::JSON(R"({"error":"none"})", 404));
  const auto failed = Run();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].Succeeded());
  EXPECT_EQ(FCache->Stats().Entries, 0u);

  const auto asked = Run();
  ASSERT_TRUE(asked.at(0).Succeeded());
  EXPECT_FALSE(asked[0].Attempts.at(0).FromCache);
  // The second run had to send a request of its own: had the 404 been stored, it could have been
  // answered from the cache.
  EXPECT_EQ(FFake.RequestCount(), 2u);
}

TEST_F(BatchCacheTest, EachLanguageHasItsOwnEntry) {
  // The third pass repeats "en" and must be a hit, so three runs make two requests and two
  // entries.
  for (const char* language : {"en", "de", "en"}) {
    SCOPED_TRACE(language);
    ASSERT_TRUE(Run(language).at(0).Succeeded());
  }
  EXPECT_EQ(FFake.RequestCount(), 2u);
  EXPECT_EQ(FCache->Stats().Entries, 2u);
}

}  // namespace
}  // namespace orbisto
