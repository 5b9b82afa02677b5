// The options every subcommand that reads addresses or text shares: where the input comes
// from, the offline database, and the services asked with their pace. Defined once here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <orbisto/batch.h>

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace orbisto::cli {

struct TSourceOptions {
  std::vector<std::string> Files;  // file arguments and -i/--input, in order; "-": standard input
  std::string Database;            // --db: the offline database file
};

// The ranges of the numeric options.
inline constexpr int kMostConcurrency = 256;
inline constexpr double kSlowestRate = 0.01;
inline constexpr double kFastestRate = 100000;
inline constexpr std::int32_t kLongestTimeout = 600000;

struct TServiceOptions {
  std::string Provider;  // empty: the offline database
  int Concurrency = kOrbistoDefaultConcurrency;
  bool ConcurrencyGiven = false;  // an offline service then takes it too
  double Rate = 0;
  int Retries = 2;
  std::int32_t Timeout = 10000;  // 0: none
  int MaxRetryWait = 60;         // seconds: cap on Retry-After and back-off
  int GiveUpAfter = 30;          // seconds refused on every attempt before a service is dropped
  std::string Language;
  bool NoCache = false;
  std::string CacheTTL = "24h";
  bool Quiet = false;  // no progress line and no summary
};

// pPositional: the command's arguments are files too (annotate, summarize, map); the lookup's
// are addresses, so it takes files through -i/--input only.
void AddSourceOptions(CLI::App& pCommand, TSourceOptions& pOptions, bool pPositional);
void AddServiceOptions(CLI::App& pCommand, TServiceOptions& pOptions);

// --cache-ttl's durations: "90", "90s", "15m", "24h", "7d", at most 366 days.
std::chrono::seconds ParseTTL(const std::string& pText);

// --db, for every lookup the run makes.
void UseDatabase(const TSourceOptions& pOptions);
// The batch's options for the chain, its pace and its cache (none for an offline chain).
TOrbistoBatchOptions BatchOptions(const TServiceOptions& pOptions);
bool ChainIsOffline(const std::vector<TOrbistoProviderKind>& pChain);

// A numeric option's range check, in the command's own words ("must be 1 to 600000").
CLI::Validator Between(double pLeast, double pMost);

}  // namespace orbisto::cli
