// Answers of about 16 KB on the wire that decode to 16 MiB: each lookup must end with a clear
// error or a record, and its peak memory must stay within a fixed bound whatever the answer
// holds. Each lookup runs in a child process so that its peak is its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include <orbisto/batch.h>

#include "tests/support/batch_harness.h"
#include "tests/support/fake_service.h"
#include "tests/support/gzip.h"
#include "tests/support/provider_harness.h"

namespace orbisto {
namespace {

using test::Lookup;
using test::LookupResult;

constexpr long kBoundKiB = 64 * 1024;

// A sanitizer's shadow memory and quarantine say nothing about the library's own peak; its
// runs check only how each lookup ends.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPeakMeans = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kPeakMeans = false;
#else
constexpr bool kPeakMeans = true;
#endif
#else
constexpr bool kPeakMeans = true;
#endif
constexpr std::size_t kDecodedBytes = 16u * 1024u * 1024u - 13u;

// A peak resident size that starts again from the current one, so the parent's own peak
// (the test's answers were built there) does not count.
bool ResetPeak() {
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5";
  reset.flush();
  return static_cast<bool>(reset);
}

long StatusKiB(const char* pField) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(pField) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) {
      return std::stol(line.substr(prefix.size()));
    }
  }
  return -1;
}

std::string Filled(std::string pHead, std::string_view pItem, std::string_view pTail) {
  std::string out = std::move(pHead);
  out.reserve(kDecodedBytes);
  while (out.size() + pItem.size() + pTail.size() <= kDecodedBytes) {
    out += pItem;
  }
  out += pTail;
  return out;
}

struct BigAnswer {
  const char* Name;
  int Status;
  const char* ContentType;
  std::string (*Decoded)();
  // A charset conversion that would grow the text past the cap ends in the transport.
  bool GrowsInConversion = false;
};

void PrintTo(const BigAnswer& pAnswer, std::ostream* pOut) {
  *pOut << pAnswer.Name;
}

const BigAnswer kBigAnswers[] = {
    {"ManyZeros", 200, "application/json", [] { return Filled(R"({"a":[0)", ",0", "]}"); }},
    {"ManyEmptyArrays", 200, "application/json", [] { return Filled(R"({"a":[[])", ",[]", "]}"); }},
    {"BytesPastASCIIInAnASCIICharset", 200, "application/json; charset=us-ascii",
     [] { return Filled(R"({"city":")", "\x80", R"("})"); }, true},
    {"A429WithAHugeBody", 429, "text/plain", [] { return Filled("", "x", ""); }},
};

// What the child reports through a pipe: its peak growth and how the lookup ended.
struct Outcome {
  long GrowthKiB = -1;
  std::string Ending;  // "record" or "<kind> <message>"
};

std::string KindText(TOrbistoExceptionKind pKind) {
  return std::to_string(static_cast<int>(pKind));
}

std::string Describe(const LookupResult& pResult) {
  if (pResult.Response) {
    return "record";
  }
  if (pResult.Error) {
    return KindText(pResult.Error->Kind()) + " " + pResult.Error->what();
  }
  return "nothing";
}

// pBody runs in the child; what it returns is the outcome's ending.
Outcome RunInChild(const std::function<std::string()>& pBody) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const bool reset = ResetPeak();
    const long baseline = reset ? StatusKiB("VmHWM") : StatusKiB("VmRSS");
    const std::string ending = pBody();
    const std::string report = std::to_string(StatusKiB("VmHWM") - baseline) + "\n" + ending;
    const ssize_t written = ::write(fds[1], report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  Outcome outcome;
  const std::size_t eol = report.find('\n');
  if (eol != std::string::npos) {
    outcome.GrowthKiB = std::stol(report.substr(0, eol));
    outcome.Ending = report.substr(eol + 1);
  }
  return outcome;
}

