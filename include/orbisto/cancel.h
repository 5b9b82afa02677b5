// Cancelling lookups from another thread. A scope binds a token to the thread it lives on:
// every exchange that thread runs meanwhile ends soon after the token is cancelled, with the
// transport cause Cancelled.
#pragma once

#include <atomic>
#include <memory>

#include <orbisto/export.h>

namespace orbisto {

class TOrbistoCancelToken {
 public:
  void Cancel() noexcept { FCancelled.store(true, std::memory_order_release); }
  bool Cancelled() const noexcept { return FCancelled.load(std::memory_order_acquire); }
  void Reset() noexcept { FCancelled.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> FCancelled{false};
};

class ORBISTO_API TOrbistoCancelScope {
 public:
  explicit TOrbistoCancelScope(std::shared_ptr<const TOrbistoCancelToken> pToken);
  ~TOrbistoCancelScope();
  TOrbistoCancelScope(const TOrbistoCancelScope&) = delete;
  TOrbistoCancelScope& operator=(const TOrbistoCancelScope&) = delete;

  // The token of the innermost scope on this thread; nullptr when there is none.
  static const TOrbistoCancelToken* Current() noexcept;

 private:
  std::shared_ptr<const TOrbistoCancelToken> FToken;
  const TOrbistoCancelToken* FPrevious;
};

}  // namespace orbisto
