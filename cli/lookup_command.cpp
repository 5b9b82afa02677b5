#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include <orbisto/addresses.h>
#include <orbisto/database.h>
#include <orbisto/offline.h>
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

std::shared_ptr<const EOrbistoRequestException> OfflineDataProblem(
    const TOrbistoBatchOptions& pOptions) {
  const bool offline = std::all_of(pOptions.Chain.begin(), pOptions.Chain.end(),
                                   [](auto pKind) { return FindOrbistoService(pKind)->Offline; });
  if (!offline) {
    return nullptr;
  }
  const auto files = OrbistoOfflineDatabaseFiles();
  if (std::all_of(files.begin(), files.end(), [](const auto& pFile) { return pFile.Usable; })) {
    return nullptr;
  }
  // Whether the lookups fail for it: an optional file the installer left out does not stop
  // them, one a setting names does.
  const TOrbistoBatchResult probe = OrbistoLookUpOnce(pOptions.Chain.front(), "8.8.8.8", pOptions);
  if (probe.Succeeded() || !probe.Error || probe.Error->Kind() != orbEXCEPTION_UNKNOWN) {
    return nullptr;  // the address's family has its file
  }
  return probe.Error;
}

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
  if (value > kLongest / scale) {
    throw EUsageError("--cache-ttl: \"" + TerminalSafe(pText) + "\" is longer than 366 days");
  }
  return std::chrono::seconds(value * scale);
}

// The language the user's locale names (LC_ALL, else LC_MESSAGES, else LANG, as the C library
// reads them): "pt" for pt_BR.UTF-8; empty for C or POSIX, leaving each service its own.
std::string LocaleLanguage() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
      continue;
    }
    std::string_view locale(value);
    locale = locale.substr(0, locale.find_first_of("_.@"));
    const bool letters =
        locale.size() >= 2 && locale.size() <= 3 &&
        std::all_of(locale.begin(), locale.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    return letters ? std::string(locale) : std::string();
  }
  return {};
}

