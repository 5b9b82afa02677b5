/*
 * Binds command-line options to plain structs, then turns the parsed values into what the batch
 * engine takes. The Add functions only register options and their checks, so the structs they are
 * given must live until parsing is over. UseDatabase and BatchOptions read those structs
 * afterwards, and UseDatabase has to run before the default database is wanted. BatchOptions also
 * does the work that can still fail after parsing, such as reading the cache duration.
 */
#include "cli/input_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <orbisto/database.h>
#include <orbisto/services.h>

#include "cli/cache.h"
#include "cli/commands.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

// Writes bounds for messages without trailing zeros: 256 gives "256" and 0.01 gives "0.01". Twelve
// digits with sign, point and exponent fit well within the buffer.
std::string Number(double pValue) {
  char text[32];
  std::snprintf(text, sizeof text, "%.12g", pValue);
  return text;
}

// The language the user's locale names (LC_ALL, else LC_MESSAGES, else LANG, as the C library
// reads them): "pt" for pt_BR.UTF-8; empty for C or POSIX, leaving each service its own.
std::string LocaleLanguage() {
  // The first variable that is set and not empty decides, even when it names no language: LC_ALL=C
  // with LANG=pt_BR gives an empty result, not "pt".
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
      continue;
    }
    std::string_view locale(value);
    // Cuts territory, encoding and modifier. "C.UTF-8" becomes "C", which the length test below
    // refuses, as it does "POSIX".
    locale = locale.substr(0, locale.find_first_of("_.@"));
    const bool letters =
        locale.size() >= 2 && locale.size() <= 3 &&
        std::all_of(locale.begin(), locale.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    return letters ? std::string(locale) : std::string();
  }
  return {};
}

}  // namespace

// "90", "90s", "15m", "24h", "7d".
std::chrono::seconds ParseTTL(const std::string& pText) {
  long long value = 0;
  const char* end = pText.data() + pText.size();
  // Parsing stops at the first character that is no digit, and the rest must be exactly one unit:
  // "90m" gives 90 and "m", so 5400 seconds. "1.5h" leaves ".5h", whose scale is 0, and is
  // refused. Empty text and a number too big for long long set the error.
  const auto [stop, error] = std::from_chars(pText.data(), end, value);
  const std::string_view unit(stop, static_cast<std::size_t>(end - stop));
  const long long scale = unit.empty() || unit == "s" ? 1
                          : unit == "m"               ? 60
                          : unit == "h"               ? 3600
                          : unit == "d"               ? 86400
                                                      : 0;
  constexpr long long kLongest = 366LL * 86400;
  if (error != std::errc() || value < 0 || scale == 0) {
    throw EUsageError("--cache-ttl: \"" + TerminalSafe(pText) +
                      "\" is not a duration such as 3600, 90m, 24h or 7d");
  }
  // Dividing the limit, rather than multiplying the value, keeps a huge number from overflowing.
  // For days the limit is 31622400 / 86400 = 366, so "366d" passes and "367d" does not.
  if (value > kLongest / scale) {
    throw EUsageError("--cache-ttl: \"" + TerminalSafe(pText) + "\" is longer than 366 days");
  }
  return std::chrono::seconds(value * scale);
}

// Both bounds are allowed, and the whole text must be a number, so "5x" is refused. The bounds are
// captured by value because the validator outlives this call; they also form the range shown in
// the help.
CLI::Validator Between(double pLeast, double pMost) {
  return CLI::Validator(
      [pLeast, pMost](std::string& pText) {
        double value = 0;
        const char* end = pText.data() + pText.size();
        const auto [stop, error] = std::from_chars(pText.data(), end, value);
        if (error != std::errc() || stop != end) {
          return "\"" + TerminalSafe(pText) + "\" is not a number";
        }
        if (value < pLeast || value > pMost) {
          return "must be " + Number(pLeast) + " to " + Number(pMost) + ", not " +
                 TerminalSafe(pText);
        }
        return std::string();
      },
      Number(pLeast) + " to " + Number(pMost));
}

// With pPositional the same option also takes bare arguments, so "a.log" and "-i a.log" fill the
// same list.
void AddSourceOptions(CLI::App& pCommand, TSourceOptions& pOptions, bool pPositional) {
  pCommand
      .add_option(pPositional ? "files,-i,--input" : "-i,--input", pOptions.Files,
                  pPositional ? "Files to read, in order (\"-\" or none: standard input)"
                              : "Read the addresses from this file, one a line; several are "
                                "read in order (\"-\": standard input)")
      ->type_name("FILE");
  pCommand
      .add_option("--db", pOptions.Database, "The offline database file (as ORBISTO_MMDB_FILE)")
      ->type_name("FILE");
}

