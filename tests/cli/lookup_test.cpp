// orbisto lookup as a process: formats, input, exit codes, progress, keys, usage errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <regex>

#include <orbisto/services.h>

#include "tests/cli/run_command.h"
#include "tests/support/fake_service.h"

namespace orbisto::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The position arrives as one "latitude,longitude" string; the record carries it as two numbers.
constexpr const char* kIPInfoAnswer = R"({
  "ip": "8.8.8.8", "hostname": "dns.google", "city": "Mountain View", "region": "California",
  "country": "US", "loc": "37.4056,-122.0775", "org": "AS15169 Google LLC",
  "postal": "94043", "timezone": "America/Los_Angeles"
})";

// The whole line is compared, so key order counts, values the service did not send stay as empty
// strings, and the slash in the time zone is escaped. The "*" matches what MaskDateTimes leaves.
constexpr const char* kRecord =
    R"({"ip":"8.8.8.8","provider":"#IPINFO","datetime":"*","hostname":"dns.google",)"
    R"("country_code":"US","country_code3":"","country_name":"","country_flag":"",)"
    R"("state":"California","city":"Mountain View","zip_code":"94043","latitude":37.4056,)"
    R"("longitude":-122.0775,"timezone_name":"America\/Los_Angeles","timezone_offset":"",)"
    R"("isp":"AS15169 Google LLC"})";

class LookupCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    FService.AnswerWith([](const RecordedRequest& pRequest) {
      return pRequest.path == "/10.0.0.1" ? FakeAnswer::JSON(R"({"error":"bad address"})", 404)
                                          : FakeAnswer::JSON(kIPInfoAnswer);
    });
    FEnv.Service("IPINFO", FService.BaseURL(), "ipinfo-token-0123456789");
  }
  // Builds the error line expected for one address. It is put together at run time because the url
  // holds the fake service's base URL; the message is the answer's body with its quotes escaped.
  // The configured key must not show up in it.
  std::string Failure(const std::string& pAddress) const {
    return R"({"ip":")" + pAddress +
           R"(","error":{"kind":"EXCEPTION_API","provider":"#IPINFO","message":"{\"error\":\"bad address\"}","status_code":404,"cause":"none","url":")" +
           FService.BaseURL() + "/" + pAddress + R"("}})";
  }

  FakeService FService;
  CommandEnvironment FEnv;
};

TEST_F(LookupCommand, NDJSONIsTheRecordOrTheErrorLineByLine) {
  const CommandResult run = FEnv({"-p", "ipinfo", "--no-cache", "8.8.8.8", "10.0.0.1"});
  // One failure among several addresses gives 1, not the code of the failure's kind.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(MaskDateTimes(run.out), std::string(kRecord) + "\n" + Failure("10.0.0.1") + "\n");
  EXPECT_THAT(run.err, HasSubstr("2 done, 1 failed (EXCEPTION_API 1)"));
}

TEST_F(LookupCommand, JSONIsOneObjectForOneAddressAndAnArrayOtherwise) {
  // The service is given as "#IPINFO" here, "IPInfo" below and "ipinfo" elsewhere: the leading #
  // is optional and case does not matter.
  const CommandResult one = FEnv({"-p", "#IPINFO", "-f", "json", "--no-cache", "8.8.8.8"});
  EXPECT_EQ(one.exitCode, 0);
  EXPECT_EQ(MaskDateTimes(one.out), std::string(kRecord) + "\n");
  // A single address writes no summary, even without --quiet.
  EXPECT_EQ(one.err, "");

  const CommandResult two =
      FEnv({"-p", "IPInfo", "-f", "json", "--no-cache", "-q", "8.8.8.8", "10.0.0.1"});
  EXPECT_EQ(MaskDateTimes(two.out),
            "[\n" + std::string(kRecord) + ",\n" + Failure("10.0.0.1") + "\n]\n");
  EXPECT_EQ(two.err, "") << "--quiet drops the summary";

  // The empty string still opens a pipe, which ends at once. Zero addresses must give a valid
  // empty array, not empty output.
  EXPECT_EQ(FEnv({"-p", "ipinfo", "-f", "json", "--no-cache"}, "").out, "[]\n");
}

