// The map page of many addresses in headless Chromium: its first paint (min, median and max
// over fresh loads) and, at several zooms and pans, the icons drawn and how many pairs touch.
//   orbisto_map_bench [rounds]              pages of 100 000 and 1 000 000 random addresses
//   orbisto_map_bench --page FILE [rounds]  a page made elsewhere (another build's)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/cli/headless_chromium.h"
#include "tests/cli/map_probe.h"
#include "tests/support/temp_dir.h"

namespace {

using orbisto::test::HeadlessChromium;

// Public-looking IPv4 addresses from a fixed seed, so every run draws the same page.
void WriteAddresses(const std::string& pPath, std::size_t pCount) {
  std::ofstream out(pPath);
  // A fixed-increment generator modulo 2^64. In such a sequence the low bits repeat after short
  // periods, the lowest one simply alternating, so next() drops 33 bits and takes its remainder
  // from the 31 highest.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto next = [&state](std::uint32_t pBelow) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((state >> 33) % pBelow);
  };
  for (std::size_t i = 0; i < pCount; ++i) {
    // The + binds tighter than <<, so the first number runs from 1 to 223, below the multicast
    // blocks, and the last from 1 to 254, without .0 and .255. Since C++17 the operands of << run
    // left to right, so the order of the draws, and with it the file, is fixed. Duplicates may
    // occur.
    out << 1 + next(223) << '.' << next(256) << '.' << next(256) << '.' << 1 + next(254) << '\n';
  }
}

bool MakePage(const std::string& pInput, const std::string& pPage) {
  // The command goes through a shell for the two redirections; the single quotes keep a path with
  // spaces in one piece.
  const std::string command =
      std::string(ORBISTO_COMMAND) + " map --lang pt-BR -o '" + pPage + "' < '" + pInput + "'";
  // std::system gives the wait status, which is 0 only when the command exited with 0; a non-zero
  // exit or a signal both come out as false.
  return std::system(command.c_str()) == 0;
}

struct TView {
  double Latitude, Longitude;
  int Zoom;
};

void Measure(const std::string& pName, const std::string& pPage, int pRounds) {
  HeadlessChromium browser(1200, 700);
  std::vector<double> paints, ready;
  for (int round = 0; round < pRounds; ++round) {
    // The ready mark alone is not enough: the paint entry is a separate record, and reading its
    // element [0] below would fail while the list is still empty.
    if (!browser.Open("file://" + pPage) ||
        !browser.WaitFor("document.body.getAttribute('data-ready') === '1' && "
                         "performance.getEntriesByName('first-contentful-paint').length > 0",
                         std::chrono::seconds(60))) {
      std::cerr << pName << ": the page did not open\n";
      return;
    }
    paints.push_back(
        browser.Evaluate("performance.getEntriesByName('first-contentful-paint')[0].startTime")
            .get<double>());
    ready.push_back(browser.Evaluate("performance.getEntriesByType('navigation')[0].loadEventEnd")
                        .get<double>());
  }
  // Sorting puts the minimum first and the maximum last. With 7 rounds the median is index 3; an
  // even number takes the upper of the middle two, as index 2 of 4.
  std::sort(paints.begin(), paints.end());
  std::sort(ready.begin(), ready.end());
  std::printf(
      "%s: first contentful paint min %.0f ms, median %.0f ms, max %.0f ms; load event "
      "ends at median %.0f ms (%d loads)\n",
      pName.c_str(), paints.front(), paints[paints.size() / 2], paints.back(),
      ready[ready.size() / 2], pRounds);

  // Each row is latitude, longitude and zoom. The views run in turn on the page the last round
  // left open, without loading it again.
  const std::vector<TView> views = {
      {20, 0, 2},   {48, 10, 2},       {38, -97, 2},    {20, 0, 3},       {48, 10, 4},
      {38, -97, 4}, {30, 110, 4},      {-15, -50, 5},   {50, 8, 7},       {40, -75, 7},
      {35, 135, 7}, {48.85, 2.35, 10}, {40.7, -74, 12}, {51.5, -0.12, 12}};
  for (const TView& view : views) {
    const auto started = std::chrono::steady_clock::now();
    browser.Evaluate(orbisto::test::SetViewScript(view.Latitude, view.Longitude, view.Zoom));
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    // The probe hands back its result as a string of JSON, hence the second parse. It runs after
    // the clock has stopped, so its own cost stays out of the time shown for the view.
    const auto probe =
        nlohmann::json::parse(browser.Evaluate(orbisto::test::kIconProbe).get<std::string>());
    std::printf(
        "  zoom %2d at %7.2f,%8.2f: %4d icons, %d overlapping pairs, %d clipped counts "
        "(view set in %.0f ms)\n",
        view.Zoom, view.Latitude, view.Longitude, probe["icons"].get<int>(),
        probe["overlaps"].get<int>(), probe["clipped"].get<int>(), took);
  }
  for (const std::string& error : browser.Errors()) {
    std::printf("  page error: %s\n", error.c_str());
  }
  std::printf("  outside requests: %zu\n", browser.Requests().size());
}

}  // namespace

int main(int argc, char* argv[]) {
  // Checked first, before time goes into writing addresses and building pages that could not be
  // opened.
  if (HeadlessChromium::Find().empty()) {
    std::cerr << "chromium is not installed (scripts/setup)\n";
    return 1;
  }
  if (argc > 2 && std::string(argv[1]) == "--page") {
    Measure(argv[2], argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 7);
    return 0;
  }
  // atoi gives 0 for text that is no number, and the maximum turns that into one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  orbisto::test::TempDir folder;
  for (const std::size_t count : {std::size_t{100000}, std::size_t{1000000}}) {
    const std::string input = folder.Text() + "/addresses-" + std::to_string(count) + ".txt";
    const std::string page = folder.Text() + "/map-" + std::to_string(count) + ".html";
    WriteAddresses(input, count);
    if (!MakePage(input, page)) {
      std::cerr << "orbisto map failed\n";
      return 1;
    }
    Measure(std::to_string(count) + " addresses", page, rounds);
  }
  return 0;
}
