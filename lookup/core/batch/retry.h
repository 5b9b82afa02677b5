// When the engine asks a service again for the same address, and how long it waits first.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <orbisto/types.h>

namespace orbisto {

// 429 and 503, and exchanges that timed out or were reset: another try may succeed. Anything
// else (a refusal, a bad answer, a cancel) would only fail the same way again.
bool IsRetryable(const EOrbistoRequestException& pError) noexcept;

// The wait a Retry-After value asks for: delay-seconds, or an HTTP date (IMF-fixdate, the
// obsolete RFC 850 and asctime forms) measured from pNow; a date in the past is no wait.
// nullopt when the value is neither.
std::optional<std::chrono::milliseconds> ParseRetryAfter(
    std::string_view pValue, std::chrono::system_clock::time_point pNow);

// Exponential back-off with jitter before the pRetry-th retry (from 1), at most pCap.
std::chrono::milliseconds BackOff(int pRetry, std::chrono::milliseconds pCap);

// What pError's answer asked for (Retry-After), else the back-off; at most pCap either way.
std::chrono::milliseconds RetryWait(const EOrbistoRequestException& pError, int pRetry,
                                    std::chrono::milliseconds pCap);

}  // namespace orbisto
