#include "cli/map.h"

#include <fcntl.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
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

// The page speaks the locale's language where it can (LC_ALL, else LC_MESSAGES, else LANG).
std::string PageLanguage(const std::string& pChosen) {
  if (!pChosen.empty()) {
    return pChosen;
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

}  // namespace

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
  command->add_option("--lang", pOptions.Language,
                      "The page's language: pt (or pt-BR, pt-PT) or en (default: the locale's, "
                      "from LC_ALL, LC_MESSAGES or LANG; else English)");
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
  TOrbistoMap map(PageLanguage(pOptions.Language));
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
    WriteFile(pOptions.Output, page);
  }
  std::cerr << "orbisto: " << map.Located() << " of " << total << " addresses located, at "
            << map.Places() << " places"
            << (toStdout ? std::string() : ", written to " + TerminalSafe(pOptions.Output)) << '\n';
  return signal != 0 ? 128 + signal : kExitOK;
}

}  // namespace orbisto::cli
