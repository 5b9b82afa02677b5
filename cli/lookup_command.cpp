/*
 * Runs a batch of lookups from the parsed options to the exit code. RunLookup settles the format,
 * fields, chain and cache duration before it reads an address, and a bad one ends in EUsageError.
 * The batch then pulls addresses from the source and hands each result to the tally, the writer
 * and the progress line. The writer and the watcher keep references to objects declared above
 * them, so the order of declarations in RunLookup matters.
 */
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <orbisto/services.h>

#include "cli/cache.h"
#include "cli/commands.h"
#include "cli/input.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/record.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

const TOrbistoService& ServiceNamed(const std::string& pName) {
  const TOrbistoService* service = FindOrbistoService(pName);
  if (service == nullptr) {
    throw EUsageError("unknown service \"" + TerminalSafe(pName) +
                      "\" (\"orbisto services\" lists them)");
  }
  return *service;
}

// "90", "90s", "15m", "24h", "7d".
std::chrono::seconds ParseTTL(const std::string& pText) {
  long long value = 0;
  const char* end = pText.data() + pText.size();
  // Parsing stops at the first character that is not part of the number, and the rest is the unit:
  // "90m" gives 90 and "m", so 90 * 60 = 5400 seconds. An unknown unit, as in "3w", gets scale 0
  // and is refused below; a plain "0" is accepted.
  const auto [stop, error] = std::from_chars(pText.data(), end, value);
  const std::string_view unit(stop, static_cast<std::size_t>(end - stop));
  const long long scale = unit.empty() || unit == "s" ? 1
                          : unit == "m"               ? 60
                          : unit == "h"               ? 3600
                          : unit == "d"               ? 86400
                                                      : 0;
  if (error != std::errc() || value < 0 || scale == 0) {
    throw EUsageError("--cache-ttl: \"" + TerminalSafe(pText) +
                      "\" is not a duration such as 3600, 90m, 24h or 7d");
  }
  return std::chrono::seconds(value * scale);
}

TOrbistoBatchOptions BatchOptions(const TLookupOptions& pOptions) {
  TOrbistoBatchOptions options;
  options.Chain = ResolveChain(pOptions.Provider);
  options.Concurrency = pOptions.Concurrency;
  // Only a --concurrency that was typed limits offline lookups; otherwise the batch keeps its own
  // default for them.
  if (pOptions.ConcurrencyGiven) {
    options.OfflineConcurrency = pOptions.Concurrency;
  }
  options.Rate = pOptions.Rate;
  options.Retries = pOptions.Retries;
  options.Timeout = pOptions.Timeout;
  options.Language = pOptions.Language;
  options.Ordered = !pOptions.Unordered;
  const std::chrono::seconds ttl = ParseTTL(pOptions.CacheTTL);
  // Offline answers are never cached: an offline chain need not open the file at all.
  const bool online = std::any_of(options.Chain.begin(), options.Chain.end(),
                                  [](auto pKind) { return !FindOrbistoService(pKind)->Offline; });
  if (!pOptions.NoCache && online) {
    options.Cache = OpenDefaultCache(ttl);
  }
  return options;
}

TFormat ChosenFormat(const std::string& pName, bool pTerminal) {
  // An empty name means that no format was asked for.
  if (pName.empty()) {
    return pTerminal ? TFormat::Table : TFormat::NDJSON;
  }
  try {
    return FormatFromName(pName);
  } catch (const std::invalid_argument& error) {
    throw EUsageError(error.what());
  }
}

std::vector<std::size_t> ChosenFields(const std::string& pList) {
  // An empty list is no error: json and ndjson then print whole records, csv all fields and the
  // table its default columns.
  if (pList.empty()) {
    return {};
  }
  try {
    return ParseFieldList(pList);
  } catch (const std::invalid_argument& error) {
    throw EUsageError(std::string("--fields: ") + error.what());
  }
}

