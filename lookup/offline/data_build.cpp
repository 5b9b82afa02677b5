/*
 * Runs one build of an offline data file and returns a line of text that sums up the result.
 * Missing paths are refused before any work starts. The zone table takes its own early path, where
 * the builder is handed the output name; the address databases are built in memory and then
 * written here.
 */
#include "lookup/offline/data_build.h"

#include <chrono>
#include <stdexcept>

#include "lookup/offline/database_build.h"
#include "lookup/offline/mmdb_writer.h"
#include "lookup/offline/zone_build.h"

namespace orbisto {

std::string RunDataBuild(const TOrbistoDataBuild& pRequest) {
  if (pRequest.Output.empty()) {
    throw std::runtime_error("no output file given");
  }
  if (pRequest.Inputs.empty()) {
    throw std::runtime_error("no input file given");
  }
  using TKind = TOrbistoDataBuild::TKind;
  if (pRequest.Kind == TKind::Zones) {
    if (pRequest.NodeModules.empty()) {
      throw std::runtime_error("the zone table needs the folder geo-tz is installed in");
    }
    const TZoneBuildSummary summary = BuildZoneTable(pRequest.Inputs, pRequest.NodeModules,
                                                     pRequest.Output, pRequest.SourceVersion);
    return "wrote " + pRequest.Output + ": the zones of " + std::to_string(summary.Zoned) + " of " +
           std::to_string(summary.Places) + " places";
  }
  // A given date makes the build stamp independent of the clock; without one the current time in
  // seconds is used.
  const std::uint64_t epoch =
      pRequest.Date.empty()
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count())
          : ParseBuildDate(pRequest.Date);
  TBuildSummary summary;
  // Every kind other than zones and ASN ends up as a city build, the only one given the licence
  // and attribution.
  const std::string bytes = pRequest.Kind == TKind::ASN
                                ? BuildASNDatabase(pRequest.Inputs, epoch, &summary)
                                : BuildCityDatabase(pRequest.Inputs, epoch, &summary,
                                                    {pRequest.Licence, pRequest.Attribution});
  // Reached only once the build has returned, so a build that throws leaves an existing output
  // untouched.
  ReplaceFileAtomically(pRequest.Output, bytes);
  return "wrote " + pRequest.Output + ": " + std::to_string(summary.Ranges) + " ranges, " +
         std::to_string(summary.Records) + " distinct records, " + std::to_string(bytes.size()) +
         " bytes";
}

}  // namespace orbisto
