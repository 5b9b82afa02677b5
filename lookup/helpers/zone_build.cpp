/*
 * Builds the table that gives each place of the city databases its time zone. The places are
 * written to a file in a temporary folder, a Node.js child process looks them up with geo-tz and
 * writes its answers to a second file, and the two are joined again by position: line n of the
 * answers belongs to place n. The embedded script and the C++ side therefore have to agree on one
 * line per place, in the same order. The finished table replaces the output only after every place
 * has its answer.
 */
#include "lookup/helpers/zone_build.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "lookup/core/offline/zone_table.h"
#include "lookup/helpers/database_build.h"
#include "lookup/helpers/mmdb_writer.h"

namespace orbisto {

namespace {

// Reads "latitude longitude" lines, writes one zone (or an empty line) for each.
constexpr const char* kLookupScript = R"(
const fs = require('fs');
const { find } = require('geo-tz/all');
const [input, output] = process.argv.slice(1);
const zones = [];
for (const line of fs.readFileSync(input, 'utf8').split('\n')) {
  if (line === '') continue;
  const [latitude, longitude] = line.split(' ').map(Number);
  const found = find(latitude, longitude);
  zones.push(found.length > 0 ? found[0] : '');
}
fs.writeFileSync(output, zones.join('\n') + '\n');
)";

// The date is in UTC, whatever the local time zone.
std::string Today() {
  using namespace std::chrono;
  const year_month_day day{floor<days>(system_clock::now())};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

// Runs node on the script with NODE_PATH at the package folder; no shell in between.
void RunNode(const std::string& pNodeModules, const std::string& pInput,
             const std::string& pOutput) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited NODE_PATH would compete with the one added below, and NODE_OPTIONS could change
    // how node runs the script.
    if (std::strncmp(*entry, "NODE_PATH=", 10) != 0 &&
        std::strncmp(*entry, "NODE_OPTIONS=", 13) != 0) {
      environment.emplace_back(*entry);
    }
  }
  environment.push_back("NODE_PATH=" + pNodeModules);
  // Pointers are collected only when the environment list is complete; another push_back could
  // move the strings and leave them dangling.
  std::vector<char*> envp;
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::string node = "node";
  std::string flag = "-e";
  std::string script = kLookupScript;
  std::string input = pInput;
  std::string output = pOutput;
  // After -e node leaves the script out of process.argv, so the two paths follow directly after
  // the program name; that is why the script slices from 1.
  char* argv[] = {node.data(), flag.data(), script.data(), input.data(), output.data(), nullptr};
  pid_t child = 0;
  // Returns the error number itself and does not set errno, so strerror gets the status.
  const int status = ::posix_spawnp(&child, "node", nullptr, nullptr, argv, envp.data());
  if (status != 0) {
    throw std::runtime_error(std::string("cannot run node (") + std::strerror(status) +
                             "): install Node.js to make the zone table");
  }
  int result = 0;
  while (::waitpid(child, &result, 0) < 0) {
    if (errno != EINTR) {
      throw std::runtime_error("lost the node process");
    }
  }
  // A child ended by a signal counts as a failure too.
  if (!WIFEXITED(result) || WEXITSTATUS(result) != 0) {
    throw std::runtime_error("node could not look the places up in geo-tz (is geo-tz under " +
                             pNodeModules + "?)");
  }
}

}  // namespace

TZoneBuildSummary BuildZoneTable(const std::vector<std::string>& pCityFiles,
                                 const std::string& pNodeModules, const std::string& pOutput,
                                 const std::string& pSourceVersion) {
  std::vector<TLocation> locations;
  for (const std::string& file : pCityFiles) {
    std::vector<TLocation> more = ListLocations(file);
    locations.insert(locations.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
  }
  if (locations.empty()) {
    throw std::runtime_error("the city databases name no places");
  }
  namespace fs = std::filesystem;
  // mkdtemp overwrites the six X's in place, so pattern holds the real folder name afterwards.
  std::string pattern = (fs::temp_directory_path() / "orbisto-zones-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder");
  }
  const fs::path work = pattern;
  // Removes the folder on each way out, exceptions included. The error_code form keeps the
  // destructor from throwing.
  struct TRemove {
    fs::path Path;
    ~TRemove() {
      std::error_code ignored;
      fs::remove_all(Path, ignored);
    }
  } remove{work};
  const std::string input = (work / "places").string();
  const std::string output = (work / "zones").string();
  {
    std::ofstream out(input);
    char line[64];
    for (const TLocation& location : locations) {
      // Nine significant digits take at most 15 characters per number, exponent included, so a
      // line fits well within 64.
      std::snprintf(line, sizeof line, "%.9g %.9g\n", location.Latitude, location.Longitude);
      out << line;
    }
    // Flushed and checked here, and closed at the end of the block, so node reads a complete file.
    if (!out.flush()) {
      throw std::runtime_error("cannot write " + input);
    }
  }
  RunNode(pNodeModules, input, output);
  std::ifstream in(output);
  std::vector<TZonedPlace> places;
  places.reserve(locations.size());
  TZoneBuildSummary summary;
  summary.Places = locations.size();
  std::string zone;
  for (const TLocation& location : locations) {
    // An answer file that is missing or cut short ends here; otherwise places would go without a
    // zone unnoticed.
    if (!std::getline(in, zone)) {
      throw std::runtime_error("node answered for fewer places than it was asked");
    }
    // A place outside all zones is kept in the table with an empty zone; only the count leaves it
    // out.
    if (!zone.empty()) {
      ++summary.Zoned;
    }
    places.push_back({location.CountryCode, location.Latitude, location.Longitude, zone});
  }
  const std::string source =
      std::string(kZoneDataSource) + (pSourceVersion.empty() ? "" : " " + pSourceVersion);
  ReplaceFileAtomically(pOutput, BuildZoneTableFile(places, {Today(), source, kZoneDataLicence,
                                                             kZoneDataAttribution}));
  return summary;
}

}  // namespace orbisto
