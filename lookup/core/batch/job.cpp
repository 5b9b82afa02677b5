/*
 * Helpers for a batch's jobs: one records how an exchange ended, one waits in short slices so that
 * a cancel is noticed, and one builds an error that came from no answer.
 */
#include "lookup/core/batch/job.h"

#include <algorithm>

#include "lookup/platform/event_loop.h"

namespace orbisto {

TOrbistoAttempt AttemptOf(TOrbistoProviderKind pKind, std::string_view pID,
                          const EOrbistoRequestException* pError, TClock::duration pElapsed) {
  TOrbistoAttempt attempt;
  attempt.Kind = pKind;
  attempt.Provider = std::string(pID);
  attempt.Succeeded = pError == nullptr;
  attempt.Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(pElapsed);
  if (pError != nullptr) {
    attempt.Outcome = pError->Kind();
    attempt.Cause = pError->Cause();
    attempt.StatusCode = pError->StatusCode();
  }
  return attempt;
}

bool SleepUnlessCancelled(const TOrbistoCancelToken& pToken, TClock::time_point pUntil) {
  // The token is tested before the time, so a cancelled token gives false even when pUntil has
  // already passed.
  while (!pToken.Cancelled()) {
    const auto now = TClock::now();
    if (now >= pUntil) {
      return true;
    }
    // A 50 ms wait sleeps 20, 20 and then 10 ms.
    const auto wake = std::min<TClock::time_point>(pUntil, now + kCancelPoll);
    // Sleeping the thread itself would hold up the loop's other fibers.
    if (TNetEventLoop* loop = TNetEventLoop::InFiber()) {
      loop->SleepUntil(wake);
    } else {
      std::this_thread::sleep_until(wake);
    }
  }
  return false;
}

std::shared_ptr<const EOrbistoRequestException> Failure(const std::string& pProvider,
                                                        const std::string& pMessage,
                                                        TOrbistoExceptionKind pKind) {
  // With status 0, TRefusals::Counts does not take this for a refusal.
  return std::make_shared<const EOrbistoRequestException>(pKind, pProvider, std::string(), 0,
                                                          std::string(), std::string(), pMessage);
}

}  // namespace orbisto
