// orbisto annotate as a process, on a small offline database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "tests/cli/offline_fixture.h"
#include "tests/cli/run_command.h"

namespace orbisto::test {
namespace {

using ::testing::HasSubstr;

// GoogleTest builds a new fixture for each test, so each body starts with its own FEnv that SetUp
// has already prepared. A test may therefore change variables or replace database files without
// undoing it at its end.
class AnnotateCommand : public ::testing::Test {
 protected:
  void SetUp() override { UseOfflineFixture(FEnv); }
  CommandEnvironment FEnv;
};

// The table holds the boundaries of what counts as an address. The note goes after a port or a
// closing bracket with port, but before a comma, semicolon or full stop. Five dotted numbers,
// dates, times and addresses that touch a letter stay as they are.
TEST_F(AnnotateCommand, WritesEachLineWithLocationsAfterItsAddresses) {
  const struct {
    const char* Line;
    const char* Expected;
  } cases[] = {
      {"sshd[42]: Failed password for root from 8.8.8.8 port 22",
       "sshd[42]: Failed password for root from 8.8.8.8 [US, Mountain View, AS15169 Google LLC] "
       "port 22"},
      {"GET /x 81.2.3.4:8080 200", "GET /x 81.2.3.4:8080 [PT, Lisbon] 200"},
      {"conn [2a00:1450:4001::1]:443 ok", "conn [2a00:1450:4001::1]:443 [DE, Frankfurt] ok"},
      {"mapped ::ffff:1.1.1.1 seen", "mapped ::ffff:1.1.1.1 [AU, Sydney] seen"},
      {"src=8.8.8.8,dst=10.1.2.3;",
       "src=8.8.8.8 [US, Mountain View, AS15169 Google LLC],"
       "dst=10.1.2.3 [private-use address];"},
      {"from 9.9.9.9. Then ::1.", "from 9.9.9.9 [not found]. Then ::1 [loopback address]."},
      {"1.1.1.1 1.1.1.1", "1.1.1.1 [AU, Sydney] 1.1.1.1 [AU, Sydney]"},
      {"openssl 1.1.1.1.1 on 2026.12.24 at 18:42:46",
       "openssl 1.1.1.1.1 on 2026.12.24 at 18:42:46"},
      {"hex deadbeef8.8.8.8 x8.8.8.8 8.8.8.8a cafe::babe:g",
       "hex deadbeef8.8.8.8 x8.8.8.8 8.8.8.8a cafe::babe:g"},
      {"", ""},
      {"\tno addresses at all\r", "\tno addresses at all\r"},
  };
  // The rows are joined into one input and run by one process, so the test also proves that a line
  // does not disturb the next.
  std::string input, expected;
  for (const auto& c : cases) {
    input += std::string(c.Line) + "\n";
    expected += std::string(c.Expected) + "\n";
  }
  // The last line is added without a newline, to check the end of input apart from the rows above.
  const CommandResult run = FEnv({"annotate"}, input + "last 1.1.1.1");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, expected + "last 1.1.1.1 [AU, Sydney]")
      << "a last line keeps its lack of a newline";
  EXPECT_EQ(run.err, "");
}

TEST_F(AnnotateCommand, FieldsTemplateAndQuietSpecial) {
  const std::string line = "a 8.8.8.8 b 192.168.1.1 c\n";
  // Values come in the order the option names them. The private address has no such fields and
  // keeps its own note.
  EXPECT_EQ(FEnv({"annotate", "--fields", "city,country_code3,latitude"}, line).out,
            "a 8.8.8.8 [Mountain View, USA, 37.4] b 192.168.1.1 [private-use address] c\n");
  // The template replaces the whole insertion, its leading space and brackets included, so it has
  // to bring its own space. With --quiet-special nothing at all is put after 192.168.1.1.
  EXPECT_EQ(
      FEnv({"annotate", "--quiet-special", "--template", " ({country_name}/{isp})"}, line).out,
      "a 8.8.8.8 (United States/AS15169 Google LLC) b 192.168.1.1 c\n");
  const CommandResult bad = FEnv({"annotate", "--template", "{town}"}, line);
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_THAT(bad.err, HasSubstr("--template: unknown field \"town\""));
}

TEST_F(AnnotateCommand, OnlyListsTheAddressesAndUniqueOnce) {
  const std::string input = "8.8.8.8 and [2a00:1450::1]:80\nagain 8.8.8.8 10.0.0.1:22 1.2.3.4.5\n";
  EXPECT_EQ(FEnv({"annotate", "--only"}, input).out, "8.8.8.8\n2a00:1450::1\n8.8.8.8\n10.0.0.1\n");
  EXPECT_EQ(FEnv({"annotate", "--only", "-u"}, input).out, "8.8.8.8\n2a00:1450::1\n10.0.0.1\n");
  // -u has a meaning only together with --only, so alone it is a usage error.
  EXPECT_EQ(FEnv({"annotate", "-u"}, input).exitCode, 2);
}

TEST_F(AnnotateCommand, ReadsAFileAndTellsWhenTheDatabaseIsMissing) {
  const std::string path = FEnv.Home() + "/log.txt";
  ReplaceFile(path, "x 1.1.1.1\n");
  EXPECT_EQ(FEnv({"annotate", "--input", path}).out, "x 1.1.1.1 [AU, Sydney]\n");
  // An input file that cannot be opened ends with 2, while the unusable database further down ends
  // with 1.
  EXPECT_EQ(FEnv({"annotate", "--input", path + ".none"}).exitCode, 2);

  // Without the optional network owners' file (none installed, none named) it goes on.
  FEnv.Unset("ORBISTO_MMDB_ASN_FILE");
  EXPECT_EQ(FEnv({"annotate"}, "x 1.1.1.1\n").out, "x 1.1.1.1 [AU, Sydney]\n");

  // The output must stay empty: the database is checked before the first line is copied, so no
  // half-annotated log comes out.
  FEnv.Set("ORBISTO_MMDB_FILE", FEnv.Home() + "/none.mmdb");
  const CommandResult run = FEnv({"annotate"}, "x 1.1.1.1\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr(FEnv.Home() + "/none.mmdb, cannot be used"));
  EXPECT_EQ(run.out, "");
}

// Neither a record's text nor the log's own can steer a terminal: controls and bidirectional
// overrides are shown escaped there; elsewhere the log is copied as it is and only the
// record's text is escaped.
TEST_F(AnnotateCommand, ControlsAndOverridesCannotSteerATerminal) {
  TMMDBWriter city(6, "DBIP-City-Lite");
  // The town carries an escape sequence, the two bytes of U+009B and the three bytes of U+202E, so
  // single-byte controls and multi-byte characters are both covered.
  city.Insert("8.8.8.0/24",
              FixturePlace("US", "CA", "Evil\x1b]0;owned\x07\xc2\x9b\xe2\x80\xaeTown", 1, 2));
  ReplaceFile(FEnv.Home() + "/city.mmdb", city.Build());
  // Without network owners the mark holds just the country and the town.
  FEnv.Unset("ORBISTO_MMDB_ASN_FILE");
  FEnv.Set("NO_COLOR", "1");
  const std::string line = "a\x1b[2J\xc2\x9b 8.8.8.8 \xe2\x81\xa6z\tend\n";
  const std::string mark = " [US, Evil\\x1B]0;owned\\x07\\u009B\\u202ETown]";
  const CommandResult terminal =
      FEnv.Start({.args = {"annotate"}, .input = line, .stdoutTerminal = true});
  // The tab and the newline pass unescaped, as they only lay out the text.
  EXPECT_EQ(terminal.out, "a\\x1B[2J\\u009B 8.8.8.8" + mark + " \\u2066z\tend\n");
  EXPECT_EQ(FEnv({"annotate"}, line).out,
            "a\x1b[2J\xc2\x9b 8.8.8.8" + mark + " \xe2\x81\xa6z\tend\n");
}

// A line shows while the input is still open, as a follower of a live log needs.
TEST_F(AnnotateCommand, StreamsLineByLine) {
  CommandEnvironment::Run run;
  run.args = {"annotate"};
  run.input = "first 8.8.8.8\n";
  // With the input open the process meets no end of file, so the signal has to end it.
  run.keepInputOpen = true;
  run.interruptAfter = std::chrono::milliseconds(1500);
  const CommandResult result = FEnv.Start(run);
  EXPECT_EQ(result.out, "first 8.8.8.8 [US, Mountain View, AS15169 Google LLC]\n");
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(result.exitCode, 130);
}

// A full disk or a reader that goes stops the run with the write error's code, never a crash
// in the thread that writes; SIGTERM ends it like Ctrl-C, with its own code.
TEST_F(AnnotateCommand, AFailedWriteOrASignalEndsTheRunWithItsCode) {
  std::string log;
  // One line has 36 bytes, so the log is 1.8 MB, far more than a pipe usually buffers. The process
  // is still writing when its output fails.
  for (int i = 0; i < 50000; ++i) {
    log += "GET /x from 8.8.8.8 and 1.1.1.1:443\n";
  }
  CommandEnvironment::Run full;
  full.args = {"annotate"};
  full.input = log;
  // On Linux each write to /dev/full fails with ENOSPC, which gives a full disk without filling
  // one.
  full.outputFile = "/dev/full";
  const CommandResult written = FEnv.Start(full);
  EXPECT_EQ(written.exitCode, 74);
  EXPECT_THAT(written.err, HasSubstr("cannot write the output: No space left on device"));

  CommandEnvironment::Run closing;
  closing.args = {"annotate"};
  closing.input = log;
  // With SIGPIPE ignored, a write to the closed pipe returns an error instead of killing the
  // process, so the run can end with 74.
  closing.ignoreBrokenPipe = true;
  closing.closeOutputAfter = 1000;
  EXPECT_EQ(FEnv.Start(closing).exitCode, 74);

  CommandEnvironment::Run term;
  term.args = {"annotate"};
  term.input = "first 8.8.8.8\n";
  term.keepInputOpen = true;
  term.interruptAfter = std::chrono::milliseconds(1000);
  term.interruptSignal = SIGTERM;
  const CommandResult ended = FEnv.Start(term);
  EXPECT_EQ(ended.out, "first 8.8.8.8 [US, Mountain View, AS15169 Google LLC]\n");
  // 143 is 128 plus 15, the number of SIGTERM.
  EXPECT_EQ(ended.exitCode, 143);
}

}  // namespace
}  // namespace orbisto::test