TEST_F(LookupCommand, CSVQuotesEveryFieldAndCarriesErrorColumns) {
  const CommandResult run = FEnv({"-p", "ipinfo", "-f", "csv", "--no-cache", "--fields",
                                  "ip,city,latitude", "8.8.8.8", "10.0.0.1"});
  // The six error columns follow the chosen fields in good rows too, where they are empty, so the
  // rows have equal width. Lines end in CRLF and inner quotes are doubled: {"error" becomes
  // {""error"".
  EXPECT_EQ(run.out,
            "\"ip\",\"city\",\"latitude\",\"error_kind\",\"error_provider\",\"error_message\","
            "\"error_status_code\",\"error_cause\",\"error_url\"\r\n"
            "\"8.8.8.8\",\"Mountain View\",\"37.4056\",\"\",\"\",\"\",\"\",\"\",\"\"\r\n"
            "\"10.0.0.1\",\"\",\"\",\"EXCEPTION_API\",\"#IPINFO\",\"{\"\"error\"\":\"\"bad "
            "address\"\"}\",\"404\",\"none\",\"" +
                FService.BaseURL() + "/10.0.0.1\"\r\n");
}

TEST_F(LookupCommand, TableAlignsColumnsAndShowsTheErrorInPlace) {
  const CommandResult run = FEnv({"-p", "ipinfo", "-f", "table", "--no-cache", "-q", "--fields",
                                  "ip,provider,city", "8.8.8.8", "10.0.0.1"});
  EXPECT_EQ(run.out,
            "ip        provider  city           error\n"
            "8.8.8.8   #IPINFO   Mountain View\n"
            "10.0.0.1  #IPINFO                  EXCEPTION_API #IPINFO: {\"error\":\"bad "
            "address\"}\n");
}

TEST_F(LookupCommand, FieldsPickAndOrderTheKeys) {
  // LATITUDE is matched without regard to case but printed under its own lower-case key, and the
  // number stays unquoted.
  const CommandResult run =
      FEnv({"-p", "ipinfo", "--no-cache", "--fields", "city,LATITUDE,ip", "8.8.8.8"});
  EXPECT_EQ(run.out, R"({"city":"Mountain View","latitude":37.4056,"ip":"8.8.8.8"})"
                     "\n");
}

TEST_F(LookupCommand, StandardInputSkipsBlankAndCommentLinesAndTrims) {
  // Two addresses must remain: the padded one that ends in CR, and the last one, which has no
  // newline after it. The line with just a tab counts as blank, and the commented address is not
  // looked up.
  const std::string input = "# addresses\n\n  8.8.8.8 \r\n\t\n#10.0.0.1\n10.0.0.1";
  for (const bool asFile : {false, true}) {
    SCOPED_TRACE(asFile ? "regular file" : "pipe");
    const CommandResult run = FEnv.Start(
        {.args = {"-p", "ipinfo", "--no-cache", "-q"}, .input = input, .inputAsFile = asFile});
    EXPECT_EQ(MaskDateTimes(run.out), std::string(kRecord) + "\n" + Failure("10.0.0.1") + "\n");
  }
}

