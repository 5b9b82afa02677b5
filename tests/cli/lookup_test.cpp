// orbisto lookup as a process: formats, input, exit codes, progress, keys, usage errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <ostream>
#include <regex>

#include <orbisto/services.h>

#include "tests/cli/offline_fixture.h"
#include "tests/cli/run_command.h"
#include "tests/support/fake_service.h"

namespace orbisto::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kIPInfoAnswer = R"({
  "ip": "8.8.8.8", "hostname": "dns.google", "city": "Mountain View", "region": "California",
  "country": "US", "loc": "37.4056,-122.0775", "org": "AS15169 Google LLC",
  "postal": "94043", "timezone": "America/Los_Angeles"
})";

// What the answer above must become. The service's loc is split into latitude and longitude,
// postal becomes zip_code, and members it does not supply are empty strings. The asterisk stands
// for the time of the lookup, so output has to pass through MaskDateTimes before it is compared
// with this.
constexpr const char* kRecord =
    R"({"ip":"8.8.8.8","provider":"#IPINFO","datetime":"*","hostname":"dns.google",)"
    R"("country_code":"US","country_code3":"","country_name":"","country_flag":"",)"
    R"("state":"California","city":"Mountain View","zip_code":"94043","latitude":37.4056,)"
    R"("longitude":-122.0775,"timezone_name":"America\/Los_Angeles","timezone_offset":"",)"
    R"("isp":"AS15169 Google LLC"})";

// Service and environment are new for each test. A test that needs other answers replaces the
// standing one before it runs the command.
class LookupCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    FService.AnswerWith([](const RecordedRequest& pRequest) {
      return pRequest.path == "/20.0.0.1" ? FakeAnswer::JSON(R"({"error":"bad address"})", 404)
                                          : FakeAnswer::JSON(kIPInfoAnswer);
    });
    FEnv.Service("IPINFO", FService.BaseURL(), "ipinfo-token-0123456789");
  }
  // Builds the error line expected for a refused address. The service's body becomes the message,
  // with its quotes escaped, and the url is the request's without the token. It is a method
  // because the base URL is known only once the service runs.
  std::string Failure(const std::string& pAddress) const {
    return R"({"ip":")" + pAddress +
           R"(","error":{"kind":"EXCEPTION_API","provider":"#IPINFO","message":"{\"error\":\"bad address\"}","status_code":404,"cause":"none","url":")" +
           FService.BaseURL() + "/" + pAddress + R"("}})";
  }

  FakeService FService;
  CommandEnvironment FEnv;
};

TEST_F(LookupCommand, NDJSONIsTheRecordOrTheErrorLineByLine) {
  const CommandResult run = FEnv({"-p", "ipinfo", "--no-cache", "8.8.8.8", "20.0.0.1"});
  // One failure among several addresses gives exit code 1, while the other address keeps its
  // record.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(MaskDateTimes(run.out), std::string(kRecord) + "\n" + Failure("20.0.0.1") + "\n");
  EXPECT_THAT(run.err, HasSubstr("2 done, 1 failed (EXCEPTION_API 1)"));
}

// The record's ip is the address as it was given, one address or many, offline or not; the
// service is asked for its canonical form.
TEST_F(LookupCommand, TheRecordKeepsTheAddressAsGiven) {
  const std::string text = "::FFFF:8.8.8.8";
  // One address and several are run separately, with the same expectation for the record.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-p", "ipinfo", "--no-cache", "--fields", "ip,city", text},
        {"-p", "ipinfo", "--no-cache", "--fields", "ip,city", text, "8.8.8.8"}}) {
    const CommandResult run = FEnv(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(R"({"ip":")" + text + R"(","city":"Mountain View"})"));
    // A request that kept the IPv4-mapped form would not begin with 8.8., so this shows that the
    // canonical address was sent.
    EXPECT_EQ(FService.LastRequest().path.substr(0, 5), "/8.8.");
  }
  CommandEnvironment offline;
  UseOfflineFixture(offline);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--fields", "ip,city", text},
        {"--fields", "ip,city", text, "8.8.8.8"}}) {
    EXPECT_THAT(offline(args).out, HasSubstr(R"({"ip":")" + text + R"(","city":"Mountain View"})"));
  }
}

