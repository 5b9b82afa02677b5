// Files Orbisto writes, against a second user who plants links and a caller who names devices.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <orbisto/file_writer.h>
#include <orbisto/offline.h>
#include <orbisto/offline_data.h>
#include "tests/support/temp_dir.h"

namespace orbisto {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& pPath) {
  std::ifstream in(pPath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::set<std::string> Names(const test::TempDir& pDirectory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(pDirectory.Path())) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string ErrorOf(const std::function<void()>& pBody) {
  try {
    pBody();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(FileWriter, ReplacesWholeLeavingNoOtherNameAndKeepingTheMode) {
  const test::TempDir directory;
  const std::string target = directory.Write("out.html", "old");
  ::chmod(target.c_str(), 0600);
  {
    TOrbistoFileWriter writer(target);
    writer.Write("new ");
    EXPECT_NE(writer.Path(), target);
    EXPECT_EQ(fs::path(writer.Path()).parent_path(), directory.Path());
    // Until it is committed, readers see the old file.
    EXPECT_EQ(Read(target), "old");
    writer.Write("bytes");
    writer.Commit();
  }
  EXPECT_EQ(Read(target), "new bytes");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(directory), std::set<std::string>{"out.html"});
  // Abandoned without Commit: the target as it was, nothing left beside it.
  {
    TOrbistoFileWriter writer(target);
    writer.Write("half");
  }
  EXPECT_EQ(Read(target), "new bytes");
  EXPECT_EQ(Names(directory), std::set<std::string>{"out.html"});
}

TEST(FileWriter, APlantedLinkIsNeverFollowed) {
  const test::TempDir directory;
  const std::string victim = directory.Write("victim", "precious");
  ::chmod(victim.c_str(), 0600);
  const std::string target = directory.Text() + "/out.mmdb";
  // At the target itself: refused, the file it points at untouched.
  fs::create_symlink(victim, target);
  EXPECT_NE(ErrorOf([&] {
              OrbistoWriteFile(target, "x");
            }).find("cannot write " + target + ": it is a symbolic link"),
            std::string::npos);
  EXPECT_EQ(Read(victim), "precious");
  fs::remove(target);
  // At the names a writer used to take beside it (OUT.new, OUT.tmp-PID): never opened.
  for (const std::string& name : {target + ".new", target + ".tmp-" + std::to_string(::getpid())}) {
    fs::create_symlink(victim, name);
  }
  TOrbistoDataBuild build;
  build.Kind = TOrbistoDataBuild::TKind::ASN;
  build.Inputs = {directory.Write("asn.csv", "1.0.0.0,1.0.0.255,13335,Cloudflare\n")};
  build.Output = target;
  OrbistoBuildOfflineData(build);
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
}

TEST(FileWriter, DevicesAndPipesAreWrittenAsTheyAre) {
  const test::TempDir directory;
  // /dev/null stays the device.
  OrbistoWriteFile("/dev/null", "page");
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/null")));
  // /dev/full: the write fails, said with its cause, and the node stays.
  EXPECT_NE(ErrorOf([] {
              OrbistoWriteFile("/dev/full", "page");
            }).find("cannot write /dev/full: No space left on device"),
            std::string::npos);
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/full")));
  // A FIFO gets the bytes; it is not replaced by a file.
  const std::string fifo = directory.Text() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = Read(fifo); });
  OrbistoWriteFile(fifo, "through the pipe");
  reader.join();
  EXPECT_EQ(received, "through the pipe");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  // A directory is no file.
  EXPECT_NE(ErrorOf([&] { OrbistoWriteFile(directory.Text(), "x"); }).find("Is a directory"),
            std::string::npos);
}

TEST(FileWriter, AbandonedTemporariesAreRemovedButNotOnesBeingWritten) {
  const test::TempDir directory;
  const std::string target = directory.Write("city.mmdb", "in use");
  std::string abandoned;
  {
    TOrbistoFileWriter killed(target);
    abandoned = killed.Path();
    // As a killed process leaves it: a link keeps the file after this writer removes its own.
    ASSERT_EQ(::link(abandoned.c_str(), (abandoned + "x").c_str()), 0);
  }
  abandoned += "x";
  const std::string unrelated = directory.Write("notes.txt", "mine");
  TOrbistoFileWriter live(target);
  live.Write("still going");
  EXPECT_EQ(TOrbistoFileWriter::RemoveAbandoned(target), 1u);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(live.Path()));
  EXPECT_TRUE(fs::exists(unrelated));
  live.Commit();
  EXPECT_EQ(Read(target), "still going");
}

}  // namespace
}  // namespace orbisto