// Standard input is read a mebibyte at a time: a line across that boundary stays whole, in
// the lookups and in the progress line's count.
TEST_F(LookupCommand, LinesAcrossReadBlocksStayWhole) {
  constexpr std::size_t kBlock = 1 << 20;
  std::string input = "8.8.8.8\n";
  // 2 + 97 + 1 = 100 bytes per line. These lines fill the block without adding lookups.
  const std::string comment = "# " + std::string(97, 'x') + "\n";
  while (input.size() + comment.size() < kBlock - 4) {
    input += comment;
  }
  // The loop stops with 1 to 100 bytes left before kBlock - 4; here 64 are left, filled by 63 '#'
  // and a newline. The next address then has "10.0" in the first block and ".0.1" in the second.
  input += std::string(kBlock - 4 - input.size() - 1, '#') + "\n";
  input += "10.0.0.1\n1.1.1.1";  // the second address starts 4 bytes before the boundary
  const CommandResult run = FEnv.Start({.args = {"-p", "ipinfo", "--no-cache", "--fields", "ip"},
                                        .input = input,
                                        .inputAsFile = true,
                                        .stderrTerminal = true});
  // A line cut at the boundary would show up as a wrong address here, or as a total other than 3
  // in the progress line below. The total shows only because standard error is a terminal.
  EXPECT_EQ(run.out, "{\"ip\":\"8.8.8.8\"}\n" + Failure("10.0.0.1") + "\n{\"ip\":\"1.1.1.1\"}\n");
  EXPECT_THAT(run.err, HasSubstr("3/3"));
}

TEST_F(LookupCommand, DashReadsStandardInputBetweenArguments) {
  const CommandResult run =
      FEnv({"-p", "ipinfo", "--no-cache", "-q", "--fields", "ip", "1.1.1.1", "-", "9.9.9.9"},
           "8.8.8.8\n");
  EXPECT_EQ(run.out, "{\"ip\":\"1.1.1.1\"}\n{\"ip\":\"8.8.8.8\"}\n{\"ip\":\"9.9.9.9\"}\n");
}