// A single result is still wrapped in an array, and an error stands in it as one more element. The
// service's name is taken with or without its leading # and in any case.
TEST_F(LookupCommand, JSONIsAlwaysAnArray) {
  const CommandResult one = FEnv({"-p", "#IPINFO", "-f", "json", "--no-cache", "8.8.8.8"});
  EXPECT_EQ(one.exitCode, 0);
  EXPECT_EQ(MaskDateTimes(one.out), "[\n" + std::string(kRecord) + "\n]\n");
  // One address writes no summary, even without --quiet.
  EXPECT_EQ(one.err, "");

  const CommandResult two =
      FEnv({"-p", "IPInfo", "-f", "json", "--no-cache", "-q", "8.8.8.8", "20.0.0.1"});
  EXPECT_EQ(MaskDateTimes(two.out),
            "[\n" + std::string(kRecord) + ",\n" + Failure("20.0.0.1") + "\n]\n");
  EXPECT_EQ(two.err, "") << "--quiet drops the summary";

  // Without an address argument standard input is read, and empty input still has to give a valid
  // JSON document.
  EXPECT_EQ(FEnv({"-p", "ipinfo", "-f", "json", "--no-cache"}, "").out, "[]\n");
}

// The header and each row end in CR LF, and quotes inside a value are doubled. In a failed row the
// chosen fields other than ip are empty, and the error columns say what happened.
TEST_F(LookupCommand, CSVQuotesEveryFieldAndCarriesErrorColumns) {
  const CommandResult run = FEnv({"-p", "ipinfo", "-f", "csv", "--no-cache", "--fields",
                                  "ip,city,latitude", "8.8.8.8", "20.0.0.1"});
  EXPECT_EQ(run.out,
            "\"ip\",\"city\",\"latitude\",\"error_kind\",\"error_provider\",\"error_message\","
            "\"error_status_code\",\"error_cause\",\"error_url\"\r\n"
            "\"8.8.8.8\",\"Mountain View\",\"37.4056\",\"\",\"\",\"\",\"\",\"\",\"\"\r\n"
            "\"20.0.0.1\",\"\",\"\",\"EXCEPTION_API\",\"#IPINFO\",\"{\"\"error\"\":\"\"bad "
            "address\"\"}\",\"404\",\"none\",\"" +
                FService.BaseURL() + "/20.0.0.1\"\r\n");
}

// The failed row still names its service, taken from the error. The row without an error ends at
// its last value, with no padding after it.
TEST_F(LookupCommand, TableAlignsColumnsAndShowsTheErrorInPlace) {
  const CommandResult run = FEnv({"-p", "ipinfo", "-f", "table", "--no-cache", "-q", "--fields",
                                  "ip,provider,city", "8.8.8.8", "20.0.0.1"});
  EXPECT_EQ(run.out,
            "ip        provider  city           error\n"
            "8.8.8.8   #IPINFO   Mountain View\n"
            "20.0.0.1  #IPINFO                  EXCEPTION_API #IPINFO: {\"error\":\"bad "
            "address\"}\n");
}

// Field names are matched in any case, but written in their own spelling: LATITUDE comes out as
// latitude.
TEST_F(LookupCommand, FieldsPickAndOrderTheKeys) {
  const CommandResult run =
      FEnv({"-p", "ipinfo", "--no-cache", "--fields", "city,LATITUDE,ip", "8.8.8.8"});
  EXPECT_EQ(run.out, R"({"city":"Mountain View","latitude":37.4056,"ip":"8.8.8.8"})"
                     "\n");
}

TEST_F(LookupCommand, StandardInputSkipsBlankAndCommentLinesAndTrims) {
  // Covers an empty line, one with just a tab, a CR LF ending, a comment without a space after its
  // # and a last line without a line feed. Two addresses remain.
  const std::string input = "# addresses\n\n  8.8.8.8 \r\n\t\n#20.0.0.1\n20.0.0.1";
  for (const bool asFile : {false, true}) {
    SCOPED_TRACE(asFile ? "regular file" : "pipe");
    const CommandResult run = FEnv.Start(
        {.args = {"-p", "ipinfo", "--no-cache", "-q"}, .input = input, .inputAsFile = asFile});
    EXPECT_EQ(MaskDateTimes(run.out), std::string(kRecord) + "\n" + Failure("20.0.0.1") + "\n");
  }
}

