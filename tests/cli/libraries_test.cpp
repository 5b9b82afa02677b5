// Which shared libraries a run maps, as the dynamic loader reports them (LD_DEBUG=libs): the
// web transport and SQLite only once a run needs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "tests/cli/offline_fixture.h"
#include "tests/cli/run_command.h"
#include "tests/support/fake_service.h"

namespace orbisto::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct LibraryCase {
  const char* name;
  std::vector<std::string> args;
  bool curl;
  bool sqlite;
};

std::ostream& operator<<(std::ostream& pOut, const LibraryCase& pCase) {
  return pOut << pCase.name;
}

class LibrariesLoaded : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(LibrariesLoaded, OnlyWhenTheRunNeedsThem) {
  FakeService service;
  service.Answer(FakeAnswer::JSON(R"({"ip":"8.8.8.8","country":"US"})"));
  CommandEnvironment env;
  UseOfflineFixture(env);
  env.Service("IPINFO", service.BaseURL(), "ipinfo-token-0123456789");
  env.Set("LD_DEBUG", "libs");
  const CommandResult run = env(GetParam().args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("US"));
  // The loader names each library it initialises; the program's own needs come first.
  ASSERT_THAT(run.err, HasSubstr("calling init:"));
  EXPECT_EQ(run.err.find("libcurl") != std::string::npos, GetParam().curl) << run.err;
  EXPECT_EQ(run.err.find("libsqlite3") != std::string::npos, GetParam().sqlite) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LibrariesLoaded,
    ::testing::Values(
        LibraryCase{"Offline", {"8.8.8.8"}, false, false},
        LibraryCase{"OfflineNamed", {"-p", "mmdb", "-f", "csv", "8.8.8.8"}, false, false},
        LibraryCase{"WebWithoutCache", {"-p", "ipinfo", "--no-cache", "8.8.8.8"}, true, false},
        LibraryCase{"WebWithCache", {"-p", "ipinfo", "8.8.8.8"}, true, true}),
    [](const auto& pInfo) { return std::string(pInfo.param.name); });

}  // namespace
}  // namespace orbisto::test
