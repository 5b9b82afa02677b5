// orbisto map as a process, and its page in headless Chromium with the network blocked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/cli/headless_chromium.h"
#include "tests/cli/map_probe.h"
#include "tests/cli/offline_fixture.h"
#include "tests/cli/run_command.h"

namespace orbisto::test {
namespace {

using ::testing::HasSubstr;

// Three addresses in Mountain View, two in Lisbon, one in Sydney, one never located.
constexpr const char* kInput =
    "8.8.8.8\n8.8.8.9\n8.8.8.10\n81.1.1.1\n81.2.2.2\n1.1.1.1\n10.0.0.1\n";

// A file that cannot be opened or is empty gives an empty text, not an error, so the tests check
// the command's exit code before they compare what it wrote.
std::string ReadText(const std::string& pPath) {
  std::ifstream file(pPath);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs the command in an environment of its own, created anew for each test by gtest. A skip in
// SetUp also keeps the test body from running, so the bodies can rely on FDirectory not being
// empty.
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
  // Where the installed leaflet.js lies. The same path goes to the command through
  // ORBISTO_MAP_DIR, so a test can compare the page with the very file it was built from.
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
  // Finding the start of the library word for word shows that the script is embedded in the page
  // and that its beginning is not rewritten on the way.
  EXPECT_THAT(page, HasSubstr(ReadText(FDirectory + "/leaflet.js").substr(0, 2000)));
  // Nothing that fetches (a link to Leaflet's site in the credits fetches nothing).
  for (const char* outside : {"src=\"http", "src=\"//", "<link", "url(http", "@import"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  // Compares two separate runs, so the page must not depend on the time of the run or on the
  // output path. EXPECT_TRUE on the comparison keeps a failure from printing both pages in full.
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
  // unlink removes the link itself and leaves the victim alone. The next run then finds no file at
  // the path and must create one.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const CommandResult written = FEnv({"map", "-o", path}, kInput);
  ASSERT_EQ(written.exitCode, 0) << written.err;
  EXPECT_EQ(ReadText(victim), "precious");
  // /dev/stdout (a link the system keeps) leads to the pipe the output is read from.
  const CommandResult piped = FEnv({"map", "-o", "/dev/stdout"}, kInput);
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_TRUE(piped.out == ReadText(path));
  // /dev/full opens normally and fails on writing with ENOSPC, so the command has to notice a
  // failed write or flush, not just a failed open.
  const CommandResult full = FEnv({"map", "-o", "/dev/full"}, kInput);
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_THAT(full.err, HasSubstr("cannot write /dev/full: No space left on device"));
  struct stat info {};
  // Had the command put a finished file in place of its target, the path would now name a regular
  // file. It must still be a character device after the failed write.
  ASSERT_EQ(::stat("/dev/full", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST_F(MapCommand, SaysWhatIsMissingWithoutTheMapsParts) {
  // Overrides the directory set in SetUp with one that does not exist. The message has to give the
  // full path it looked for and the script that installs it.
  FEnv.Set("ORBISTO_MAP_DIR", FEnv.Home() + "/nothing");
  const CommandResult run = FEnv({"map", "-o", FEnv.Home() + "/map.html"}, kInput);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("the map's leaflet.js is not installed (" + FEnv.Home() +
                                 "/nothing/leaflet.js): run scripts/install-data"));
}

// Near a colour, within a few steps per channel (antialiasing and rounding).
std::size_t PixelsNear(const RGBAImage& pImage, int pRed, int pGreen, int pBlue) {
  // Pixels are four bytes each, and the fourth, alpha, is ignored. The bound i + 3 keeps an
  // incomplete last pixel from being read, and an empty image counts 0. The limit of 6 is
  // inclusive: for a red of 0xcf, which is 207, values from 201 to 213 match.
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
  // The elements are counted below, so the page has to report that it is ready first; a count
  // taken earlier could see a half-drawn map.
  ASSERT_TRUE(browser.WaitFor("document.body.getAttribute('data-ready') === '1'",
                              std::chrono::seconds(20)));
  const nlohmann::json drawn = browser.Evaluate(R"(JSON.stringify({
      clusters: Array.from(document.querySelectorAll('.orbisto-cluster')).map(e => e.textContent),
      points: document.querySelectorAll('path.orbisto-point').length,
      countries: document.querySelectorAll('path.orbisto-country').length,
      located: Array.from(document.querySelectorAll('path.orbisto-located')).length,
      legend: document.querySelector('.orbisto-legend').textContent}))");
  // The script returns its result as a JSON text, so Evaluate hands over a string that has to be
  // parsed once more.
  const auto dom = nlohmann::json::parse(drawn.get<std::string>());
  // Mountain View's three addresses and Lisbon's two. Their order in the document does not matter,
  // and Sydney's single address is drawn as a dot, not as a cluster.
  EXPECT_THAT(dom["clusters"].get<std::vector<std::string>>(),
              ::testing::UnorderedElementsAre("3", "2"));
  EXPECT_EQ(dom["points"], 1) << "Sydney's one address";
  EXPECT_GE(dom["countries"].get<int>(), 170) << "Natural Earth's 1:110m countries";
  EXPECT_EQ(dom["located"], 3) << "the United States, Portugal and Australia";
  EXPECT_THAT(dom["legend"].get<std::string>(), HasSubstr("6 located at 3 places"));

  const RGBAImage shot = DecodePNG(browser.Screenshot());
  ASSERT_EQ(shot.width, 1200);
  ASSERT_EQ(shot.height, 700);
  // 1200 by 700 is 840,000 pixels, so the sea must cover more than 168,000 and the countries
  // without addresses more than 16,800. These are lower bounds that leave room for icons, borders
  // and the legend.
  const std::size_t all =
      static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height);
  EXPECT_GT(PixelsNear(shot, 0xcf, 0xe3, 0xf3), all / 5) << "the sea";
  EXPECT_GT(PixelsNear(shot, 0xec, 0xec, 0xec), all / 50) << "countries without addresses";
  EXPECT_GT(PixelsNear(shot, 0xb3, 0x00, 0x00), 500u) << "the United States, most addresses";
  EXPECT_GT(PixelsNear(shot, 0xfe, 0xe8, 0xc8), 500u) << "Australia, fewest addresses";

  EXPECT_THAT(browser.Requests(), ::testing::IsEmpty());
  EXPECT_THAT(browser.Errors(), ::testing::IsEmpty());
}

TEST_F(MapCommand, SpeaksTheLanguageAskedForOrTheLocales) {
  struct Case {
    std::vector<std::string> args;
    const char* locale;
    const char* tag;
    const char* title;
  };
  // The first and third rows run under the C locale, which alone gives English as the last row
  // shows, so their Portuguese must come from the option. A locale such as pt_BR.UTF-8 becomes the
  // tag pt-BR, and German falls back to English.
  const std::vector<Case> cases = {
      {{"--lang", "pt-BR"}, "C", "pt-BR", "Mapa do Orbisto"},
      {{}, "pt_BR.UTF-8", "pt-BR", "Mapa do Orbisto"},
      {{"--lang", "pt"}, "C", "pt", "Mapa do Orbisto"},
      {{}, "de_DE.UTF-8", "en", "Orbisto map"},
      {{}, "C", "en", "Orbisto map"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"map"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // FEnv is kept from one round to the next, so the locale is set each time, even for the rows
    // that pass --lang.
    FEnv.Set("LANG", c.locale);
    const CommandResult run = FEnv(args, kInput);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Looking at the opening of the page alone keeps similar text in the embedded scripts from
    // satisfying the checks.
    const std::string head = run.out.substr(0, 2000);
    EXPECT_THAT(head, HasSubstr(std::string("<html lang=\"") + c.tag + "\">")) << c.locale;
    EXPECT_THAT(head, HasSubstr(std::string("<title>") + c.title + "</title>")) << c.locale;
  }
}

TEST_F(MapCommand, RunsOnlyItsOwnScripts) {
  const std::string path = FEnv.Home() + "/map.html";
  ASSERT_EQ(FEnv({"map", "-o", path}, kInput).exitCode, 0);
  std::string page = ReadText(path);
  const std::size_t policy = page.find("Content-Security-Policy");
  ASSERT_NE(policy, std::string::npos);
  // Cuts from the policy's name to the end of its tag, so the checks below cannot match text
  // elsewhere in the page. This relies on the policy containing no '>'.
  const std::string rules = page.substr(policy, page.find('>', policy) - policy);
  EXPECT_THAT(rules, HasSubstr("script-src 'sha256-"));
  EXPECT_THAT(rules, HasSubstr("base-uri 'none'; form-action 'none'"));
  EXPECT_EQ(rules.find("script-src 'unsafe-inline'"), std::string::npos) << rules;
  // The skip comes after the checks on the policy's text, which therefore also run on a machine
  // without Chromium.
  if (HeadlessChromium::Find().empty()) {
    GTEST_SKIP() << "chromium is not installed (scripts/setup)";
  }
  // What an injection into the page would add: a script of its own, which must not run.
  page.insert(page.rfind("</body>"),
              "<script>document.body.setAttribute('data-injected', '1')</script>\n");
  ReplaceFile(path, page);
  HeadlessChromium browser(800, 500);
  ASSERT_TRUE(browser.Open("file://" + path));
  // The page's own scripts must still run in the altered page. Without this, a page where no
  // script ran at all would also leave the attribute unset.
  ASSERT_TRUE(browser.WaitFor("document.body.getAttribute('data-ready') === '1'",
                              std::chrono::seconds(20)));
  // getAttribute gives null for an attribute that was never set, and that arrives here as a JSON
  // null.
  EXPECT_EQ(browser.Evaluate("document.body.getAttribute('data-injected')"), nullptr);
}

// Many places around four cities and one place of 1 500 addresses: clusters must merge.
class ManyPlaces : public MapCommand {
 protected:
  void SetUp() override {
    MapCommand::SetUp();
    // GTEST_SKIP returns from the function it stands in, here the base class's SetUp, and not from
    // this one. Without the check the set-up would go on after a skip.
    if (IsSkipped()) {
      return;
    }
    if (HeadlessChromium::Find().empty()) {
      GTEST_SKIP() << "chromium is not installed (scripts/setup)";
    }
    struct Centre {
      const char* country;
      float latitude, longitude;
    };
    const Centre centres[] = {
        {"FR", 48.8f, 2.3f}, {"US", 40.7f, -74.0f}, {"BR", -23.5f, -46.6f}, {"JP", 35.7f, 139.7f}};
    TMMDBWriter city(6, "DBIP-City-Lite");
    std::uint32_t state = 12345;
    // A linear congruential generator with a fixed seed, so the offsets repeat from run to run;
    // the unsigned product wraps at 32 bits by design. The shift drops the lowest bits, which
    // repeat soonest. The first call gives 4125 after the remainder, hence 4.125 - 3 = 1.125
    // degrees.
    const auto jitter = [&state] {
      state = state * 1103515245u + 12345u;
      return static_cast<float>((state >> 8) % 6001) / 1000.0f - 3.0f;  // -3 to 3 degrees
    };
    for (int i = 0; i < kPlaces; ++i) {
      // Deals the places out in turn, so each country gets 1,000 of the 4,000. The tooltips
      // checked at the end of the test depend on this.
      const Centre& at = centres[i % 4];
      const std::string network =
          "20." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
      city.Insert(network, FixturePlace(at.country, "", ("City " + std::to_string(i)).c_str(),
                                        at.latitude + jitter(), at.longitude + jitter()));
      FInput += "20." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1\n";
    }
    for (int i = 0; i < 1499; ++i) {
      FInput += "20.0.0.1\n";
    }
    ReplaceFile(FEnv.Home() + "/city.mmdb", city.Build());
  }
  // The expected texts 4.000, 5.499 and 1.000 in the test follow from this number and must change
  // with it. Above 65,536 the second octet of the networks would pass 255.
  static constexpr int kPlaces = 4000;
  std::string FInput;
};

TEST_F(ManyPlaces, IconsNeverTouchAndCountsAreGrouped) {
  const std::string path = FEnv.Home() + "/map.html";
  ASSERT_EQ(FEnv({"map", "--lang", "pt-BR", "-o", path}, FInput).exitCode, 0);
  HeadlessChromium browser(1000, 600);
  ASSERT_TRUE(browser.Open("file://" + path));
  ASSERT_TRUE(browser.WaitFor("document.body.getAttribute('data-ready') === '1'",
                              std::chrono::seconds(20)));
  EXPECT_THAT(
      browser.Evaluate("document.querySelector('.orbisto-legend').textContent").get<std::string>(),
      HasSubstr("5.499 localizados em 4.000 lugares"));

  struct View {
    double latitude, longitude;
    int zoom;
  };
  // One grouped count in any of the views is enough, since close views may show small clusters
  // only. The pattern accepts 1.500 but neither 980 nor an ungrouped 1500.
  bool grouped = false;
  for (const View& view : {View{20, 0, 2}, View{45, -30, 3}, View{48.8, 2.3, 5}, View{40.7, -74, 5},
                           View{-23.5, -46.6, 8}, View{35.7, 139.7, 12}}) {
    browser.Evaluate(SetViewScript(view.latitude, view.longitude, view.zoom));
    const auto probe = nlohmann::json::parse(browser.Evaluate(kIconProbe).get<std::string>());
    // A view without icons would have no overlaps and no clipped counts either, so this keeps the
    // next two checks from passing on an empty map.
    EXPECT_GT(probe["icons"].get<int>(), 0) << view.zoom;
    EXPECT_EQ(probe["overlaps"], 0) << "zoom " << view.zoom << " at " << view.latitude;
    EXPECT_EQ(probe["clipped"], 0) << "zoom " << view.zoom << " at " << view.latitude;
    grouped = grouped || browser
                             .Evaluate(
                                 "Array.from(document.querySelectorAll('.orbisto-cluster'))"
                                 ".some(e => /^\\d{1,3}(\\.\\d{3})+$/.test(e.textContent))")
                             .get<bool>();
  }
  EXPECT_TRUE(grouped) << "no count of a thousand or more, grouped with \".\"";

  // Each cluster's colour against each country fill, in CIELAB distance.
  const double closest = browser
                             .Evaluate(R"js((function () {
    function lab(colour) {
      var c = colour.match(/\d+/g).slice(0, 3).map(function (v) {
        v /= 255; return v > 0.04045 ? Math.pow((v + 0.055) / 1.055, 2.4) : v / 12.92; });
      var xyz = [(0.4124 * c[0] + 0.3576 * c[1] + 0.1805 * c[2]) / 0.9505,
                 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2],
                 (0.0193 * c[0] + 0.1192 * c[1] + 0.9505 * c[2]) / 1.089];
      var f = xyz.map(function (t) { return t > 0.008856 ? Math.cbrt(t) : 7.787 * t + 16 / 116; });
      return [116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])];
    }
    var fills = Array.from(document.querySelectorAll('.orbisto-legend i'))
      .map(function (e) { return lab(getComputedStyle(e).backgroundColor); });
    var closest = 1000;
    orbisto.map.setView([20, 0], 2, { animate: false });
    ['c0', 'c1', 'c2', 'c3', 'c4'].forEach(function (tone) {
      var probe = document.createElement('div');
      probe.className = 'orbisto-cluster orbisto-' + tone;
      document.body.appendChild(probe);
      var mine = lab(getComputedStyle(probe).backgroundColor);
      fills.forEach(function (f) {
        closest = Math.min(closest, Math.hypot(mine[0] - f[0], mine[1] - f[1], mine[2] - f[2]));
      });
      probe.remove();
    });
    return closest;
  })())js")
                             .get<double>();
  // The smallest distance between the five cluster tones and the legend's swatches, which stand
  // for the country fills. Black and white lie 100 apart on this scale. The script attaches each
  // sample element to the document before reading it, because a detached one has no computed
  // colour.
  EXPECT_GT(closest, 40) << "a cluster colour close to a country's";

  // Collects the tooltip texts by the country's numeric code, kept as a string because of leading
  // zeros as in 076. A code that is not found comes back as null and fails the comparison.
  const nlohmann::json names = browser.Evaluate(R"js((function () {
    var names = {};
    orbisto.map.eachLayer(function (layer) {
      if (layer.feature && layer.getTooltip()) {
        names[layer.feature.id] = layer.getTooltip().getContent().textContent;
      }
    });
    return [names['076'], names['840'], names['276']];
  })())js");
  // Brazil and the United States have exactly their quarter of the places, one address each, even
  // though an offset of up to three degrees can put a place out at sea. Germany has no addresses
  // and shows its name without a count.
  EXPECT_EQ(names, nlohmann::json({"Brasil: 1.000", "Estados Unidos: 1.000", "Alemanha"}));
  EXPECT_THAT(browser.Errors(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace orbisto::test