// Standard input is read a mebibyte at a time: a line across that boundary stays whole, in
// the lookups and in the progress line's count.
// A byte-order mark is not part of the first address; an over-long line is one refusal that
// quotes its start, never sent and never held whole.
TEST_F(LookupCommand, InputIsBounded) {
  // Four lines: an address behind the byte-order mark, 3 MiB of one letter, 5000 of another, and
  // an address without a line feed. The mark is a literal of its own because a hex escape takes in
  // the hex digits after it, and the address begins with one.
  const std::string input =
      "\xEF\xBB\xBF"
      "8.8.8.8\n" +
      std::string(3 << 20, 'a') + "\n" + std::string(5000, 'b') + "\n1.1.1.1";
  const CommandResult run = FEnv({"-p", "ipinfo", "--no-cache", "-q", "--fields", "ip"}, input);
  // The message quotes the first 64 characters, and its own quotes are escaped inside the JSON
  // string.
  const std::string quoted = "\\\"" + std::string(64, 'a') + "\\\"... is not an IP address";
  std::vector<std::string> lines;
  // Collects just the lines that end in a line feed; an unfinished last line would make the count
  // below fall short.
  for (std::size_t at = 0, end = 0; (end = run.out.find('\n', at)) != std::string::npos;
       at = end + 1) {
    lines.push_back(run.out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 4u) << run.out.substr(0, 300);
  EXPECT_EQ(lines[0], "{\"ip\":\"8.8.8.8\"}");
  EXPECT_THAT(lines[1], HasSubstr(quoted));
  // The refusal has to stay short although its input line was 3 MiB long.
  EXPECT_LT(lines[1].size(), 400u);
  EXPECT_THAT(lines[2], HasSubstr(std::string(64, 'b') + "\\\"..."));
  EXPECT_EQ(lines[3], "{\"ip\":\"1.1.1.1\"}");
  // The two good addresses reached the service; the two refused lines did not.
  EXPECT_EQ(FService.RequestCount(), 2u);
}

// Text as people read it: UTF-8 as it is unless --ascii; CSV without its header on request.
TEST_F(LookupCommand, TextIsWrittenAsPeopleReadIt) {
  FService.AnswerWith([](const RecordedRequest&) {
    return FakeAnswer::JSON(R"({"ip":"8.8.8.8","city":"S\u00e3o Paulo","country":"BR"})");
  });
  // With --ascii a whole record escapes the letter with capital hex digits and chosen fields with
  // small ones, so the two expectations differ on purpose.
  const struct {
    std::vector<std::string> Args;
    std::string Expected;
  } cases[] = {
      {{}, "\"city\":\"S\xC3\xA3o Paulo\""},
      {{"--ascii"}, "\"city\":\"S\\u00E3o Paulo\""},
      {{"--fields", "city"}, "{\"city\":\"S\xC3\xA3o Paulo\"}"},
      {{"--fields", "city", "--ascii"}, "{\"city\":\"S\\u00e3o Paulo\"}"},
      {{"-f", "csv", "--no-header", "--fields", "ip,city"}, "\"8.8.8.8\",\"S\xC3\xA3o Paulo\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-p", "ipinfo", "--no-cache", "-q"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    args.push_back("8.8.8.8");
    const CommandResult run = FEnv(args);
    EXPECT_THAT(run.out, HasSubstr(c.Expected)) << run.out;
    EXPECT_THAT(run.out, Not(HasSubstr("\"ip\",\"city\"")));
  }
  // Only what ToJSON escaped past ASCII comes back: a backslash and a control stay escaped.
  FService.AnswerWith([](const RecordedRequest&) {
    // The city starts with a real backslash followed by the text u00e9. It must not be taken for
    // an escape and turned into a letter, while the surrogate pair becomes one four-byte character
    // and the slash keeps its escape.
    return FakeAnswer::JSON(
        R"({"ip":"8.8.8.8","city":"a\\u00e9 \ud83d\ude00 \u0001 \u00e3/","country":"BR"})");
  });
  EXPECT_THAT(FEnv({"-p", "ipinfo", "--no-cache", "-q", "8.8.8.8"}).out,
              HasSubstr("\"city\":\"a\\\\u00e9 \xF0\x9F\x98\x80 \\u0001 \xC3\xA3\\/\""));
  // A body that is not JSON ends up in the error message, where the same rule for UTF-8 and
  // --ascii holds.
  FService.AnswerWith([](const RecordedRequest&) { return FakeAnswer::JSON("n\xC3\xA3o", 404); });
  EXPECT_THAT(FEnv({"-p", "ipinfo", "--no-cache", "-q", "8.8.8.8"}).out, HasSubstr("n\xC3\xA3o"));
  EXPECT_THAT(FEnv({"-p", "ipinfo", "--no-cache", "-q", "--ascii", "8.8.8.8"}).out,
              HasSubstr("n\\u00e3o"));
}

// Without --lang the locale names the language; C, POSIX or none leave each service its own.
TEST(LookupLanguage, FollowsTheLocale) {
  FakeService service;
  service.AnswerWith([](const RecordedRequest&) {
    return FakeAnswer::JSON(R"({"ip":"8.8.8.8","success":true,"country_code":"US"})");
  });
  // The cases follow the usual order of the locale variables: LC_ALL and LC_MESSAGES each win over
  // LANG. The territory and the encoding are dropped, so de_DE.UTF-8 would ask for de.
  const struct {
    std::map<std::string, std::string> Locale;
    const char* Query;
  } cases[] = {
      {{{"LANG", "en_US.UTF-8"}}, "lang=en"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}}, "lang=fr"},
      {{{"LC_ALL", "es_ES.UTF-8"}, {"LANG", "en_US"}}, "lang=es"},
  };
  for (const auto& c : cases) {
    // A new environment for each case, since a variable set for one would otherwise carry over
    // into the next.
    CommandEnvironment env;
    env.Service("IPWHOIS", service.BaseURL());
    for (const auto& [name, value] : c.Locale) {
      env.Set(name, value);
    }
    ASSERT_EQ(env({"-p", "ipwhois", "--no-cache", "8.8.8.8"}).exitCode, 0);
    EXPECT_THAT(service.LastRequest().query, HasSubstr(c.Query));
  }
  CommandEnvironment plain;
  plain.Service("IPWHOIS", service.BaseURL());
  plain.Set("LANG", "C.UTF-8");
  ASSERT_EQ(plain({"-p", "ipwhois", "--no-cache", "8.8.8.8"}).exitCode, 0);
  EXPECT_THAT(service.LastRequest().query, Not(HasSubstr("lang=en")));
}

