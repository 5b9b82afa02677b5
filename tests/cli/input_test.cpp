// How every subcommand that reads addresses or text names its input, and what it does when
// the input cannot be read: the command as a process, on the small offline database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "tests/cli/offline_fixture.h"
#include "tests/cli/run_command.h"
#include "tests/support/fake_service.h"

namespace orbisto::test {
namespace {

using ::testing::HasSubstr;

class InputCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    UseOfflineFixture(FEnv);
    FMaps = !InstalledMapDirectory().empty();
    FEnv.Set("ORBISTO_MAP_DIR", InstalledMapDirectory());
    // The first file ends without a line feed: its last line is still a line of its own.
    ReplaceFile(Path("a.txt"), "8.8.8.8");
    ReplaceFile(Path("b.txt"), "1.1.1.1\n");
  }
  std::string Path(const std::string& pName) const { return FEnv.Home() + "/" + pName; }
  CommandEnvironment FEnv;
  bool FMaps = false;  // the map's parts are installed
};

TEST_F(InputCommand, EverySubcommandReadsFilesInOrderAndADashAsStandardInput) {
  const std::string a = Path("a.txt"), b = Path("b.txt");
  EXPECT_EQ(
      FEnv({"-f", "ndjson", "--fields", "ip", "-i", a, "-i", "-", "--input", b}, "81.1.1.1\n").out,
      "{\"ip\":\"8.8.8.8\"}\n{\"ip\":\"81.1.1.1\"}\n{\"ip\":\"1.1.1.1\"}\n");
  EXPECT_EQ(FEnv({"-f", "ndjson", "--fields", "ip", "81.2.2.2", "-", "-i", a}).out,
            "{\"ip\":\"81.2.2.2\"}\n{\"ip\":\"8.8.8.8\"}\n")
      << "the files are read where the dash stands";
  EXPECT_EQ(FEnv({"annotate", "--fields", "city", a, "-", "-i", b}, "x 81.1.1.1\n").out,
            "8.8.8.8 [Mountain View]x 81.1.1.1 [Lisbon]\n1.1.1.1 [Sydney]\n");

  const CommandResult summary = FEnv({"summarize", "-f", "json", a, "-", b}, "81.1.1.1\n");
  ASSERT_EQ(summary.exitCode, 0) << summary.err;
  const auto json = nlohmann::json::parse(summary.out);
  EXPECT_EQ(json["total"], 3);
  EXPECT_EQ(json["located"], 3);

  ReplaceFile(Path("access.log"), "sshd: from 8.8.8.8 port 22, then 1.1.1.1\n");
  EXPECT_EQ(nlohmann::json::parse(
                FEnv({"summarize", "--from-log", Path("access.log"), "-f", "json"}).out)["total"],
            2);
  if (FMaps) {
    const CommandResult map = FEnv({"map", "-o", "-", a, "-i", b});
    EXPECT_EQ(map.exitCode, 0) << map.err;
    EXPECT_THAT(map.err, HasSubstr("2 of 2 addresses located"));
  }
}

// A read that fails part way (here a connection reset) is an error naming the input, exit 74;
// what was read before it keeps its results.
TEST_F(InputCommand, AReadErrorPartWayIsExit74AndKeepsWhatCameBefore) {
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Out;
  } cases[] = {
      {"lookup",
       {"-f", "ndjson", "--fields", "ip", "-q"},
       "{\"ip\":\"8.8.8.8\"}\n{\"ip\":\"1.1.1.1\"}\n"},
      {"annotate", {"annotate", "--fields", "city"}, "8.8.8.8 [Mountain View]\n1.1.1.1 [Sydney]\n"},
      {"summarize", {"summarize", "-f", "csv"}, "\"total\",\"\",\"\",\"2\",\"\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const CommandResult run = FEnv.Start({.args = c.Args,
                                          .input = "8.8.8.8\n1.1.1.1\n",
                                          .pieceGap = std::chrono::milliseconds(400),
                                          .resetInput = true});
    EXPECT_EQ(run.exitCode, 74) << run.err;
    EXPECT_THAT(run.err,
                HasSubstr("orbisto: cannot read standard input: Connection reset by peer\n"));
    EXPECT_THAT(run.out, HasSubstr(c.Out));
  }
}

TEST_F(InputCommand, OptionsBeforeASubcommandAreItsOwn) {
  const CommandResult quiet = FEnv({"-q", "annotate", "--fields", "city"}, "x 8.8.8.8\n");
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "x 8.8.8.8 [Mountain View]\n");
  const CommandResult db =
      FEnv({"--db", Path("city.mmdb"), "summarize", "-f", "json", Path("b.txt")});
  EXPECT_EQ(db.exitCode, 0) << db.err;
  EXPECT_EQ(nlohmann::json::parse(db.out)["located"], 1);
}

// The lookup's web options are every reading subcommand's, and hold there: here the retries
// and the cache, through the batch engine, for annotate and summarize alike.
TEST_F(InputCommand, TheWebOptionsHoldInEverySubcommand) {
  FakeService service;
  service.Answer(FakeAnswer::JSON(
      R"({"ip":"8.8.8.8","city":"Mountain View","country":"US","region":"California"})"));
  FEnv.Service("IPINFO", service.BaseURL(), "token");
  const std::vector<std::string> web = {
      "-p", "ipinfo",      "--rate", "1000", "--concurrency", "2", "--timeout", "0", "--retries",
      "1",  "--cache-ttl", "1h",     "-q"};
  const auto with = [&web](std::vector<std::string> pArgs) {
    pArgs.insert(pArgs.begin() + 1, web.begin(), web.end());
    return pArgs;
  };
  service.Enqueue(FakeAnswer::JSON(R"({"error":"busy"})", 503).Header("Retry-After", "0"));
  const CommandResult annotate =
      FEnv(with({"annotate", "--fields", "city"}), "a 8.8.8.8 b 8.8.8.8\n");
  EXPECT_EQ(annotate.exitCode, 0) << annotate.err;
  EXPECT_EQ(annotate.out, "a 8.8.8.8 [Mountain View] b 8.8.8.8 [Mountain View]\n");
  EXPECT_EQ(service.RequestCount(), 2u) << "one retry, and the repeat remembered";

  const CommandResult summary = FEnv(with({"summarize", "-f", "json"}), "8.8.8.8\n");
  EXPECT_EQ(summary.exitCode, 0) << summary.err;
  EXPECT_EQ(nlohmann::json::parse(summary.out)["located"], 1);
  EXPECT_EQ(service.RequestCount(), 2u) << "the cache answered";

  if (FMaps) {
    const CommandResult map = FEnv(with({"map", "-o", "-", "--no-cache"}), "8.8.8.8\n");
    EXPECT_EQ(map.exitCode, 0) << map.err;
    EXPECT_EQ(service.RequestCount(), 3u);
  }
}

}  // namespace
}  // namespace orbisto::test