// Past a thousand results the lines are formatted on several threads: still in input order.
TEST_F(LookupCommand, BigBatchesKeepInputOrder) {
  std::string input;
  std::string expected;
  for (int i = 0; i < 2500; ++i) {
    const std::string address = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    input += address + "\n";
    expected += "\"" + address + "\"\r\n";
  }
  for (const char* format : {"ndjson", "csv"}) {
    SCOPED_TRACE(format);
    const CommandResult run =
        FEnv.Start({.args = {"-p", "ipinfo", "--no-cache", "-q", "-f", format, "--fields", "ip"},
                    .input = input});
    EXPECT_EQ(run.exitCode, 0);
    // Both formats are reduced to the same shape, a quoted address and CRLF, so one expected text
    // serves both. For CSV that means dropping the header line and the six empty error columns.
    std::string lines = run.out;
    if (std::string(format) == "ndjson") {
      lines = std::regex_replace(lines, std::regex(R"(\{"ip":("[^"]*")\}\n)"), "$1\r\n");
    } else {
      lines = lines.substr(lines.find('\n') + 1);
      lines = std::regex_replace(lines, std::regex(R"(,"","","","","","")"), "");
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing 2500 lines twice.
    EXPECT_TRUE(lines == expected) << "the lines differ from the input's order";
  }
}

// A chain falls back: the first service fails, the second answers.
TEST_F(LookupCommand, ChainFallsBackToTheNextService) {
  FakeService broken;
  // A 500 is not retried, and --retries 0 rules out a second try as well, so the broken service
  // sees exactly one request per address, two in all.
  broken.Answer(FakeAnswer::JSON(R"({"error":"down"})", 500));
  FEnv.Service("IPDATA", broken.BaseURL(), "ipdata-key-0123456789");
  const CommandResult run = FEnv({"-p", "ipdata,ipinfo", "--no-cache", "--retries", "0", "--fields",
                                  "provider", "8.8.8.8", "8.8.4.4"});
  EXPECT_EQ(run.out, "{\"provider\":\"#IPINFO\"}\n{\"provider\":\"#IPINFO\"}\n");
  EXPECT_THAT(run.err, HasSubstr("2 fell back"));
  EXPECT_EQ(broken.RequestCount(), 2u);
}

TEST_F(LookupCommand, SummaryCountsRetriesAndFailuresByKind) {
  // The queued answer is used once, ahead of the fixture's handler. Retry-After 0 makes the retry
  // immediate. Whichever address meets the 503, the counts are the same: two first requests and
  // one retry make three.
  FService.Enqueue(FakeAnswer::JSON(R"({"error":"busy"})", 503).Header("Retry-After", "0"));
  const CommandResult run =
      FEnv({"-p", "ipinfo", "--no-cache", "--retries", "1", "8.8.8.8", "10.0.0.1"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(
      run.err,
      HasSubstr("2 done, 1 failed (EXCEPTION_API 1), 1 retried, 0 fell back, 0 from cache"));
  EXPECT_EQ(FService.RequestCount(), 3u);
}

// One row of the exit code table: what the service answers, which addresses are asked for, and the
// code expected.
struct ExitCase {
  const char* name;
  FakeAnswer answer;
  std::vector<std::string> addresses;
  int exitCode;
};

// GoogleTest finds this overload by argument lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const ExitCase& pCase, std::ostream* pOut) {
  *pOut << pCase.name;
}

class ExitCodes : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodes, FollowTheDocumentedTable) {
  FakeService service;
  service.Answer(GetParam().answer);
  CommandEnvironment env;
  env.Service("IPINFO", service.BaseURL());
  // No retries, so a 503 or a closed connection decides the exit code on the first try.
  std::vector<std::string> args = {"-p", "ipinfo",    "--no-cache", "--retries",
                                   "0",  "--timeout", "2000"};
  args.insert(args.end(), GetParam().addresses.begin(), GetParam().addresses.end());
  EXPECT_EQ(env(args).exitCode, GetParam().exitCode);
}

// One address gives a code for the kind of failure; two failed addresses give 1 whatever the kind.
// Three bad bodies are told apart: empty is 8, text that does not parse is 7, and valid JSON that
// is an array instead of an object is 3.
INSTANTIATE_TEST_SUITE_P(
    LookupCommand, ExitCodes,
    ::testing::Values(
        ExitCase{"Found", FakeAnswer::JSON(kIPInfoAnswer), {"8.8.8.8"}, 0},
        ExitCase{"SeveralFound", FakeAnswer::JSON(kIPInfoAnswer), {"8.8.8.8", "1.1.1.1"}, 0},
        ExitCase{"Transport", FakeAnswer().Close(), {"8.8.8.8"}, 4},
        ExitCase{"API", FakeAnswer::JSON(R"({"error":"x"})", 403), {"8.8.8.8"}, 6},
        ExitCase{"JSONInvalid", FakeAnswer::JSON("not json"), {"8.8.8.8"}, 7},
        ExitCase{"NoContent", FakeAnswer::JSON(""), {"8.8.8.8"}, 8},
        ExitCase{"Unknown", FakeAnswer::JSON("[1]"), {"8.8.8.8"}, 3},
        ExitCase{"SeveralFailed", FakeAnswer::JSON("", 503), {"8.8.8.8", "1.1.1.1"}, 1}),
    [](const auto& pInfo) { return std::string(pInfo.param.name); });

// A command line that must be refused, with a part of the message that must explain why.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const UsageCase& pCase, std::ostream* pOut) {
  *pOut << pCase.name;
}

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// No service is set up, so the refusal has to come from the arguments alone. Standard output must
// stay empty, so a program reading it never takes the message for a result.
TEST_P(UsageErrors, ExitWithTwoAndSayWhy) {
  CommandEnvironment env;
  const CommandResult run = env(GetParam().args);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr(GetParam().message));
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    LookupCommand, UsageErrors,
    ::testing::Values(
        UsageCase{
            "UnknownService", {"-p", "ipinfo,nosuch", "8.8.8.8"}, "unknown service \"nosuch\""},
        UsageCase{"UnknownField",
                  {"-p", "ipinfo", "--fields", "ip,town", "8.8.8.8"},
                  "--fields: unknown field \"town\""},
        UsageCase{"BadFormat", {"-p", "ipinfo", "-f", "xml", "8.8.8.8"}, "unknown format \"xml\""},
        UsageCase{"BadTTL",
                  {"-p", "ipinfo", "--cache-ttl", "soon", "8.8.8.8"},
                  "--cache-ttl: \"soon\" is not a duration"},
        UsageCase{
            "ZeroConcurrency", {"-p", "ipinfo", "--concurrency", "0", "8.8.8.8"}, "--concurrency"},
        UsageCase{"UnknownOption", {"--api-key", "k", "8.8.8.8"}, "--api-key"},
        UsageCase{
            "CompareFormat", {"compare", "-f", "csv", "8.8.8.8"}, "compare writes table or json"}),
    [](const auto& pInfo) { return std::string(pInfo.param.name); });