TEST_F(LookupCommand, LinesAcrossReadBlocksStayWhole) {
  constexpr std::size_t kBlock = 1 << 20;
  std::string input = "8.8.8.8\n";
  const std::string comment = "# " + std::string(97, 'x') + "\n";
  // Fills the block with comment lines of 100 bytes, which yield no results. It stops before one
  // would reach the last four bytes: from the first 8 bytes, 10485 comments bring the input to
  // 1048508.
  while (input.size() + comment.size() < kBlock - 4) {
    input += comment;
  }
  // One shorter comment fills the gap exactly: 1048572 - 1048508 = 64 bytes, which are 63 signs
  // and the line feed. The block then ends after "20.0" and the next begins with ".0.1".
  input += std::string(kBlock - 4 - input.size() - 1, '#') + "\n";
  input += "20.0.0.1\n1.1.1.1";  // the second address starts 4 bytes before the boundary
  // Standard error is a terminal here because the progress line with its count is not written
  // otherwise.
  const CommandResult run = FEnv.Start({.args = {"-p", "ipinfo", "--no-cache", "--fields", "ip"},
                                        .input = input,
                                        .inputAsFile = true,
                                        .stderrTerminal = true});
  EXPECT_EQ(run.out, "{\"ip\":\"8.8.8.8\"}\n" + Failure("20.0.0.1") + "\n{\"ip\":\"1.1.1.1\"}\n");
  // Counting the line split by the boundary twice would give a total of four.
  EXPECT_THAT(run.err, HasSubstr("3/3"));
}

// The dash keeps its place among the arguments: what standard input holds comes out between the
// two addresses around it.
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
    const std::string address = "20.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    input += address + "\n";
    expected += "\"" + address + "\"\r\n";
  }
  for (const char* format : {"ndjson", "csv"}) {
    SCOPED_TRACE(format);
    const CommandResult run =
        FEnv.Start({.args = {"-p", "ipinfo", "--no-cache", "-q", "-f", format, "--fields", "ip"},
                    .input = input});
    EXPECT_EQ(run.exitCode, 0);
    std::string lines = run.out;
    // Brings both formats to the shape of the expected text, one quoted address and CR LF to a
    // line. NDJSON loses its braces and key; CSV loses its header and the six empty error columns.
    if (std::string(format) == "ndjson") {
      lines = std::regex_replace(lines, std::regex(R"(\{"ip":("[^"]*")\}\n)"), "$1\r\n");
    } else {
      lines = lines.substr(lines.find('\n') + 1);
      lines = std::regex_replace(lines, std::regex(R"(,"","","","","","")"), "");
    }
    // A plain truth check, so that a failure does not print thousands of lines.
    EXPECT_TRUE(lines == expected) << "the lines differ from the input's order";
  }
}

// A chain falls back: the first service fails, the second answers.
TEST_F(LookupCommand, ChainFallsBackToTheNextService) {
  FakeService broken;
  broken.Answer(FakeAnswer::JSON(R"({"error":"down"})", 500));
  FEnv.Service("IPDATA", broken.BaseURL(), "ipdata-key-0123456789");
  const CommandResult run = FEnv({"-p", "ipdata,ipinfo", "--no-cache", "--retries", "0", "--fields",
                                  "provider", "8.8.8.8", "8.8.4.4"});
  EXPECT_EQ(run.out, "{\"provider\":\"#IPINFO\"}\n{\"provider\":\"#IPINFO\"}\n");
  EXPECT_THAT(run.err, HasSubstr("2 fell back"));
  // One request for each of the two addresses, as --retries 0 rules out a second try before
  // falling back.
  EXPECT_EQ(broken.RequestCount(), 2u);
}

