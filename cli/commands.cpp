/*
 * Builds the exit code tables for the help texts and reports an offline database that cannot be
 * used before any lookup starts. The tables are plain text that repeats the constants of
 * cli/commands.h, so a changed code has to be changed in both places.
 */
#include "cli/commands.h"

#include <iostream>

#include <orbisto/masking.h>

#include "cli/text.h"

namespace orbisto::cli {

std::string ExitCodeHelp() {
  // The codes for one failed address follow ExitCodeForKind, 3 plus the kind's ordinal: ordinal 3
  // gives the 6 of EXCEPTION_API.
  return "Exit codes:\n"
         "  0    every address was found\n"
         "  1    several addresses, and some of them failed; or the offline database cannot\n"
         "       be used (missing or unreadable)\n"
         "  2    usage error (unknown option, service, field or format; an input file that\n"
         "       cannot be read)\n"
         "  3    the one address failed: EXCEPTION_UNKNOWN\n"
         "  4    the one address failed: EXCEPTION_HTTP (transport)\n"
         "  6    the one address failed: EXCEPTION_API\n"
         "  7    the one address failed: EXCEPTION_JSON_INVALID\n"
         "  8    the one address failed: EXCEPTION_NO_CONTENT\n"
         "  9    several addresses, and every one failed\n"
         "  74   the input could not be read part way (the results before are kept), or the\n"
         "       output could not be written (a full disk, a reader gone)\n"
         "  129  ended by SIGHUP, 130 by Ctrl-C (SIGINT), 143 by SIGTERM\n";
}

std::string ExitCodeHelp(std::string_view pDone, std::string_view pFailed) {
  std::string help = "Exit codes:\n  0    ";
  // Nothing wraps these texts, so one that runs over a line must bring its own seven-space indent.
  help += pDone;
  help += "\n  1    ";
  help += pFailed;
  help +=
      "\n  2    usage error (an input file that cannot be read included)\n"
      "  74   the input could not be read part way (what was read before is kept), or the\n"
      "       output could not be written (a full disk, a reader gone)\n"
      "  129  ended by SIGHUP, 130 by Ctrl-C (SIGINT), 143 by SIGTERM\n";
  return help;
}

std::optional<int> RefuseUnusableDatabase(const TOrbistoBatchOptions& pOptions) {
  const std::shared_ptr<const EOrbistoRequestException> problem = OfflineDataProblem(pOptions);
  if (!problem) {
    return std::nullopt;
  }
  std::string message = problem->what();
  // Keys are masked in the raw message, before TerminalSafe, so that no change made there can keep
  // a key from being matched.
  TOrbistoKeyMask::FromSettings().Apply(message);
  std::cerr << "orbisto: " << TerminalSafe(message) << '\n';
  return kExitSomeFailed;
}

}  // namespace orbisto::cli
