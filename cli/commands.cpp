#include "cli/commands.h"

namespace orbisto::cli {

std::string ExitCodeHelp() {
  return "Exit codes:\n"
         "  0    every address was found\n"
         "  1    several addresses, and at least one failed\n"
         "  2    usage error (unknown option, service, field or format)\n"
         "  3    the one address failed: EXCEPTION_UNKNOWN\n"
         "  4    the one address failed: EXCEPTION_HTTP (transport)\n"
         "  6    the one address failed: EXCEPTION_API\n"
         "  7    the one address failed: EXCEPTION_JSON_INVALID\n"
         "  8    the one address failed: EXCEPTION_NO_CONTENT\n"
         "  74   the output could not be written (a full disk, a reader gone)\n"
         "  129  ended by SIGHUP, 130 by Ctrl-C (SIGINT), 143 by SIGTERM\n";
}

std::string ExitCodeHelp(std::string_view pDone, std::string_view pFailed) {
  std::string help = "Exit codes:\n  0    ";
  help += pDone;
  help += "\n  1    ";
  help += pFailed;
  help +=
      "\n  2    usage error\n"
      "  74   the output could not be written (a full disk, a reader gone)\n"
      "  129  ended by SIGHUP, 130 by Ctrl-C (SIGINT), 143 by SIGTERM\n";
  return help;
}

}  // namespace orbisto::cli