TEST_F(LookupCommand, SummaryCountsRetriesAndFailuresByKind) {
  // The queued answer is served once, ahead of the standing ones, and its Retry-After of 0 lets
  // the retry follow without a wait.
  FService.Enqueue(FakeAnswer::JSON(R"({"error":"busy"})", 503).Header("Retry-After", "0"));
  const CommandResult run =
      FEnv({"-p", "ipinfo", "--no-cache", "--retries", "1", "8.8.8.8", "20.0.0.1"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(
      run.err,
      HasSubstr("2 done, 1 failed (EXCEPTION_API 1), 1 retried, 0 fell back, 0 from cache"));
  // Two addresses and one retry make three requests; the 404 is not tried again.
  EXPECT_EQ(FService.RequestCount(), 3u);
}

struct ExitCase {
  const char* name;
  FakeAnswer answer;
  std::vector<std::string> addresses;
  int exitCode;
};

// GoogleTest finds this by the argument's type and prints the case by its name instead of dumping
// its bytes.
void PrintTo(const ExitCase& pCase, std::ostream* pOut) {
  *pOut << pCase.name;
}

class ExitCodes : public ::testing::TestWithParam<ExitCase> {};

// Retries are off, so the one answer decides the exit code, and the time-out bounds a run whose
// service does not answer.
TEST_P(ExitCodes, FollowTheDocumentedTable) {
  FakeService service;
  service.Answer(GetParam().answer);
  CommandEnvironment env;
  env.Service("IPINFO", service.BaseURL());
  std::vector<std::string> args = {"-p", "ipinfo",    "--no-cache", "--retries",
                                   "0",  "--timeout", "2000"};
  args.insert(args.end(), GetParam().addresses.begin(), GetParam().addresses.end());
  EXPECT_EQ(env(args).exitCode, GetParam().exitCode);
}

// A single address gives the code of its kind of failure, while several with a failure among them
// give 1 whatever the kind. The last argument names each test after its case, so names must be
// unique and made of letters, digits or underscores.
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

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const UsageCase& pCase, std::ostream* pOut) {
  *pOut << pCase.name;
}

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// No service or database is set up, so the command has to refuse its arguments before it needs
// either. Standard output stays empty, which keeps the message out of a pipe that expects results.
TEST_P(UsageErrors, ExitWithTwoAndSayWhy) {
  CommandEnvironment env;
  const CommandResult run = env(GetParam().args);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr(GetParam().message));
  EXPECT_EQ(run.out, "");
}

// Each message is matched as a part of standard error. The range cases sit outside a limit, such
// as 0 or 11 retries' worth of bounds, and the time to live is the largest signed 64-bit number
// counted in days, which must be reported as too long and not wrap round when it is converted.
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
        UsageCase{"UnknownOption", {"--api-key", "k", "8.8.8.8"}, "orbisto: "},
        UsageCase{"ConcurrencyPastItsRange",
                  {"-p", "ipinfo", "--concurrency", "1024", "8.8.8.8"},
                  "orbisto: --concurrency: Value 1024 not in range 1 to 256"},
        UsageCase{"RateTooSlowToMeanAnything",
                  {"-p", "ipinfo", "--rate", "1e-12", "8.8.8.8"},
                  "orbisto: --rate: must be 0 (no limit) or between 0.01 and 100000"},
        UsageCase{"RetriesPastTheirRange",
                  {"-p", "ipinfo", "--retries", "11", "8.8.8.8"},
                  "orbisto: --retries: Value 11 not in range 0 to 10"},
        UsageCase{"TimeToLivePastItsRange",
                  {"-p", "ipinfo", "--cache-ttl", "9223372036854775807d", "8.8.8.8"},
                  "is longer than 366 days"},
        UsageCase{"MistypedSubcommand",
                  {"lokup", "8.8.8.8"},
                  "orbisto: \"lokup\" is not a subcommand; did you mean \"lookup\"?"},
        UsageCase{"HelpAsAWord", {"help"}, "did you mean \"--help\"?"},
        UsageCase{"AWordThatIsNoAddress",
                  {"hello"},
                  "orbisto: \"hello\" is neither an address nor a subcommand"},
        UsageCase{"AFieldTwice",
                  {"-p", "ipinfo", "--fields", "ip,city,ip", "8.8.8.8"},
                  "orbisto: --fields: \"ip\" is named twice"},
        UsageCase{"InputFileMissing",
                  {"-p", "ipinfo", "--input", "/nonexistent/list"},
                  "--input: cannot read \"/nonexistent/list\""},
        UsageCase{
            "CompareFormat", {"compare", "-f", "csv", "8.8.8.8"}, "compare writes table or json"},
        UsageCase{"CompareTimeoutPastItsRange",
                  {"compare", "--timeout", "9999999999", "8.8.8.8"},
                  "orbisto: --timeout: Value 9999999999 not in range 0 to 600000"},
        UsageCase{"NoExpansion",
                  {"--max-expand", "0", "8.8.8.0/30"},
                  "orbisto: --max-expand: Value 0 not in range 1 to 4294967296"},
        UsageCase{"NothingOnTop",
                  {"summarize", "--top", "0"},
                  "orbisto: --top: Value 0 not in range 1 to 10000"}),
    [](const auto& pInfo) { return std::string(pInfo.param.name); });

