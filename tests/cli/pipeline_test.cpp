// orbisto lookup as a stage of a pipeline: results as they come, failed writes, terminating
// signals and closed standard descriptors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/cli/offline_fixture.h"
#include "tests/cli/run_command.h"
#include "tests/support/fake_service.h"

namespace orbisto::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kAnswer = R"({"ip":"8.8.8.8","city":"Mountain View","country":"US"})";

class PipelineCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    FService.AnswerWith([](const RecordedRequest&) { return FakeAnswer::JSON(kAnswer); });
    FEnv.Service("IPINFO", FService.BaseURL(), "ipinfo-token-0123456789");
  }

  static std::string Addresses(int pCount) {
    std::string input;
    for (int i = 0; i < pCount; ++i) {
      input += "8." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1\n";
    }
    return input;
  }

  // Every line of pText ends with a newline and is one whole JSON object or CSV row.
  static void ExpectWholeLines(const std::string& pText, char pLast) {
    ASSERT_TRUE(pText.empty() || pText.back() == '\n') << pText.substr(pText.size() - 40);
    std::size_t at = 0;
    for (std::size_t end = pText.find('\n'); end != std::string::npos;
         at = end + 1, end = pText.find('\n', at)) {
      const std::string_view line(pText.data() + at, end - at);
      EXPECT_TRUE(line.ends_with(pLast) || line.ends_with(std::string(1, pLast) + "\r")) << line;
    }
  }

  FakeService FService;
  CommandEnvironment FEnv;
};

// The first line reaches the reader while the second has yet to be typed.
TEST_F(PipelineCommand, EachResultIsWrittenAsItComes) {
  const struct {
    const char* Name;
    std::vector<std::string> Args;
  } cases[] = {
      {"ndjson", {"-p", "ipinfo", "--no-cache", "-q"}},
      {"csv", {"-p", "ipinfo", "--no-cache", "-q", "-f", "csv"}},
      {"json", {"-p", "ipinfo", "--no-cache", "-q", "-f", "json"}},
      {"the offline database", {"-q"}},
  };
  UseOfflineFixture(FEnv);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const CommandResult run =
        FEnv.Start({.args = c.Args, .inputPieces = {"8.8.8.8\n", "1.1.1.1\n"}, .pieceGap = 1500ms});
    ASSERT_TRUE(run.firstOutput.has_value());
    EXPECT_LT(*run.firstOutput, 1000ms) << run.out;
    EXPECT_THAT(run.out, HasSubstr("1.1.1.1"));
  }
}

// A failed write ends the run: a message, the code of its own, nothing more read or sent.
TEST_F(PipelineCommand, AFailedWriteStopsTheRun) {
  FService.AnswerWith([](const RecordedRequest&) {
    return FakeAnswer::JSON(kAnswer).Delay(std::chrono::milliseconds(2));
  });
  const struct {
    const char* Name;
    CommandEnvironment::Run Run;
    const char* Message;
  } cases[] = {
      {"a full device",
       {.args = {"-p", "ipinfo", "--no-cache"},
        .input = Addresses(2000),
        .outputFile = "/dev/full"},
       "orbisto: cannot write the output: No space left on device\n"},
      {"a reader gone, SIGPIPE ignored",
       {.args = {"-p", "ipinfo", "--no-cache"},
        .input = Addresses(2000),
        .ignoreBrokenPipe = true,
        .closeOutputAfter = 1},
       "orbisto: cannot write the output: Broken pipe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FService.ClearRequests();
    const CommandResult run = FEnv.Start(c.Run);
    EXPECT_EQ(run.exitCode, 74);
    EXPECT_EQ(run.err, c.Message);
    EXPECT_LT(FService.RequestCount(), 200u);
  }
}

// SIGTERM and SIGHUP end a batch as Ctrl-C does: whole lines, the summary, 128 + the signal.
TEST_F(PipelineCommand, TerminatingSignalsKeepWholeLines) {
  FService.AnswerWith([](const RecordedRequest&) {
    return FakeAnswer::JSON(kAnswer).Delay(std::chrono::milliseconds(20));
  });
  const struct {
    int Signal;
    int ExitCode;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    for (const char* format : {"ndjson", "csv"}) {
      SCOPED_TRACE(std::to_string(c.Signal) + " " + format);
      const CommandResult run =
          FEnv.Start({.args = {"-p", "ipinfo", "--no-cache", "--concurrency", "4", "-f", format},
                      .input = Addresses(2000),
                      .interruptAfter = 600ms,
                      .interruptSignal = c.Signal});
      EXPECT_EQ(run.exitCode, c.ExitCode);
      EXPECT_THAT(run.out, HasSubstr("Mountain View"));
      ExpectWholeLines(run.out, std::string(format) == "csv" ? '"' : '}');
      EXPECT_THAT(run.err, HasSubstr(", interrupted"));
    }
  }
}

// A closed standard descriptor is /dev/null to the command, never one of its own files.
TEST_F(PipelineCommand, ClosedStandardDescriptorsAreSecured) {
  const struct {
    const char* Name;
    int Closed;
    std::vector<std::string> Args;
    std::size_t Lines;  // on standard output
  } cases[] = {
      {"input", 0, {"-p", "ipinfo", "--no-cache", "-q"}, 0},
      {"output", 1, {"-p", "ipinfo", "--no-cache", "8.8.8.8", "1.1.1.1"}, 0},
      {"error", 2, {"-p", "ipinfo", "--no-cache", "8.8.8.8", "1.1.1.1"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Signalled only when it hangs.
    const CommandResult run =
        FEnv.Start({.args = c.Args, .interruptAfter = 5s, .closed = {c.Closed}});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')), c.Lines);
  }
}

}  // namespace
}  // namespace orbisto::test
