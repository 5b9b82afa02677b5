#include "cli/map.h"

#include <fcntl.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <orbisto/map.h>

#include "cli/address_feed.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

// The page goes to a new file beside the target, renamed over it once whole.
void WriteFile(const std::string& pPath, const std::string& pPage) {
  const std::string temporary = pPath + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::runtime_error("cannot write " + pPath + ": " + std::strerror(errno));
  }
  std::string_view rest = pPage;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      throw std::runtime_error("cannot write " + pPath + ": " + std::strerror(error));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0 || ::rename(temporary.c_str(), pPath.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + pPath + ": " + std::strerror(error));
  }
}

}  // namespace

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
  if (toStdout && ::isatty(STDOUT_FILENO) == 1) {
    throw EUsageError("the map is an HTML file: give -o map.html, or redirect standard output");
  }
  TOrbistoMap map;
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
  if (end.Refused) {
    return *end.Refused;
  }
  const std::string page = map.Page();
  if (toStdout) {
    TOutput output(STDOUT_FILENO);
    output.Buffer() += page;
    output.Flush();
  } else {
    WriteFile(pOptions.Output, page);
  }
  if (!pOptions.Service.Quiet) {
    std::cerr << "orbisto: " << map.Located() << " of " << total << " addresses located, at "
              << map.Places() << " places"
              << (toStdout ? std::string() : ", written to " + TerminalSafe(pOptions.Output))
              << (end.Signal != 0 ? ", interrupted" : "") << '\n';
  }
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