TEST(LookupConventions, VersionAndNamesInAnyCase) {
  CommandEnvironment env;
  UseOfflineFixture(env);
  EXPECT_THAT(env({"-V"}).out, ::testing::StartsWith("orbisto "));
  EXPECT_EQ(env({"-V"}).out, env({"--version"}).out);
  // The names of formats and services are matched in any case, as the names of fields are.
  EXPECT_EQ(env({"-f", "JSON", "--fields", "city", "8.8.8.8"}).out,
            "[\n{\"city\":\"Mountain View\"}\n]\n");
  EXPECT_EQ(env({"-p", "MMDB", "-f", "NDJson", "--fields", "city", "8.8.8.8"}).out,
            "{\"city\":\"Mountain View\"}\n");
}

// Each subcommand's help lists the codes it can end with, not the lookup's per-failure ones.
TEST(LookupConventions, EachSubcommandHelpHasItsOwnExitCodes) {
  CommandEnvironment env;
  // The main help does list the per-failure codes, so their absence from the subcommands' help
  // below says something.
  EXPECT_THAT(env({"--help"}).out, HasSubstr("EXCEPTION_HTTP"));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"annotate", "--help"},
                                               {"summarize", "--help"},
                                               {"map", "--help"},
                                               {"db", "--help"},
                                               {"db", "update", "--help"},
                                               {"compare", "--help"},
                                               {"cache", "--help"}}) {
    const CommandResult run = env(args);
    EXPECT_EQ(run.exitCode, 0) << args.front();
    EXPECT_THAT(run.out, AllOf(HasSubstr("Exit codes:"), Not(HasSubstr("EXCEPTION_HTTP"))))
        << args.front();
  }
  // This test sets up no database, so the check is on the count of addresses and not on a
  // location.
  EXPECT_THAT(env({"summarize", "-f", "JSON"}, "8.8.8.8\n").out, HasSubstr("\"total\": 1"));
}

TEST(LookupDefault, IsTheOfflineDatabase) {
  CommandEnvironment env;
  UseOfflineFixture(env);
  // With neither a service nor an address named, the command reads standard input and answers from
  // the offline database.
  EXPECT_THAT(env({}, "8.8.8.8\n").out, HasSubstr("\"city\":\"Mountain View\""));
  // The temporary stream closes at the end of the statement, so the list is on disk before the
  // next run reads it.
  std::ofstream(env.Home() + "/list.txt") << "1.1.1.1\n";
  EXPECT_THAT(env({"--input", env.Home() + "/list.txt"}).out, HasSubstr("\"city\":\"Sydney\""));
  EXPECT_THAT(env({"--db", env.Home() + "/city.mmdb", "--fields", "city", "8.8.8.8"}).out,
              HasSubstr("Mountain View"));
}

// A database that cannot be used fails every address alike: one error, said once.
TEST(LookupDefault, AMissingDatabaseIsOneError) {
  std::string input;
  for (int i = 0; i < 1000; ++i) {
    input += "8.8.8." + std::to_string(i % 250) + "\n";
  }
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    const char* Hint;
  } cases[] = {
      {"the installed default", {}, "orbisto db install"},
      {"--db", {"--db", "/nonexistent/city.mmdb"}, "/nonexistent/city.mmdb, cannot be used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new environment without the offline fixture, so the default database is missing too.
    CommandEnvironment env;
    const CommandResult run = env(c.Args, input);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, "");
    // A thousand addresses, yet one line feed on standard error and nothing on standard output:
    // the failure is not repeated for each address.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.Hint));
  }
}

