// orbisto summarize as a process, on a small offline database.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/cli/offline_fixture.h"
#include "tests/cli/run_command.h"

namespace orbisto::test {
namespace {

using ::testing::HasSubstr;

// Ten addresses: six located in three countries, one not in the data, three never located.
constexpr const char* kInput =
    "8.8.8.8\n8.8.8.9\n8.8.8.8\n1.1.1.1\n81.1.1.1\n81.2.2.2\n9.9.9.9\n10.0.0.1\n192.168.0.1\n"
    "::1\n";

class SummarizeCommand : public ::testing::Test {
 protected:
  void SetUp() override { UseOfflineFixture(FEnv); }
  CommandEnvironment FEnv;
};

TEST_F(SummarizeCommand, CountsAndTopListsInPlainText) {
  const CommandResult run = FEnv({"summarize", "--top", "2"}, kInput);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "Addresses                       10         looked up, repeats included\n"
            "Unique                           9         distinct addresses\n"
            "Located                          6  60.0%  with a place\n"
            "Failed                           4  40.0%  not located, as below\n"
            "  special range, never located   3\n"
            "    loopback address             1\n"
            "    private-use address          2\n"
            "  no location known              1\n"
            "\n"
            "Top countries\n"
            "  US United States  3  50.0%  ########################\n"
            "  PT Portugal       2  33.3%  ################\n"
            "\n"
            "Top regions\n"
            "  California, US  3  50.0%  ########################\n"
            "  Lisbon, PT      2  33.3%  ################\n"
            "\n"
            "Top cities\n"
            "  Mountain View, California, US  3  50.0%  ########################\n"
            "  Lisbon, Lisbon, PT             2  33.3%  ################\n"
            "\n"
            "Top networks\n"
            "  AS15169 Google LLC  3  50.0%  ########################\n");
}

TEST_F(SummarizeCommand, JSONAndCSVCarryTheSameCounts) {
  const auto json =
      nlohmann::json::parse(FEnv({"summarize", "-f", "json", "--top", "1"}, kInput).out);
  EXPECT_EQ(json["total"], 10);
  EXPECT_EQ(json["unique"], 9);
  EXPECT_EQ(json["unique_exact"], true);
  EXPECT_EQ(json["located"], 6);
  EXPECT_EQ(json["failed"], 4);
  EXPECT_EQ(json["failed_by_kind"],
            nlohmann::json::parse(R"({"EXCEPTION_API":3,"EXCEPTION_NO_CONTENT":1})"));
  EXPECT_EQ(json["special"],
            nlohmann::json::parse(R"({"loopback address":1,"private-use address":2})"));
  EXPECT_EQ(
      json["top_countries"],
      nlohmann::json::parse(R"([{"key":"US","name":"United States","count":3,"percent":50.0}])"));
  EXPECT_EQ(json["top_cities"][0]["key"], "Mountain View, California, US");
  EXPECT_EQ(json["top_cities"][0]["name"], "Mountain View");
  EXPECT_EQ(json["top_networks"][0]["key"], "AS15169 Google LLC");

  const std::string csv = FEnv({"summarize", "-f", "csv", "--top", "1"}, kInput).out;
  EXPECT_THAT(csv, ::testing::StartsWith("\"section\",\"key\",\"name\",\"count\",\"percent\"\r\n"
                                         "\"total\",\"\",\"\",\"10\",\"\"\r\n"
                                         "\"unique\",\"\",\"\",\"9\",\"\"\r\n"
                                         "\"located\",\"\",\"\",\"6\",\"60.0\"\r\n"));
  EXPECT_THAT(csv, HasSubstr("\"special\",\"private-use address\",\"\",\"2\",\"\"\r\n"));
  EXPECT_THAT(csv, HasSubstr("\"countries\",\"US\",\"United States\",\"3\",\"50.0\"\r\n"));
  EXPECT_EQ(FEnv({"summarize", "-f", "xml"}, kInput).exitCode, 2);
}

TEST_F(SummarizeCommand, FromLogCountsEveryAddressInTheText) {
  const auto json = nlohmann::json::parse(
      FEnv({"summarize", "--from-log", "-f", "json"},
           "sshd: from 8.8.8.8 port 22\nGET [2a00:1450::1]:443 by 1.1.1.1:80, 8.8.8.8\n"
           "version 1.2.3.4.5 nothing else\n")
          .out);
  EXPECT_EQ(json["total"], 4);
  EXPECT_EQ(json["unique"], 3);
  EXPECT_EQ(json["located"], 4);
  EXPECT_EQ(json["top_countries"].size(), 3u);
}

// A place whose names are long and carry terminal controls: 8.8.8.0/24 alone.
void UseHostilePlaces(CommandEnvironment& pEnv) {
  const std::string long_ = std::string(60, 'x') + " the end";
  TMMDBWriter city(6, "DBIP-City-Lite");
  city.Insert("8.8.8.0/24", FixturePlace("US", ("State\x1b[2J" + long_).c_str(),
                                         "Evil\x1b]0;owned\x07\xe2\x80\xaeTown", 1.0f, 2.0f));
  ReplaceFile(pEnv.Home() + "/city.mmdb", city.Build());
  pEnv.Set("ORBISTO_MMDB_FILE", pEnv.Home() + "/city.mmdb");
  pEnv.Unset("ORBISTO_MMDB_ASN_FILE");
}

// An 80-column terminal shows every line whole: long names are cut, with an ellipsis.
TEST_F(SummarizeCommand, FitsEightyColumnsCuttingLongNames) {
  UseHostilePlaces(FEnv);
  std::string input;
  for (int i = 0; i < 100; ++i) {
    input += "8.8.8." + std::to_string(i) + "\n";
  }
  const CommandResult run =
      FEnv.Start({.args = {"summarize"}, .input = input, .stdoutTerminal = true});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::size_t cut = 0;
  for (std::size_t at = 0; at < run.out.size();) {
    const std::size_t end = run.out.find('\n', at);
    const std::string line = run.out.substr(at, end - at);
    const auto width = std::count_if(line.begin(), line.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    EXPECT_LE(width, 80) << line;
    cut += line.find("…") != std::string::npos ? 1 : 0;
    at = end + 1;
  }
  EXPECT_GE(cut, 2u) << run.out;
  EXPECT_THAT(run.out, HasSubstr("State\\x1B[2Jxxx"));
  EXPECT_THAT(run.out, HasSubstr("Evil\\x1B]0;owned\\x07\\u202ETown"));
}

// Names reach a terminal with their controls shown escaped in every format; CSV and JSON
// elsewhere keep their own rules.
TEST_F(SummarizeCommand, ATerminalGetsControlsEscaped) {
  UseHostilePlaces(FEnv);
  const auto run = [&](const char* pFormat, bool pTerminal) {
    return FEnv
        .Start({.args = {"summarize", "-f", pFormat, "--top", "1"},
                .input = "8.8.8.8\n",
                .stdoutTerminal = pTerminal})
        .out;
  };
  EXPECT_THAT(run("csv", true), HasSubstr("\"Evil\\x1B]0;owned\\x07\\u202ETown\""));
  EXPECT_THAT(run("csv", false), HasSubstr("\"Evil\x1b]0;owned\x07\xe2\x80\xaeTown\""));
  EXPECT_THAT(run("json", true), HasSubstr("\"Evil\\u001b]0;owned\\u0007\\u202ETown\""));
  EXPECT_THAT(run("json", false), HasSubstr("\"Evil\\u001b]0;owned\\u0007\xe2\x80\xaeTown\""));
  EXPECT_THAT(run("table", false), HasSubstr("Evil\\x1B]0;owned\\x07\\u202ETown"));
}

// A signal ends the reading: every format says the counts are partial, and the distinct
// addresses never outnumber the total.
TEST_F(SummarizeCommand, AnInterruptedSummarySaysSoInEveryFormat) {
  const struct {
    const char* Format;
    const char* Says;
  } cases[] = {{"table", "Interrupted: only the addresses looked up before the signal count.\n"},
               {"csv", "\"interrupted\",\"\",\"\",\"1\",\"\"\r\n"},
               {"json", "\"interrupted\": true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Format);
    const CommandResult run = FEnv.Start({.args = {"summarize", "-f", c.Format},
                                          .input = "8.8.8.8\n8.8.8.8\n1.1.1.1\n",
                                          .keepInputOpen = true,
                                          .interruptAfter = std::chrono::milliseconds(500)});
    EXPECT_EQ(run.exitCode, 130);
    EXPECT_THAT(run.out, HasSubstr(c.Says));
    if (std::string_view(c.Format) == "json") {
      const auto json = nlohmann::json::parse(run.out);
      EXPECT_EQ(json["total"], 3);
      EXPECT_LE(json["unique"], json["total"]);
    }
  }
  const CommandResult whole = FEnv({"summarize", "-f", "json"}, "8.8.8.8\n");
  EXPECT_EQ(nlohmann::json::parse(whole.out)["interrupted"], false);
}

TEST_F(SummarizeCommand, ShowsItsProgressOnATerminal) {
  const CommandResult run = FEnv.Start({.args = {"summarize", "-f", "json"},
                                        .stderrTerminal = true,
                                        .inputPieces = {"8.8.8.8\n", "1.1.1.1\n", "81.1.1.1\n"},
                                        .pieceGap = std::chrono::milliseconds(300)});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(run.err, HasSubstr("  0 failed"));
  EXPECT_THAT(run.err, ::testing::StartsWith("\r\033[K"));
  EXPECT_THAT(run.err, ::testing::EndsWith("\r\033[K"));
  EXPECT_EQ(
      FEnv.Start({.args = {"summarize", "-q"}, .input = "8.8.8.8\n", .stderrTerminal = true}).err,
      "");
}

// The command's peak memory for pLines addresses drawn from a thousand, fed through a pipe.
long PeakKiB(const CommandEnvironment& pEnv, std::size_t pLines) {
  int input[2];
  EXPECT_EQ(::pipe(input), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::close(input[0]);
    ::close(input[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::setenv("HOME", pEnv.Home().c_str(), 1);
    ::setenv("ORBISTO_MMDB_FILE", (pEnv.Home() + "/city.mmdb").c_str(), 1);
    ::setenv("ORBISTO_MMDB_ASN_FILE", (pEnv.Home() + "/asn.mmdb").c_str(), 1);
    ::execl(ORBISTO_COMMAND, ORBISTO_COMMAND, "summarize", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  std::string block;
  for (std::size_t line = 0; line < pLines; ++line) {
    const std::size_t n = line % 1000;
    block += n < 256 ? "8.8.8." + std::to_string(n)
                     : "81.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
    block += '\n';
    if (block.size() >= (1 << 16) || line + 1 == pLines) {
      for (std::size_t at = 0; at < block.size();) {
        const ssize_t written = ::write(input[1], block.data() + at, block.size() - at);
        if (written <= 0) {
          break;
        }
        at += static_cast<std::size_t>(written);
      }
      block.clear();
    }
  }
  ::close(input[1]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return usage.ru_maxrss;
}

// pDistinct different public addresses, each pTimes, one a line.
std::string DistinctAddresses(int pDistinct, int pTimes) {
  std::string lines;
  for (int time = 0; time < pTimes; ++time) {
    for (int i = 0; i < pDistinct; ++i) {
      lines += "23." + std::to_string(i / 65536) + '.' + std::to_string(i / 256 % 256) + '.' +
               std::to_string(i % 256) + '\n';
    }
  }
  return lines;
}

// Past the exact limit the count is HyperLogLog's estimate: marked as one, within its error,
// never below the limit nor above what was added, and the same for an address seen again.
TEST_F(SummarizeCommand, PastTheExactLimitUniqueIsAMarkedEstimate) {
  struct TCase {
    int Distinct;
    int Times;
    bool Exact;
    std::uint64_t Least, Most;
  };
  for (const TCase& c : {TCase{1000, 1, true, 1000, 1000}, TCase{1005, 1, false, 1001, 1005},
                         TCase{20000, 2, false, 19400, 20600}}) {
    SCOPED_TRACE(std::to_string(c.Distinct) + " distinct, " + std::to_string(c.Times) + " times");
    const std::string input = DistinctAddresses(c.Distinct, c.Times);
    const CommandResult run =
        FEnv({"summarize", "--exact-unique", "1000", "-f", "json", "--top", "1"}, input);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto json = nlohmann::json::parse(run.out);
    EXPECT_EQ(json["total"], c.Distinct * c.Times);
    EXPECT_EQ(json["unique_exact"], c.Exact);
    EXPECT_GE(json["unique"].get<std::uint64_t>(), c.Least);
    EXPECT_LE(json["unique"].get<std::uint64_t>(), c.Most);
    const std::string table = FEnv({"summarize", "--exact-unique", "1000"}, input).out;
    const std::size_t row = table.find("Unique");
    ASSERT_NE(row, std::string::npos) << table;
    const std::string line = table.substr(row, table.find('\n', row) - row);
    EXPECT_EQ(line.find('~') != std::string::npos, !c.Exact) << line;
    EXPECT_THAT(FEnv({"summarize", "--exact-unique", "1000", "-f", "csv"}, input).out,
                HasSubstr(c.Exact ? "\"unique\"," : "\"unique_estimate\","));
  }
}

TEST_F(SummarizeCommand, MemoryStaysFlatOverTenMillionAddresses) {
  // A sanitizer's shadow memory and quarantine say nothing about the command's own peak.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "peak memory means nothing under a sanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "peak memory means nothing under a sanitizer";
#endif
#endif
  const long small = PeakKiB(FEnv, 100000);
  const long large = PeakKiB(FEnv, 10000000);
  EXPECT_LT(large - small, 8 * 1024)
      << "peak " << small << " KiB for 100,000, " << large << " KiB for 10,000,000";
}

}  // namespace
}  // namespace orbisto::test
