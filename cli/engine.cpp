/*
 * Forwards the command's batch calls to a TOrbistoBatch that the engine alone owns, and opens the
 * default cache with its warnings going to standard error.
 */
#include "cli/engine.h"

#include <iostream>
#include <utility>

#include "cli/text.h"

namespace orbisto::cli {

TEngine::TEngine(TOrbistoBatchOptions pOptions)
    : FBatch(std::make_unique<TOrbistoBatch>(std::move(pOptions))) {}

TEngine::~TEngine() = default;

// Blocks for as long as the batch's own Run does; both callbacks are passed on unchanged.
void TEngine::Run(const std::function<bool(std::string&)>& pNext,
                  const std::function<void(TOrbistoBatchResult&&)>& pSink) {
  FBatch->Run(pNext, pSink);
}

void TEngine::Cancel() noexcept {
  FBatch->Cancel();
}

std::shared_ptr<TOrbistoCache> OpenDefaultCache(std::chrono::seconds pTTL) {
  return TOrbistoCache::Open(TOrbistoCache::DefaultPath(), pTTL, [](const std::string& pWarning) {
    std::cerr << "orbisto: " << TerminalSafe(pWarning) << '\n';
  });
}

}  // namespace orbisto::cli
