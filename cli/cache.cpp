/*
 * Opens the record cache at its default path and sends its warnings, passed through TerminalSafe,
 * to standard error.
 */
#include "cli/cache.h"

#include <iostream>

#include "cli/text.h"

namespace orbisto::cli {

std::shared_ptr<TOrbistoCache> OpenDefaultCache(std::chrono::seconds pTTL) {
  return TOrbistoCache::Open(TOrbistoCache::DefaultPath(), pTTL, [](const std::string& pWarning) {
    std::cerr << "orbisto: " << TerminalSafe(pWarning) << '\n';
  });
}

}  // namespace orbisto::cli
