#include <iostream>

#include <orbisto/cache.h>

#include "cli/commands.h"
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
    if (pAction == "clear") {
      if (cache) {
        cache->Clear();
      }
      std::cout << "cleared " << before.Entries << " entries from " << TerminalSafe(before.Path)
                << '\n';
      return kExitOK;
    }
  } catch (const std::exception& error) {
    std::cerr << "orbisto: the cache " << TerminalSafe(path) << " cannot be used ("
              << TerminalSafe(error.what()) << ")\n";
    return kExitSomeFailed;
  }
  std::cout << "path     " << TerminalSafe(before.Path) << (cache ? "" : " (none yet)") << '\n'
            << "entries  " << before.Entries << '\n'
            << "fresh    " << before.Fresh << '\n'
            << "bytes    " << before.Bytes << '\n';
  return kExitOK;
}

}  // namespace orbisto::cli
