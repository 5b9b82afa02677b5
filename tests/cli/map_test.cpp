// orbisto map as a process, and its page in headless Chromium with the network blocked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/cli/headless_chromium.h"
#include "tests/cli/offline_fixture.h"
#include "tests/cli/run_command.h"

namespace orbisto::test {
namespace {

using ::testing::HasSubstr;

// Three addresses in Mountain View, two in Lisbon, one in Sydney, one never located.
constexpr const char* kInput =
    "8.8.8.8\n8.8.8.9\n8.8.8.10\n81.1.1.1\n81.2.2.2\n1.1.1.1\n10.0.0.1\n";

// Leaflet and the shapes as scripts/install-data installs them for this user.
std::string InstalledMapDirectory() {
  const char* home = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const std::string directory =
      (dataHome != nullptr && *dataHome != '\0' ? std::string(dataHome)
                                                : std::string(home ? home : "") + "/.local/share") +
      "/orbisto/map";
  return std::ifstream(directory + "/leaflet.js").good() ? directory : std::string();
}

std::string ReadText(const std::string& pPath) {
  std::ifstream file(pPath);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class MapCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    FDirectory = InstalledMapDirectory();
    if (FDirectory.empty()) {
      GTEST_SKIP() << "Leaflet and the country shapes are not installed (scripts/install-data)";
    }
    UseOfflineFixture(FEnv);
    FEnv.Set("ORBISTO_MAP_DIR", FDirectory);
  }
  std::string FDirectory;
  CommandEnvironment FEnv;
};

TEST_F(MapCommand, WritesOneSelfContainedPage) {
  const std::string path = FEnv.Home() + "/map.html";
  const CommandResult run = FEnv({"map", "-o", path}, kInput);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "orbisto: 6 of 7 addresses located, at 3 places, written to " + path + "\n");
  const std::string page = ReadText(path);
  EXPECT_THAT(page, HasSubstr("default-src 'none'"));
  EXPECT_THAT(page, HasSubstr(ReadText(FDirectory + "/leaflet.js").substr(0, 2000)));
  // Nothing that fetches (a link to Leaflet's site in the credits fetches nothing).
  for (const char* outside : {"src=\"http", "src=\"//", "<link", "url(http", "@import"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  EXPECT_TRUE(FEnv({"map"}, kInput).out == page) << "standard output gets the same page";
}

// The page never goes through a link planted at the target, nor through the names the
// command once wrote beside it; a device or pipe named as the target gets the page itself.
TEST_F(MapCommand, WritesThroughNoPlantedLinkAndIntoDevicesAsTheyAre) {
  const std::string victim = FEnv.Home() + "/victim";
  std::ofstream(victim) << "precious";
  const std::string path = FEnv.Home() + "/map.html";
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  const CommandResult linked = FEnv({"map", "-o", path}, kInput);
  EXPECT_EQ(linked.exitCode, 1);
  EXPECT_THAT(linked.err, HasSubstr("cannot write " + path + ": it is a symbolic link"));
  EXPECT_EQ(ReadText(victim), "precious");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const CommandResult written = FEnv({"map", "-o", path}, kInput);
  ASSERT_EQ(written.exitCode, 0) << written.err;
  EXPECT_EQ(ReadText(victim), "precious");
  // /dev/stdout (a link the system keeps) leads to the pipe the output is read from.
  const CommandResult piped = FEnv({"map", "-o", "/dev/stdout"}, kInput);
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_TRUE(piped.out == ReadText(path));
  const CommandResult full = FEnv({"map", "-o", "/dev/full"}, kInput);
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_THAT(full.err, HasSubstr("cannot write /dev/full: No space left on device"));
  struct stat info {};
  ASSERT_EQ(::stat("/dev/full", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST_F(MapCommand, SaysWhatIsMissingWithoutTheMapsParts) {
  FEnv.Set("ORBISTO_MAP_DIR", FEnv.Home() + "/nothing");
  const CommandResult run = FEnv({"map", "-o", FEnv.Home() + "/map.html"}, kInput);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("the map's leaflet.js is not installed (" + FEnv.Home() +
                                 "/nothing/leaflet.js): run scripts/install-data"));
}

// Near a colour, within a few steps per channel (antialiasing and rounding).
std::size_t PixelsNear(const RGBAImage& pImage, int pRed, int pGreen, int pBlue) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 3 < pImage.pixels.size(); i += 4) {
    if (std::abs(pImage.pixels[i] - pRed) <= 6 && std::abs(pImage.pixels[i + 1] - pGreen) <= 6 &&
        std::abs(pImage.pixels[i + 2] - pBlue) <= 6) {
      ++count;
    }
  }
  return count;
}

TEST_F(MapCommand, OpensOfflineWithClustersShapesAndColours) {
  if (HeadlessChromium::Find().empty()) {
    GTEST_SKIP() << "chromium is not installed (scripts/setup)";
  }
  const std::string path = FEnv.Home() + "/map.html";
  ASSERT_EQ(FEnv({"map", "-o", path}, kInput).exitCode, 0);

  HeadlessChromium browser(1200, 700);
  ASSERT_TRUE(browser.Open("file://" + path));
  ASSERT_TRUE(browser.WaitFor("document.body.getAttribute('data-ready') === '1'",
                              std::chrono::seconds(20)));
  const nlohmann::json drawn = browser.Evaluate(R"(JSON.stringify({
      clusters: Array.from(document.querySelectorAll('.orbisto-cluster')).map(e => e.textContent),
      points: document.querySelectorAll('path.orbisto-point').length,
      countries: document.querySelectorAll('path.orbisto-country').length,
      located: Array.from(document.querySelectorAll('path.orbisto-located')).length,
      legend: document.querySelector('.orbisto-legend').textContent}))");
  const auto dom = nlohmann::json::parse(drawn.get<std::string>());
  EXPECT_THAT(dom["clusters"].get<std::vector<std::string>>(),
              ::testing::UnorderedElementsAre("3", "2"));
  EXPECT_EQ(dom["points"], 1) << "Sydney's one address";
  EXPECT_GE(dom["countries"].get<int>(), 170) << "Natural Earth's 1:110m countries";
  EXPECT_EQ(dom["located"], 3) << "the United States, Portugal and Australia";
  EXPECT_THAT(dom["legend"].get<std::string>(), HasSubstr("6 located at 3 places"));

  const RGBAImage shot = DecodePNG(browser.Screenshot());
  ASSERT_EQ(shot.width, 1200);
  ASSERT_EQ(shot.height, 700);
  const std::size_t all =
      static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height);
  EXPECT_GT(PixelsNear(shot, 0xcf, 0xe3, 0xf3), all / 5) << "the sea";
  EXPECT_GT(PixelsNear(shot, 0xec, 0xec, 0xec), all / 50) << "countries without addresses";
  EXPECT_GT(PixelsNear(shot, 0xb3, 0x00, 0x00), 500u) << "the United States, most addresses";
  EXPECT_GT(PixelsNear(shot, 0xfe, 0xe8, 0xc8), 500u) << "Australia, fewest addresses";

  EXPECT_THAT(browser.Requests(), ::testing::IsEmpty());
  EXPECT_THAT(browser.Errors(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace orbisto::test
