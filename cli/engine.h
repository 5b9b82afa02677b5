// Everything the command asks of the batch engine and its cache passes through here.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <orbisto/batch.h>

namespace orbisto::cli {

class TEngine {
 public:
  explicit TEngine(TOrbistoBatchOptions pOptions);
  ~TEngine();
  TEngine(const TEngine&) = delete;
  TEngine& operator=(const TEngine&) = delete;

  // As TOrbistoBatch::Run.
  void Run(const std::function<bool(std::string&)>& pNext,
           const std::function<void(TOrbistoBatchResult&&)>& pSink);
  // Safe from any thread once constructed.
  void Cancel() noexcept;

 private:
  std::unique_ptr<TOrbistoBatch> FBatch;
};

// The cache at its default place, or nullptr (the reason on standard error).
std::shared_ptr<TOrbistoCache> OpenDefaultCache(std::chrono::seconds pTTL);

}  // namespace orbisto::cli