// A terminal shows each line as it comes; elsewhere lines are formatted on spare cores. More
// than a few gain nothing: an offline batch's lookups run on every core as it is.
unsigned FormatThreads(const TOutput& pOutput) {
  constexpr unsigned kMostUseful = 6;
  const unsigned cores = std::thread::hardware_concurrency();
  // Zero makes the line writer format on the calling thread. An unknown core count is reported as
  // 0 and falls under that case too. Otherwise one core stays free, up to the limit: 4 cores give
  // 3 threads, 16 give 6.
  return pOutput.Terminal() || cores < 2 ? 0 : std::min(cores - 1, kMostUseful);
}

bool ColourWanted() {
  // NO_COLOR counts only when it is set and not empty. The terminal test is on standard error
  // because the progress line goes there.
  const char* noColour = std::getenv("NO_COLOR");
  return ::isatty(STDERR_FILENO) == 1 && (noColour == nullptr || *noColour == '\0');
}

int ExitCode(const TTally& pTally, bool pInterrupted,
             const std::optional<TOrbistoExceptionKind>& pOnlyFailure) {
  // An interrupt outranks failures. The code for a kind of failure is used only when exactly one
  // address was done: one failure out of one gives that kind's code, one out of three gives
  // kExitSomeFailed.
  if (pInterrupted) {
    return kExitInterrupted;
  }
  if (pTally.Failed == 0) {
    return kExitOK;
  }
  return pTally.Done == 1 && pOnlyFailure ? ExitCodeForKind(*pOnlyFailure) : kExitSomeFailed;
}

}  // namespace

std::vector<TOrbistoProviderKind> ResolveChain(const std::string& pText) {
  if (TrimBlanks(pText).empty()) {
    return {TOrbistoProviderKind::MMDB};
  }
  std::vector<TOrbistoProviderKind> chain;
  for (const std::string& name : SplitList(pText, ',')) {
    chain.push_back(ServiceNamed(name).Kind);
  }
  return chain;
}

int RunLookup(const TLookupOptions& pOptions) {
  TOutput output(STDOUT_FILENO);
  const TFormat format = ChosenFormat(pOptions.Format, output.Terminal());
  const TKeyMask mask;
  auto writer =
      MakeWriter(format, ChosenFields(pOptions.Fields), output, mask, FormatThreads(output));
  TOrbistoBatch batch(BatchOptions(pOptions));

  TAddressSource source(pOptions.Addresses, STDIN_FILENO);
  const bool showProgress = !pOptions.Quiet && ::isatty(STDERR_FILENO) == 1;
  // Total may have to count the lines of a whole file, so it is asked only when the progress line
  // will be shown.
  TProgress progress(STDERR_FILENO, showProgress, ColourWanted(),
                     showProgress ? source.Total() : std::nullopt);
  // Results and progress can share one terminal, so the progress line goes before results are
  // written over it.
  output.SetBeforeWrite([&progress] { progress.Clear(); });

  TTally tally;
  std::optional<TOrbistoExceptionKind> onlyFailure;
  const TInterruptWatcher watcher([&batch] { batch.Cancel(); });
  source.StopWhenReadable(watcher.InterruptedFd());
  try {
    batch.Run([&source](std::string& pAddress) { return source.Next(pAddress); },
              [&](TOrbistoBatchResult&& pResult) {
                // Everything needed from pResult is read before Write, which takes it over. A
                // failure without an exception counts as unknown.
                tally.Count(pResult);
                if (!pResult.Succeeded()) {
                  onlyFailure = pResult.Error ? pResult.Error->Kind() : orbEXCEPTION_UNKNOWN;
                }
                writer->Write(std::move(pResult));
                progress.Update(tally);
              });
  } catch (const std::invalid_argument& error) {
    throw EUsageError(error.what());
  }
  // Finish writes what the writer still holds, such as the rows of a table or the closing bracket
  // of a JSON array.
  writer->Finish();
  progress.Clear();
  // A single address needs no summary unless it was interrupted.
  if (!pOptions.Quiet && (tally.Done > 1 || watcher.Interrupted())) {
    std::cerr << progress.Summary(tally) << (watcher.Interrupted() ? ", interrupted" : "") << '\n';
  }
  return ExitCode(tally, watcher.Interrupted(), onlyFailure);
}

}  // namespace orbisto::cli
