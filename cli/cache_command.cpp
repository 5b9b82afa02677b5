#include <unistd.h>

#include <iostream>
#include <string>

#include <orbisto/cache.h>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/text.h"

namespace orbisto::cli {

// Neither action makes a file: with none there is nothing to count or clear. One that cannot
// be used is a failure, said as it is.
int RunCache(const std::string& pAction) {
  const std::string path = TOrbistoCache::DefaultPath();
  bool warned = false;
  const auto cache = TOrbistoCache::OpenExisting(path, [&warned](const std::string& pWarning) {
    std::cerr << "orbisto: " << TerminalSafe(pWarning) << '\n';
    warned = true;
  });
  if (cache && !cache->Usable()) {
    if (!warned) {
      std::cerr << "orbisto: the cache " << TerminalSafe(path) << " cannot be used\n";
    }
    return kExitSomeFailed;
  }
  TOrbistoCache::TStats before;
  before.Path = path;
  try {
    if (cache) {
      before = cache->Stats();
    }
    if (cache && pAction == "clear") {
      cache->Clear();
    }
  } catch (const std::exception& error) {
    std::cerr << "orbisto: the cache " << TerminalSafe(path) << " cannot be used ("
              << TerminalSafe(error.what()) << ")\n";
    return kExitSomeFailed;
  }
  // A failed write raises EWriteError, which the caller turns into its own exit code.
  TOutput output(STDOUT_FILENO);
  if (pAction == "clear") {
    output.Buffer() = "cleared " + std::to_string(before.Entries) + " entries from " +
                      TerminalSafe(before.Path) + '\n';
  } else {
    output.Buffer() = "path     " + TerminalSafe(before.Path) + (cache ? "" : " (none yet)") +
                      "\nentries  " + std::to_string(before.Entries) + "\nfresh    " +
                      std::to_string(before.Fresh) + "\nbytes    " + std::to_string(before.Bytes) +
                      '\n';
  }
  output.Flush();
  return kExitOK;
}

}  // namespace orbisto::cli
