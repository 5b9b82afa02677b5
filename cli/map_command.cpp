#include "cli/map.h"

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <iostream>

#include <orbisto/file_writer.h>
#include <orbisto/map.h>

#include "cli/address_feed.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/text.h"

namespace orbisto::cli {

CLI::App* AddMap(CLI::App& pApp, TMapOptions& pOptions) {
  CLI::App* command = pApp.add_subcommand(
      "map", "Every located address on a world map: one HTML file that opens with no network");
  command->add_option("addresses", pOptions.Addresses,
                      "Addresses; \"-\" or none reads standard input, one a line");
  command->add_flag("--from-log", pOptions.FromLog,
                    "The input is text (logs): every address in it is drawn");
  command->add_option("-p,--provider", pOptions.Provider,
                      "A service or a comma-separated chain (default: the offline database)");
  command->add_option("-o,--output", pOptions.Output, "The HTML file (default: standard output)");
  command->footer(ExitCodeHelp("done, whether or not each address was located",
                               "the offline database or the map data cannot be read, or the "
                               "--output file cannot be written"));
  return command;
}

int RunMap(const TMapOptions& pOptions) {
  const bool toStdout = pOptions.Output.empty() || pOptions.Output == "-";
  if (toStdout && ::isatty(STDOUT_FILENO) == 1) {
    throw EUsageError("the map is an HTML file: give -o map.html, or redirect standard output");
  }
  TOrbistoMap map;
  std::uint64_t total = 0;
  const int signal = LookUpEach(
      // In order, so the same input always makes the same page.
      {pOptions.Addresses, pOptions.FromLog, pOptions.Provider, /*Ordered=*/true},
      [](const std::string&) { return false; },
      [&](TOrbistoBatchResult&& pResult) {
        ++total;
        if (pResult.Succeeded()) {
          map.Add(*pResult.Record);
        }
      });
  const std::string page = map.Page();
  if (toStdout) {
    TOutput output(STDOUT_FILENO);
    output.Buffer() += page;
    output.Flush();
  } else {
    // A file beside the target, renamed over it once whole; a device or pipe written as it is.
    OrbistoWriteFile(pOptions.Output, page);
  }
  std::cerr << "orbisto: " << map.Located() << " of " << total << " addresses located, at "
            << map.Places() << " places"
            << (toStdout ? std::string() : ", written to " + TerminalSafe(pOptions.Output)) << '\n';
  return signal != 0 ? 128 + signal : kExitOK;
}

}  // namespace orbisto::cli