TOrbistoBatchOptions BatchOptions(const TLookupOptions& pOptions) {
  TOrbistoBatchOptions options;
  options.Chain = ResolveChain(pOptions.Provider);
  options.Concurrency = pOptions.Concurrency;
  if (pOptions.ConcurrencyGiven) {
    options.OfflineConcurrency = pOptions.Concurrency;
  }
  options.Rate = pOptions.Rate;
  options.Retries = pOptions.Retries;
  options.Timeout = pOptions.Timeout;
  options.Language = pOptions.Language.empty() ? LocaleLanguage() : pOptions.Language;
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

std::vector<TOrbistoField> ChosenFields(const std::string& pList) {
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

int ExitCode(const TTally& pTally, int pSignal,
             const std::optional<TOrbistoExceptionKind>& pOnlyFailure) {
  if (pSignal != 0) {
    return 128 + pSignal;
  }
  if (pTally.Failed == 0) {
    return kExitOK;
  }
  return pTally.Done == 1 && pOnlyFailure ? ExitCodeForKind(*pOnlyFailure) : kExitSomeFailed;
}

// Blocks and ranges among the addresses, walked in order; one holding more than the cap stops
// the run before any of it is looked up.
class TRangeExpander {
 public:
  TRangeExpander(TAddressSource& pSource, std::uint64_t pMaxExpand)
      : FSource(pSource), FMaxExpand(pMaxExpand) {}

  TOrbistoInput Next(std::string& pAddress) {
    if (FRange && FRange->Next(pAddress)) {
      return TOrbistoInput::Address;
    }
    FRange.reset();
    if (const TOrbistoInput input = FSource.Poll(pAddress); input != TOrbistoInput::Address) {
      return input;
    }
    FRange = TOrbistoAddressRange::Parse(pAddress);  // raises for a malformed one
    if (!FRange) {
      return TOrbistoInput::Address;
    }
    if (FRange->Count() > FMaxExpand) {
      const std::uint64_t count = FRange->Count();
      throw std::invalid_argument(
          "\"" + TerminalSafe(pAddress) + "\" holds " +
          (count == UINT64_MAX ? std::string("2^64 or more") : std::to_string(count)) +
          " addresses, more than --max-expand allows (" + std::to_string(FMaxExpand) +
          "); raise --max-expand or give a smaller block");
    }
    return FRange->Next(pAddress) ? TOrbistoInput::Address : Next(pAddress);
  }

 private:
  TAddressSource& FSource;
  std::uint64_t FMaxExpand;
  std::optional<TOrbistoAddressRange> FRange;
};

// The progress line's total: not known ahead once a block may stand for many addresses.
std::optional<std::size_t> ExpectedTotal(const std::vector<std::string>& pArguments,
                                         const TAddressSource& pSource) {
  const bool blocks = std::any_of(pArguments.begin(), pArguments.end(), [](const auto& pText) {
    return pText.find_first_of("/-") != std::string::npos && pText != "-";
  });
  return blocks ? std::nullopt : pSource.Total();
}

// --network: only the offline database has networks to tell.
TExtraColumn NetworkColumn(bool pWanted) {
  if (!pWanted) {
    return {};
  }
  const std::string offline(FindOrbistoService(TOrbistoProviderKind::MMDB)->ID);
  return {"network", [offline](const TOrbistoBatchResult& pResult) {
            return pResult.Record->GetProvider() == offline ? OrbistoOfflineNetwork(pResult.Address)
                                                            : std::string();
          }};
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

namespace {

// --input: the file's descriptor (standard input for "-"); the addresses read it where the
// arguments say "-", after them when they do not.
struct TInputFile {
  explicit TInputFile(const std::string& pPath) {
    if (pPath.empty() || pPath == "-") {
      return;
    }
    Fd = ::open(pPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) {
      throw EUsageError("--input: cannot read \"" + TerminalSafe(pPath) +
                        "\": " + std::strerror(errno));
    }
  }
  ~TInputFile() {
    if (Fd != STDIN_FILENO) {
      ::close(Fd);
    }
  }
  TInputFile(const TInputFile&) = delete;
  TInputFile& operator=(const TInputFile&) = delete;
  int Fd = STDIN_FILENO;
};

std::vector<std::string> AddressArguments(const TLookupOptions& pOptions) {
  std::vector<std::string> arguments = pOptions.Addresses;
  if (!pOptions.Input.empty() &&
      std::find(arguments.begin(), arguments.end(), "-") == arguments.end()) {
    arguments.emplace_back("-");
  }
  return arguments;
}

// With only the offline database in the chain, a database that cannot be used would fail
// every address alike: its one error, said once, ends the run before any is read.
std::optional<int> OfflineDatabaseUnusable(const TOrbistoBatchOptions& pOptions,
                                           const TOrbistoKeyMask& pMask) {
  const std::shared_ptr<const EOrbistoRequestException> problem = OfflineDataProblem(pOptions);
  if (!problem) {
    return std::nullopt;
  }
  std::string message = problem->what();
  pMask.Apply(message);
  std::cerr << "orbisto: " << TerminalSafe(message) << '\n';
  return ExitCodeForKind(problem->Kind());
}

// One address named as the only argument, for the offline database alone: a lookup of
// microseconds, so it is made here as the engine would make it (the same check of the text,
// the same exchange) rather than by the engine's threads. Empty for any other run.
// Exactly one address: a single argument that is not standard input, a block or a range.
bool OneAddress(const TLookupOptions& pOptions) {
  return pOptions.Addresses.size() == 1 && pOptions.Input.empty() &&
         TrimBlanks(pOptions.Addresses.front()).find_first_of("/-") == std::string_view::npos;
}

std::optional<TOrbistoBatchResult> LookUpAlone(const TLookupOptions& pOptions,
                                               const TOrbistoBatchOptions& pBatch) {
  if (!OneAddress(pOptions) || pBatch.Chain.size() != 1 ||
      !FindOrbistoService(pBatch.Chain.front())->Offline) {
    return std::nullopt;
  }
  const std::string_view text = TrimBlanks(pOptions.Addresses.front());
  const TOrbistoAddressCheck check = OrbistoCheckAddress(text);
  TOrbistoBatchResult result;
  if (check.Refusal.empty()) {
    // The local database reads the text itself, so the record keeps it as given.
    result = OrbistoLookUpOnce(pBatch.Chain.front(), std::string(text), pBatch);
  } else {
    result.Error = std::make_shared<const EOrbistoRequestException>(
        orbEXCEPTION_API, std::string(FindOrbistoService(pBatch.Chain.front())->ID), std::string(),
        0, std::string(), std::string(), check.Refusal);
  }
  result.Index = 0;
  result.Address = std::string(text);
  return result;
}

// A found IPv4 address proves the file the up-front check would have tried usable.
bool ProvesDatabaseUsable(const TOrbistoBatchResult& pResult) {
  return pResult.Succeeded() && pResult.Address.find(':') == std::string::npos;
}

}  // namespace

int RunLookup(const TLookupOptions& pOptions) {
  if (!pOptions.Database.empty()) {
    // Before any thread runs; the default database is made from it at its first use.
    ::setenv("ORBISTO_MMDB_FILE", pOptions.Database.c_str(), 1);
    TOrbistoDatabase::SetDefault(nullptr);
  }
  const TInputFile input(pOptions.Input);
  TOutput output(STDOUT_FILENO);
  const TFormat format = ChosenFormat(pOptions.Format, output.Terminal());
  const TOrbistoKeyMask mask = TOrbistoKeyMask::FromSettings();
  // One address has nothing to format on other cores.
  const bool oneAddress = OneAddress(pOptions);
  auto writer = MakeWriter(format, ChosenFields(pOptions.Fields), output, mask,
                           oneAddress ? 0 : FormatThreads(output), NetworkColumn(pOptions.Network),
                           {.ASCII = pOptions.ASCII, .NoHeader = pOptions.NoHeader});
  const TOrbistoBatchOptions batchOptions = BatchOptions(pOptions);
  // A signal during the one lookup has nothing to cancel: it is only noted.
  std::optional<TSignalNote> note;
  if (oneAddress) {
    note.emplace();
  }
  std::optional<TOrbistoBatchResult> alone = LookUpAlone(pOptions, batchOptions);
  if (!alone) {
    note.reset();
  }
  if (!alone || !ProvesDatabaseUsable(*alone)) {
    if (const std::optional<int> code = OfflineDatabaseUnusable(batchOptions, mask)) {
      return *code;
    }
  }
  std::optional<TOrbistoBatch> batch;
  if (!alone) {
    batch.emplace(batchOptions);
  }

  TAddressSource source(AddressArguments(pOptions), input.Fd);
  TRangeExpander expander(source, pOptions.MaxExpand);
  const bool showProgress = !pOptions.Quiet && ::isatty(STDERR_FILENO) == 1;
  TProgress progress(STDERR_FILENO, showProgress, StylingAllowed(STDERR_FILENO),
                     showProgress ? ExpectedTotal(pOptions.Addresses, source) : std::nullopt);
  output.SetBeforeWrite([&progress] { progress.Clear(); });

  TTally tally;
  std::optional<TOrbistoExceptionKind> onlyFailure;
  const auto deliver = [&](TOrbistoBatchResult&& pResult) {
    tally.Count(pResult);
    if (!pResult.Succeeded()) {
      onlyFailure = pResult.Error ? pResult.Error->Kind() : orbEXCEPTION_UNKNOWN;
    }
    writer->Write(std::move(pResult));
    progress.Update(tally);
  };
  std::optional<TInterruptWatcher> watcher;
  if (batch) {
    watcher.emplace([&batch] { batch->Cancel(); });
    source.StopWhenReadable(watcher->InterruptedFd());
  }
  try {
    if (batch) {
      batch->Run([&expander](std::string& pAddress) { return expander.Next(pAddress); }, deliver,
                 // Nothing more is ready: what is done reaches the reader now.
                 [&writer] { writer->Flush(); });
    } else if (note->Signal() == 0) {
      deliver(std::move(*alone));
    }
    writer->Finish();
  } catch (const std::invalid_argument& error) {
    throw EUsageError(error.what());
  } catch (const EWriteError& error) {
    // Nothing more is read or sent once the output is gone.
    progress.Clear();
    std::cerr << "orbisto: " << error.what() << '\n';
    return kExitWriteError;
  }
  progress.Clear();
  const bool interrupted = watcher ? watcher->Interrupted() : note->Signal() != 0;
  if (!pOptions.Quiet && (tally.Done > 1 || interrupted)) {
    std::cerr << progress.Summary(tally) << (interrupted ? ", interrupted" : "") << '\n';
  }
  return ExitCode(tally, watcher ? watcher->Signal() : note->Signal(), onlyFailure);
}

}  // namespace orbisto::cli