TEST_F(LookupCommand, ProgressOnlyWhenStandardErrorIsATerminal) {
  const std::vector<std::string> args = {"-p",      "ipinfo",  "--no-cache",
                                         "8.8.8.8", "1.1.1.1", "9.9.9.9"};
  // The progress line is redrawn in place by a carriage return and an erase to the end of the
  // line, and the summary follows it. The later runs change one condition at a time: --quiet
  // leaves standard error empty, a single address shows no progress, and without a terminal the
  // summary remains but no escape sequence does.
  const CommandResult pty = FEnv.Start({.args = args, .stderrTerminal = true});
  EXPECT_THAT(pty.err, HasSubstr("3/3"));
  EXPECT_THAT(pty.err, HasSubstr("ETA"));
  EXPECT_THAT(pty.err, HasSubstr("\r\033[K"));
  EXPECT_THAT(pty.err, HasSubstr("3 done, 0 failed"));

  const CommandResult quiet = FEnv.Start(
      {.args = {"-p", "ipinfo", "--no-cache", "-q", "8.8.8.8", "1.1.1.1"}, .stderrTerminal = true});
  EXPECT_EQ(quiet.err, "");

  const CommandResult single =
      FEnv.Start({.args = {"-p", "ipinfo", "--no-cache", "8.8.8.8"}, .stderrTerminal = true});
  EXPECT_THAT(single.err, Not(HasSubstr("\033[K"))) << "one address has no progress";

  const CommandResult piped = FEnv(args);
  EXPECT_THAT(piped.err, Not(HasSubstr("\033")));
  EXPECT_THAT(piped.err, HasSubstr("3 done, 0 failed"));
}

TEST_F(LookupCommand, ProgressColoursFailuresUnlessNoColour) {
  const std::vector<std::string> args = {"-p", "ipinfo", "--no-cache", "8.8.8.8", "20.0.0.1"};
  EXPECT_THAT(FEnv.Start({.args = args, .stderrTerminal = true}).err, HasSubstr("\033[31m"));
  // The variable stays set in the fixture's environment, so the coloured run has to come first.
  FEnv.Set("NO_COLOR", "1");
  EXPECT_THAT(FEnv.Start({.args = args, .stderrTerminal = true}).err, Not(HasSubstr("\033[31m")));
}

TEST_F(LookupCommand, TerminalOutputCarriesNoControlCharacters) {
  // The city carries an escape, a bell and the one-character control sequence introducer U+009B,
  // with which text could steer a terminal. Each is replaced by one question mark, and the
  // printable characters between them stay.
  FService.AnswerWith([](const RecordedRequest&) {
    return FakeAnswer::JSON(R"({"ip":"8.8.8.8","city":"Evil\u001b]0;owned\u0007\u009bTown"})");
  });
  const CommandResult run =
      FEnv({"-p", "ipinfo", "--no-cache", "-f", "table", "--fields", "city", "8.8.8.8"});
  EXPECT_EQ(run.out, "city\nEvil?]0;owned??Town\n");
}

// Interrupted: every line printed is whole, and the exit code says so.
TEST_F(LookupCommand, CtrlCEndsWithCompleteLinesAndCode130) {
  // At 100 ms an answer and two requests at a time, 200 addresses need about ten seconds, so an
  // interrupt after 700 ms falls in the middle of the work.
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
  // 130 is the shell's convention for a program ended by an interrupt: 128 plus signal number 2.
  EXPECT_EQ(run.exitCode, 130);
  // No output at all is accepted too; a line cut off part way is not.
  EXPECT_TRUE(run.out.empty() || run.out.ends_with("}\n"));
  EXPECT_THAT(run.err, HasSubstr("interrupted"));
}

// The input stays open after its one line, so the command is waiting for more when the interrupt
// arrives. Both addresses known by then keep their results.
TEST_F(LookupCommand, CtrlCEndsAWaitForInput) {
  const CommandResult run =
      FEnv.Start({.args = {"-p", "ipinfo", "--no-cache", "--fields", "ip", "8.8.8.8", "-"},
                  .input = "1.1.1.1\n",
                  .keepInputOpen = true,
                  .interruptAfter = std::chrono::milliseconds(500)});
  EXPECT_EQ(run.exitCode, 130);
  EXPECT_EQ(run.out, "{\"ip\":\"8.8.8.8\"}\n{\"ip\":\"1.1.1.1\"}\n");
}