// Without -p the default service is used, and without addresses standard input is read. Whether
// the offline database is there depends on the build, so both outcomes are accepted; when it is
// found, just the address is checked, as the rest depends on the data.
TEST(LookupDefault, IsTheOfflineDatabaseOrSaysItIsMissing) {
  CommandEnvironment env;
  const CommandResult run = env({}, "8.8.8.8\n");
  if (FindOrbistoService(TOrbistoProviderKind::MMDB) == nullptr) {
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, HasSubstr("the offline database is not available"));
  } else {
    EXPECT_THAT(run.out, HasSubstr("\"ip\":\"8.8.8.8\""));
  }
}

TEST_F(LookupCommand, ProgressOnlyWhenStandardErrorIsATerminal) {
  const std::vector<std::string> args = {"-p",      "ipinfo",  "--no-cache",
                                         "8.8.8.8", "1.1.1.1", "9.9.9.9"};
  // The progress line is redrawn in place: \r returns to the first column and \033[K clears to the
  // end of the line. The summary still follows it.
  const CommandResult pty = FEnv.Start({.args = args, .stderrTerminal = true});
  EXPECT_THAT(pty.err, HasSubstr("3/3"));
  EXPECT_THAT(pty.err, HasSubstr("ETA"));
  EXPECT_THAT(pty.err, HasSubstr("\r\033[K"));
  EXPECT_THAT(pty.err, HasSubstr("3 done, 0 failed"));

  const CommandResult quiet = FEnv.Start(
      {.args = {"-p", "ipinfo", "--no-cache", "-q", "8.8.8.8", "1.1.1.1"}, .stderrTerminal = true});
  // --quiet drops both the progress and the summary, even on a terminal.
  EXPECT_EQ(quiet.err, "");

  const CommandResult single =
      FEnv.Start({.args = {"-p", "ipinfo", "--no-cache", "8.8.8.8"}, .stderrTerminal = true});
  EXPECT_THAT(single.err, Not(HasSubstr("\033[K"))) << "one address has no progress";

  // The same arguments with standard error on a pipe: no escape sequence may reach it, but the
  // summary stays.
  const CommandResult piped = FEnv(args);
  EXPECT_THAT(piped.err, Not(HasSubstr("\033")));
  EXPECT_THAT(piped.err, HasSubstr("3 done, 0 failed"));
}

TEST_F(LookupCommand, ProgressColoursFailuresUnlessNoColour) {
  const std::vector<std::string> args = {"-p", "ipinfo", "--no-cache", "8.8.8.8", "10.0.0.1"};
  // \033[31m switches to red. The second address fails, which gives the progress something to
  // colour.
  EXPECT_THAT(FEnv.Start({.args = args, .stderrTerminal = true}).err, HasSubstr("\033[31m"));
  // The variable stays set in FEnv, so the uncoloured run has to come second.
  FEnv.Set("NO_COLOR", "1");
  EXPECT_THAT(FEnv.Start({.args = args, .stderrTerminal = true}).err, Not(HasSubstr("\033[31m")));
}

TEST_F(LookupCommand, TerminalOutputCarriesNoControlCharacters) {
  FService.AnswerWith([](const RecordedRequest&) {
    // The city holds ESC, BEL and U+009B, a control character outside ASCII. Each becomes one '?',
    // even U+009B, which takes two bytes in UTF-8. The harmless "]0;owned" between them stays as
    // text.
    return FakeAnswer::JSON(R"({"ip":"8.8.8.8","city":"Evil\u001b]0;owned\u0007\u009bTown"})");
  });
  const CommandResult run =
      FEnv({"-p", "ipinfo", "--no-cache", "-f", "table", "--fields", "city", "8.8.8.8"});
  EXPECT_EQ(run.out, "city\nEvil?]0;owned??Town\n");
}