class Memory : public ::testing::TestWithParam<BigAnswer> {
 protected:
  // The library's one-time set-up (libcurl, TLS) happens here, so a child's growth is what its
  // one lookup costs in a process that has looked up before.
  static void SetUpTestSuite() {
    FakeService service;
    test::ProviderSettings settings("IPINFO", service.BaseURL(), "k3y");
    ASSERT_TRUE(Lookup(TOrbistoProviderKind::IPInfo, "8.8.8.8").Response);
  }
};

TEST_P(Memory, HugeDecodedAnswerEndsClearlyWithinTheBound) {
  const BigAnswer& answer = GetParam();
  FakeService service;
  test::ProviderSettings settings("IPINFO", service.BaseURL(), "k3y");
  std::size_t decoded = 0;
  {
    const std::string text = answer.Decoded();  // gone before the child's baseline
    decoded = text.size();
    service.Answer(FakeAnswer()
                       .Status(answer.Status)
                       .Body(test::Gzip(text))
                       .ContentType(answer.ContentType)
                       .Header("Content-Encoding", "gzip"));
  }
  const Outcome outcome =
      RunInChild([] { return Describe(Lookup(TOrbistoProviderKind::IPInfo, "8.8.8.8")); });
  ASSERT_GE(outcome.GrowthKiB, 0);
  std::printf("%s: peak growth %ld KiB\n", answer.Name, outcome.GrowthKiB);
  if (kPeakMeans) {
    EXPECT_LE(outcome.GrowthKiB, kBoundKiB);
  }
  if (answer.Status == 429) {
    EXPECT_EQ(outcome.Ending.rfind(KindText(orbEXCEPTION_API) + " ", 0), 0u)
        << outcome.Ending.substr(0, 80);
    EXPECT_LT(outcome.Ending.size(), 4200u);
    EXPECT_TRUE(outcome.Ending.ends_with(" [cut: " + std::to_string(decoded) + " bytes in all]"))
        << outcome.Ending.substr(outcome.Ending.size() -
                                 std::min<std::size_t>(80, outcome.Ending.size()));
  } else if (!answer.GrowsInConversion) {
    EXPECT_EQ(outcome.Ending, KindText(orbEXCEPTION_JSON_INVALID) +
                                  " JSON invalid: the answer has more than 100000 values");
  } else {
    EXPECT_EQ(outcome.Ending,
              KindText(orbEXCEPTION_HTTP) +
                  " The answer's text exceeds 16 MiB once decoded from its charset");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Memory, ::testing::ValuesIn(kBigAnswers),
                         [](const auto& pInfo) { return std::string(pInfo.param.Name); });

// However many exchanges a batch keeps in flight, their answers share one budget.
TEST_F(Memory, ABatchsAnswersInFlightStayWithinItsBudget) {
  constexpr long kBudgetKiB = 256 * 1024;
  FakeService service;
  test::ProviderSettings settings("IPINFO", service.BaseURL(), "k3y");
  service.Answer(FakeAnswer()
                     .Body(test::Gzip(Filled(R"({"city":")", "x", R"("})")))
                     .ContentType("application/json")
                     .Header("Content-Encoding", "gzip")
                     .Delay(std::chrono::milliseconds(300)));  // all of them in flight at once
  const Outcome outcome = RunInChild([] {
    TOrbistoBatchOptions options;
    options.Chain = {TOrbistoProviderKind::IPInfo};
    options.Concurrency = 64;
    options.Retries = 0;
    std::vector<std::string> addresses;
    for (int i = 1; i <= 64; ++i) {
      addresses.push_back("8.8.8." + std::to_string(i));
    }
    std::string endings;
    for (const auto& result : test::RunBatch(options, addresses)) {
      endings = result.Error ? result.Error->what() : "record";
    }
    return endings;
  });
  ASSERT_GE(outcome.GrowthKiB, 0);
  std::printf("64 answers of 16 MiB in flight: peak growth %ld KiB\n", outcome.GrowthKiB);
  if (kPeakMeans) {
    EXPECT_LE(outcome.GrowthKiB, kBudgetKiB);
  }
  EXPECT_EQ(outcome.Ending, "Answer larger than 1 MiB");
}

}  // namespace
}  // namespace orbisto