void AddServiceOptions(CLI::App& pCommand, TServiceOptions& pOptions) {
  pCommand.add_option("-p,--provider", pOptions.Provider,
                      "A service or a comma-separated chain tried in order, by name or ID "
                      "(default: the offline database)");
  // The callback runs only for a value the user gave, so ConcurrencyGiven tells a typed number
  // from an equal default. BatchOptions needs that difference for the offline database.
  pCommand
      .add_option("--concurrency", pOptions.Concurrency,
                  "Exchanges in flight per service, 1 to 256 (the offline database: all cores)")
      ->check(Between(1, kMostConcurrency))
      ->capture_default_str()
      ->each([&pOptions](const std::string&) { pOptions.ConcurrencyGiven = true; });
  // Between cannot express this range, which has a gap: 0 stands alone for no limit, and 0.005 is
  // refused as neither 0 nor at least 0.01.
  pCommand
      .add_option("--rate", pOptions.Rate,
                  "Requests per second per service, 0.01 to 100000 (0: no limit)")
      ->check(CLI::Validator(
          [](std::string& pText) {
            double rate = -1;
            const char* end = pText.data() + pText.size();
            const auto [stop, error] = std::from_chars(pText.data(), end, rate);
            return error == std::errc() && stop == end &&
                           (rate == 0 || (rate >= kSlowestRate && rate <= kFastestRate))
                       ? std::string()
                       : "must be 0 (no limit) or 0.01 to 100000 requests a second";
          },
          "RATE"));
  pCommand
      .add_option("--retries", pOptions.Retries,
                  "Further attempts on 429, 503, time-outs and resets, 0 to 10")
      ->check(Between(0, 10))
      ->capture_default_str();
  pCommand
      .add_option("--timeout", pOptions.Timeout,
                  "Each exchange's time-out in milliseconds, 0 to 600000 (0: none)")
      ->check(Between(0, kLongestTimeout))
      ->capture_default_str();
  pCommand
      .add_option("--max-retry-wait", pOptions.MaxRetryWait,
                  "Longest wait before a retry in seconds, 0 to 3600 (a longer Retry-After is "
                  "cut to it)")
      ->check(Between(0, 3600))
      ->capture_default_str();
  pCommand
      .add_option("--give-up-after", pOptions.GiveUpAfter,
                  "Seconds a service may refuse every request (429 or 5xx) before it is given up "
                  "for the rest of the run, 0 to 86400 (0: never)")
      ->check(Between(0, 86400))
      ->capture_default_str();
  pCommand.add_option("--lang", pOptions.Language,
                      "Answer language, for services that take one (default: the locale's, "
                      "from LC_ALL, LC_MESSAGES or LANG; else each service's own)");
  pCommand.add_flag("--no-cache", pOptions.NoCache, "Neither read nor fill the cache");
  // Kept as text with no check here; ParseTTL judges it when BatchOptions runs.
  pCommand
      .add_option("--cache-ttl", pOptions.CacheTTL,
                  "How long cached records stay fresh (3600, 90m, 24h, 7d; at most 366d)")
      ->capture_default_str();
  pCommand.add_flag("-q,--quiet", pOptions.Quiet, "No progress line and no summary");
}

void UseDatabase(const TSourceOptions& pOptions) {
  // Without --db the environment stays as it was; with it, the option replaces a value already set
  // there.
  if (!pOptions.Database.empty()) {
    // Before any thread runs; the default database is made from it at its first use.
    ::setenv("ORBISTO_MMDB_FILE", pOptions.Database.c_str(), 1);
    TOrbistoDatabase::SetDefault(nullptr);
  }
}

// An empty chain counts as offline, since all_of is true for no elements. Each kind must be one
// FindOrbistoService finds, as the result is dereferenced directly.
bool ChainIsOffline(const std::vector<TOrbistoProviderKind>& pChain) {
  return std::all_of(pChain.begin(), pChain.end(),
                     [](auto pKind) { return FindOrbistoService(pKind)->Offline; });
}

TOrbistoBatchOptions BatchOptions(const TServiceOptions& pOptions) {
  TOrbistoBatchOptions options;
  options.Chain = ResolveChain(pOptions.Provider);
  options.Concurrency = pOptions.Concurrency;
  // Without the option, OfflineConcurrency keeps the engine's own default instead of taking the
  // per-service number. "--concurrency 4" sets both to 4.
  if (pOptions.ConcurrencyGiven) {
    options.OfflineConcurrency = pOptions.Concurrency;
  }
  options.Rate = pOptions.Rate;
  options.Retries = pOptions.Retries;
  options.Timeout = pOptions.Timeout;
  options.MaxRetryWait = std::chrono::seconds(pOptions.MaxRetryWait);
  options.GiveUpAfter = std::chrono::seconds(pOptions.GiveUpAfter);
  options.Language = pOptions.Language.empty() ? LocaleLanguage() : pOptions.Language;
  // Parsed before the cache is considered, so a malformed duration is an error even with
  // --no-cache or an offline chain.
  const std::chrono::seconds ttl = ParseTTL(pOptions.CacheTTL);
  // Offline answers are never cached: an offline chain need not open the file at all.
  if (!pOptions.NoCache && !ChainIsOffline(options.Chain)) {
    // A cache that cannot be opened comes back as nullptr, which leaves the options without one
    // and does not stop the command here.
    options.Cache = OpenDefaultCache(ttl);
  }
  return options;
}

}  // namespace orbisto::cli
