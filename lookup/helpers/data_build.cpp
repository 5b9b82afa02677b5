/*
 * Runs one offline data build from a request and returns a one-line summary for the user. Empty
 * output or input is refused first; then the request goes either to the zone table builder, which
 * is given the output path, or to the range database builder, whose pieces are written here.
 * Failures leave as exceptions, so a returned string means that the build ran to its end.
 */
#include "lookup/helpers/data_build.h"

#include <orbisto/file_writer.h>
#include <orbisto/offline_data.h>

#include <chrono>
#include <stdexcept>

#include "lookup/helpers/database_build.h"
#include "lookup/helpers/mmdb_writer.h"
#include "lookup/helpers/zone_build.h"

namespace orbisto {

std::string RunDataBuild(const TOrbistoDataBuild& pRequest) {
  if (pRequest.Output.empty()) {
    throw std::runtime_error("no output file given");
  }
  if (pRequest.Inputs.empty()) {
    throw std::runtime_error("no input file given");
  }
  using TKind = TOrbistoDataBuild::TKind;
  // Returns from inside the branch; the build date, the overlap choice and the data terms are not
  // used for a zone table.
  if (pRequest.Kind == TKind::Zones) {
    if (pRequest.NodeModules.empty()) {
      throw std::runtime_error("the zone table needs the folder geo-tz is installed in");
    }
    const TZoneBuildSummary summary = BuildZoneTable(pRequest.Inputs, pRequest.NodeModules,
                                                     pRequest.Output, pRequest.SourceVersion);
    return "wrote " + pRequest.Output + ": the zones of " + std::to_string(summary.Zoned) + " of " +
           std::to_string(summary.Places) + " places";
  }
  // Without a date the current time is used, so two builds of the same input then differ in their
  // epoch. A malformed date throws here, before the output is opened.
  const std::uint64_t epoch =
      pRequest.Date.empty()
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count())
          : ParseBuildDate(pRequest.Date);
  TBuildSummary summary;
  // Opened first: an output that cannot be written is said before the input is read.
  TOrbistoFileWriter output(pRequest.Output);
  std::uint64_t bytes = 0;
  // Zones has already returned, so a kind other than ASN means City.
  WriteRangeDatabase(pRequest.Kind == TKind::ASN ? TRangeKind::ASN : TRangeKind::City,
                     pRequest.Inputs, epoch,
                     [&](std::string_view pPiece) {
                       output.Write(pPiece);
                       bytes += pPiece.size();
                     },
                     &summary, pRequest.AllowOverlap, {pRequest.Licence, pRequest.Attribution});
  // Reached only when the whole database has been produced; an exception from the build skips it.
  output.Commit();
  return "wrote " + pRequest.Output + ": " + std::to_string(summary.Ranges) + " ranges, " +
         std::to_string(summary.Records) + " distinct records, " + std::to_string(bytes) + " bytes";
}

std::string OrbistoBuildOfflineData(const TOrbistoDataBuild& pBuild) {
  return RunDataBuild(pBuild);
}

}  // namespace orbisto