// A refusal by a service that needs a key, when none is set, names the variable to set.
TEST(LookupKeys, AMissingKeyIsNamed) {
  FakeService service;
  service.Answer(FakeAnswer::JSON(R"({"message":"You have not passed a valid API key."})", 401));
  CommandEnvironment env;
  env.Service("IPDATA", service.BaseURL());
  const CommandResult run = env({"-p", "ipdata", "--no-cache", "--retries", "0", "8.8.8.8"});
  EXPECT_EQ(run.exitCode, 6);
  // The hint is part of the error in the output, so it reaches whoever reads the results and not
  // just standard error.
  EXPECT_THAT(run.out, HasSubstr("(no key is set: set ORBISTO_IPDATA_KEY)"));
  // Refused before the service was asked: the key has nothing to do with it.
  EXPECT_THAT(env({"-p", "ipdata", "--no-cache", "010.1.1.1"}).out,
              AllOf(HasSubstr("not an IP address"), Not(HasSubstr("no key is set"))));
  // The service's refusal is the same, but with a key set the hint would mislead and must be gone.
  env.Service("IPDATA", service.BaseURL(), "some-key-0123456789");
  EXPECT_THAT(env({"-p", "ipdata", "--no-cache", "--retries", "0", "8.8.8.8"}).out,
              Not(HasSubstr("no key is set")));
}

// A key set in the environment never shows, neither as given nor percent-encoded.
TEST(LookupKeys, NeverAppearInAnyOutput) {
  // Holds a space, a slash, a plus and an equals sign, characters that change when a URL is
  // encoded.
  const std::string key = "Sekr3t key/with+odd=chars";
  FakeService service;
  service.Answer(FakeAnswer::JSON(R"({"message":"bad key Sekr3t key/with+odd=chars"})", 401));
  CommandEnvironment env;
  env.Service("IPDATA", service.BaseURL(), key);
  // The key as given, percent-encoded with capital and with small hex digits, and with a plus for
  // the space. The last entry is its first word alone, which catches a key that was masked in
  // part.
  const std::vector<std::string> forms = {key, "Sekr3t%20key%2Fwith%2Bodd%3Dchars",
                                          "Sekr3t%20key%2fwith%2bodd%3dchars",
                                          "Sekr3t+key%2Fwith%2Bodd%3Dchars", "Sekr3t"};
  for (const char* format : {"ndjson", "json", "csv", "table"}) {
    SCOPED_TRACE(format);
    // Standard error is a terminal so that the progress line is written and searched as well.
    const CommandResult run = env.Start({.args = {"-p", "ipdata", "--no-cache", "-f", format,
                                                  "--retries", "0", "8.8.8.8", "1.1.1.1"},
                                         .stderrTerminal = true});
    ASSERT_EQ(run.exitCode, 1);
    // The mask has to be there: output that merely dropped the service's message would otherwise
    // pass.
    ASSERT_THAT(run.out, HasSubstr("***"));
    for (const std::string& form : forms) {
      EXPECT_THAT(run.out + run.err, Not(HasSubstr(form))) << form;
    }
  }
  // The key did go out with the request, so the checks above were made on a run that used it.
  EXPECT_THAT(service.LastRequest().query, HasSubstr("api-key="));
}

// A service that echoes the key into a record: masked in every field and format, also where
// the record's JSON escapes it.
TEST(LookupKeys, EchoedIntoARecordNeverShow) {
  FakeService service;
  // Three fields carry the key, one as it is and two percent-encoded, with capital and with small
  // hex digits. The position is needed for the GeoJSON run, which would otherwise have no feature
  // to show the fields in.
  service.Answer(FakeAnswer::JSON(
      R"({"city":"Sekr3t/k+y","org":"AS1 Sekr3t%2Fk%2By","region":"token=Sekr3t%2fk%2by",)"
      R"("loc":"1.5,2.5"})"));
  CommandEnvironment env;
  env.Service("IPINFO", service.BaseURL(), "Sekr3t/k+y");
  const std::vector<std::vector<std::string>> runs = {{"-f", "ndjson"},
                                                      {"-f", "json", "--fields", "city,isp,state"},
                                                      {"-f", "csv"},
                                                      {"-f", "table"},
                                                      {"-f", "geojson"}};
  for (const auto& format : runs) {
    // Each list starts with -f, so its second element is the format's name.
    SCOPED_TRACE(format[1]);
    std::vector<std::string> args = {"-p", "ipinfo", "--no-cache", "8.8.8.8"};
    args.insert(args.end(), format.begin(), format.end());
    const CommandResult run = env.Start({.args = args});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("***"));
    // Looks for pieces of the key and not the whole, so a mask that covered just a part of it
    // would fail.
    for (const char* form : {"Sekr3t", "k+y", "k%2B", "k%2b", "k\\/"}) {
      EXPECT_THAT(run.out, Not(HasSubstr(form))) << form;
    }
  }
}

}  // namespace
}  // namespace orbisto::test