// Interrupted: every line printed is whole, and the exit code says so.
TEST_F(LookupCommand, CtrlCEndsWithCompleteLinesAndCode130) {
  // 200 lookups, two at a time at 100 ms each, need about 10 s, so the interrupt at 700 ms lands
  // in the middle of the batch.
  FService.AnswerWith([](const RecordedRequest&) {
    return FakeAnswer::JSON(kIPInfoAnswer).Delay(std::chrono::milliseconds(100));
  });
  std::string input;
  for (int i = 0; i < 200; ++i) {
    input += "8.8.8." + std::to_string(i) + "\n";
  }
  const CommandResult run =
      FEnv.Start({.args = {"-p", "ipinfo", "--no-cache", "--concurrency", "2"},
                  .input = input,
                  .interruptAfter = std::chrono::milliseconds(700)});
  EXPECT_EQ(run.exitCode, 130);
  // Nothing at all is accepted too, since how much is printed before the signal depends on timing.
  // A line cut short is not.
  EXPECT_TRUE(run.out.empty() || run.out.ends_with("}\n"));
  EXPECT_THAT(run.err, HasSubstr("interrupted"));
}

TEST_F(LookupCommand, CtrlCEndsAWaitForInput) {
  // The pipe stays open, so the command is still waiting for more lines when the signal comes;
  // with the pipe closed it would finish by itself with 0. Both addresses given so far must
  // already be answered and printed.
  const CommandResult run =
      FEnv.Start({.args = {"-p", "ipinfo", "--no-cache", "--fields", "ip", "8.8.8.8", "-"},
                  .input = "1.1.1.1\n",
                  .keepInputOpen = true,
                  .interruptAfter = std::chrono::milliseconds(500)});
  EXPECT_EQ(run.exitCode, 130);
  EXPECT_EQ(run.out, "{\"ip\":\"8.8.8.8\"}\n{\"ip\":\"1.1.1.1\"}\n");
}

// A key set in the environment never shows, neither as given nor percent-encoded.
TEST(LookupKeys, NeverAppearInAnyOutput) {
  // The space, slash, plus and equals sign are written differently by different encoders, which is
  // why several spellings are searched for below.
  const std::string key = "Sekr3t key/with+odd=chars";
  FakeService service;
  service.Answer(FakeAnswer::JSON(R"({"message":"bad key Sekr3t key/with+odd=chars"})", 401));
  CommandEnvironment env;
  env.Service("IPDATA", service.BaseURL(), key);
  // Upper-case and lower-case hex digits, %20 and + for the space, and last the leading part
  // alone, which also catches a key that was masked just in part.
  const std::vector<std::string> forms = {key, "Sekr3t%20key%2Fwith%2Bodd%3Dchars",
                                          "Sekr3t%20key%2fwith%2bodd%3dchars",
                                          "Sekr3t+key%2Fwith%2Bodd%3Dchars", "Sekr3t"};
  for (const char* format : {"ndjson", "json", "csv", "table"}) {
    SCOPED_TRACE(format);
    // The terminal brings the progress line into the check as well, beside the records and the
    // summary.
    const CommandResult run = env.Start({.args = {"-p", "ipdata", "--no-cache", "-f", format,
                                                  "--retries", "0", "8.8.8.8", "1.1.1.1"},
                                         .stderrTerminal = true});
    ASSERT_EQ(run.exitCode, 1);
    // The service repeats the key in its message, so the mask must be there. Without this check,
    // output that dropped the message would pass for the wrong reason.
    ASSERT_THAT(run.out, HasSubstr("***"));
    for (const std::string& form : forms) {
      EXPECT_THAT(run.out + run.err, Not(HasSubstr(form))) << form;
    }
  }
  // The key must really have been sent; if it were not, its absence from the output would prove
  // nothing.
  EXPECT_THAT(service.LastRequest().query, HasSubstr("api-key="));
}

}  // namespace
}  // namespace orbisto::test
