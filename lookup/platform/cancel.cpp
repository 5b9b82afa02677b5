/*
 * Keeps one current cancel token per thread: a scope installs its own and restores the previous
 * one when destroyed, so nested scopes must end innermost first.
 */
#include <orbisto/cancel.h>

#include <utility>

namespace orbisto {

namespace {
thread_local const TOrbistoCancelToken* tCurrent = nullptr;
}  // namespace

TOrbistoCancelScope::TOrbistoCancelScope(std::shared_ptr<const TOrbistoCancelToken> pToken)
    : FToken(std::move(pToken)), FPrevious(tCurrent) {
  tCurrent = FToken.get();
}

TOrbistoCancelScope::~TOrbistoCancelScope() {
  tCurrent = FPrevious;
}

const TOrbistoCancelToken* TOrbistoCancelScope::Current() noexcept {
  return tCurrent;
}

}  // namespace orbisto
