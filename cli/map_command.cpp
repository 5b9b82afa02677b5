/*
 * Turns a stream of looked-up addresses into one HTML page. AddMap binds the command line to the
 * options, which RunMap then reads. Lookups feed a single map object, and the page is rendered and
 * written only once the feed has ended. The summary and read errors go to standard error, so a
 * redirected page holds nothing but HTML.
 */
#include "cli/map.h"

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>

#include <orbisto/file_writer.h>
#include <orbisto/map.h>

#include "cli/address_feed.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

// The page speaks the locale's language where it can (LC_ALL, else LC_MESSAGES, else LANG).
std::string PageLanguage(const std::string& pChosen) {
  if (!pChosen.empty()) {
    return pChosen;
  }
  // The first variable that is set and not empty wins, and its value is returned whole: with
  // LC_ALL empty and LANG=pt_BR.UTF-8, the result is "pt_BR.UTF-8".
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

}  // namespace

// The parser keeps references to the fields of pOptions, so it must outlive the parsing.
CLI::App* AddMap(CLI::App& pApp, TMapOptions& pOptions) {
  CLI::App* command = pApp.add_subcommand(
      "map", "Every located address on a world map: one HTML file that opens with no network");
  AddSourceOptions(*command, pOptions.Source, /*pPositional=*/true);
  command->add_flag("--from-log", pOptions.FromLog,
                    "The input is text (logs): every address in it is drawn; else one a line");
  AddServiceOptions(*command, pOptions.Service);
  command->add_option("-o,--output", pOptions.Output, "The HTML file (default: standard output)");
  command->footer(ExitCodeHelp("done, whether or not each address was located",
                               "the offline database or the map data cannot be used, or the "
                               "--output file cannot be written"));
  return command;
}

int RunMap(const TMapOptions& pOptions) {
  const bool toStdout = pOptions.Output.empty() || pOptions.Output == "-";
  // Checked before the first lookup, so a misdirected run stops without asking for anything.
  if (toStdout && ::isatty(STDOUT_FILENO) == 1) {
    throw EUsageError("the map is an HTML file: give -o map.html, or redirect standard output");
  }
  // --lang names the answers' language and the page's alike.
  TOrbistoMap map(PageLanguage(pOptions.Service.Language));
  std::uint64_t total = 0;
  const TFeedEnd end = LookUpEach(
      // In order, so the same input always makes the same page.
      {pOptions.Source, pOptions.Service, pOptions.FromLog, /*Ordered=*/true},
      [](const std::string&) { return false; },
      [&](TOrbistoBatchResult&& pResult) {
        ++total;
        if (pResult.Succeeded()) {
          map.Add(*pResult.Record);
        }
      });
  // Returns before any output is opened, so an existing target file keeps its content.
  if (end.Refused) {
    return *end.Refused;
  }
  const std::string page = map.Page();
  if (toStdout) {
    TOutput output(STDOUT_FILENO);
    output.Buffer() += page;
    // Flushed here because the destructor swallows EWriteError, and a failed write would go
    // unnoticed.
    output.Flush();
  } else {
    // A file beside the target, renamed over it once whole; a device or pipe written as it is.
    OrbistoWriteFile(pOptions.Output, page);
  }
  if (!pOptions.Service.Quiet) {
    std::cerr << "orbisto: " << map.Located() << " of " << total << " addresses located, at "
              << map.Places() << " places"
              << (toStdout ? std::string() : ", written to " + TerminalSafe(pOptions.Output))
              << (end.Signal != 0 ? ", interrupted" : "") << '\n';
  }
  // An interrupted run has still written its partial page; SIGINT (2) gives 130, ahead of any read
  // failure.
  if (end.Signal != 0) {
    return 128 + end.Signal;
  }
  if (!end.ReadFailure.empty()) {
    std::cerr << "orbisto: " << end.ReadFailure << '\n';
    return kExitReadError;
  }
  return kExitOK;
}

}  // namespace orbisto::cli
