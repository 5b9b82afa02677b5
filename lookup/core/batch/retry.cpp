#include "lookup/core/batch/retry.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "lookup/platform/text.h"

namespace orbisto {

namespace {

using namespace std::chrono;

constexpr milliseconds kFirstBackOff{250};

bool AllDigits(std::string_view pText) noexcept {
  return !pText.empty() &&
         std::all_of(pText.begin(), pText.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, saturating rather than overflowing.
long long ToNumber(std::string_view pDigits) noexcept {
  long long value = 0;
  for (const char c : pDigits) {
    value = std::min(value * 10 + (c - '0'), 1'000'000'000'000LL);
  }
  return value;
}

std::vector<std::string_view> Tokens(std::string_view pText) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  while (at < pText.size()) {
    const std::size_t end = pText.find_first_of(" ,-", at);
    const std::size_t stop = end == std::string_view::npos ? pText.size() : end;
    if (stop > at) {
      tokens.push_back(pText.substr(at, stop - at));
    }
    at = stop + 1;
  }
  return tokens;
}

int MonthOf(std::string_view pToken) noexcept {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (SameText(pToken, kMonths[i])) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

// "hh:mm:ss" as seconds of the day; -1 when it is not one.
long long TimeOfDay(std::string_view pToken) noexcept {
  if (pToken.size() != 8 || pToken[2] != ':' || pToken[5] != ':' ||
      !AllDigits(pToken.substr(0, 2)) || !AllDigits(pToken.substr(3, 2)) ||
      !AllDigits(pToken.substr(6, 2))) {
    return -1;
  }
  const long long h = ToNumber(pToken.substr(0, 2));
  const long long m = ToNumber(pToken.substr(3, 2));
  const long long s = ToNumber(pToken.substr(6, 2));
  return h < 24 && m < 60 && s < 61 ? (h * 60 + m) * 60 + s : -1;
}

// The three date forms HTTP allows share their parts, only in other orders: the weekday is
// ignored, the month is a name, the time has colons, a four-digit number is the year and a
// short one the day (RFC 850's two-digit year after the day).
std::optional<system_clock::time_point> ParseHTTPDate(std::string_view pText) {
  int month = 0;
  long long day = -1, year = -1, seconds = -1;
  for (const std::string_view token : Tokens(pText)) {
    if (const int m = MonthOf(token); m != 0 && month == 0) {
      month = m;
    } else if (const long long t = TimeOfDay(token); t >= 0 && seconds < 0) {
      seconds = t;
    } else if (AllDigits(token) && token.size() == 4 && year < 0) {
      year = ToNumber(token);
    } else if (AllDigits(token) && token.size() <= 2 && day < 0) {
      day = ToNumber(token);
    } else if (AllDigits(token) && token.size() == 2 && year < 0) {
      const long long yy = ToNumber(token);
      year = yy < 70 ? 2000 + yy : 1900 + yy;
    } else if (!std::isalpha(static_cast<unsigned char>(token.front()))) {
      return std::nullopt;  // the weekday and "GMT" are the only words
    }
  }
  if (month == 0 || day < 1 || year < 0 || seconds < 0) {
    return std::nullopt;
  }
  const year_month_day ymd{std::chrono::year{static_cast<int>(year)},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) {
    return std::nullopt;
  }
  return time_point_cast<system_clock::duration>(sys_days{ymd} + std::chrono::seconds{seconds});
}

}  // namespace

bool IsRetryable(const EOrbistoRequestException& pError) noexcept {
  switch (pError.Cause()) {
    case TOrbistoTransportCause::ConnectTimeout:
    case TOrbistoTransportCause::ReceiveStall:
    case TOrbistoTransportCause::ConnectionReset:
      return true;
    case TOrbistoTransportCause::None:
      // The status is kept whatever the body said (an empty 503 is "Without content.").
      return pError.StatusCode() == 429 || pError.StatusCode() == 503;
    default:
      return false;
  }
}

std::optional<milliseconds> ParseRetryAfter(std::string_view pValue,
                                            system_clock::time_point pNow) {
  const std::string_view value = TrimView(pValue);
  if (AllDigits(value)) {
    return duration_cast<milliseconds>(seconds{ToNumber(value)});
  }
  const auto when = ParseHTTPDate(value);
  if (!when) {
    return std::nullopt;
  }
  return *when > pNow ? duration_cast<milliseconds>(*when - pNow) : milliseconds{0};
}

milliseconds BackOff(int pRetry, milliseconds pCap) {
  const int doublings = std::clamp(pRetry - 1, 0, 30);
  const milliseconds full = std::min(pCap, milliseconds{kFirstBackOff.count() << doublings});
  // Jitter spreads the retries of many addresses that failed together.
  thread_local std::minstd_rand tRandom{std::random_device{}()};
  std::uniform_int_distribution<long long> spread(full.count() / 2, full.count());
  return milliseconds{spread(tRandom)};
}

milliseconds RetryWait(const EOrbistoRequestException& pError, int pRetry, milliseconds pCap) {
  const std::string header = pError.ResponseHeader("Retry-After");
  if (!header.empty()) {
    if (const auto asked = ParseRetryAfter(header, system_clock::now())) {
      return std::min(*asked, pCap);
    }
  }
  return BackOff(pRetry, pCap);
}

}  // namespace orbisto
