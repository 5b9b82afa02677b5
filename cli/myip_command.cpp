/*
 * Asks an address-echo service for this machine's public address and prints it as plain text or a
 * JSON object. The format is checked before the request, and nothing reaches standard output
 * unless an address was found.
 */
#include <unistd.h>

#include <iostream>

#include <orbisto/getip.h>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/text.h"

namespace orbisto::cli {

int RunMyIP(std::int32_t pTimeout, const std::string& pFormat) {
  if (!pFormat.empty() && pFormat != "table" && pFormat != "json" && pFormat != "ndjson") {
    throw EUsageError("myip: unknown format \"" + TerminalSafe(pFormat) +
                      "\"; myip writes table, json or ndjson");
  }
  TOrbistoGetIPResult result;
  try {
    result = OrbistoGetIP(OrbistoGetIPURL(), pTimeout);
  } catch (const std::exception& error) {
    std::cerr << "orbisto: " << TerminalSafe(error.what()) << '\n';
    return kExitSomeFailed;
  }
  if (!result.Found || result.IP.empty()) {
    std::cerr << "orbisto: the address-echo service gave no address\n";
    return kExitSomeFailed;
  }
  TOutput output(STDOUT_FILENO);
  // One object on one line serves both JSON formats; table, or an empty format, gives the bare
  // address.
  output.Buffer() = pFormat == "json" || pFormat == "ndjson"
                        ? "{\"ip\":" + JSONString(result.IP) + "}\n"
                        : TerminalSafe(result.IP) + "\n";
  output.Flush();
  return kExitOK;
}

}  // namespace orbisto::cli
