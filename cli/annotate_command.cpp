#include "cli/annotate.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <orbisto/addresses.h>
#include <orbisto/offline.h>
#include <orbisto/orbisto.h>
#include <orbisto/services.h>

#include "cli/commands.h"
#include "cli/input.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/record.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

constexpr std::size_t kReadBlock = 1 << 18;
// A line this long is cut into pieces rather than held whole.
constexpr std::size_t kLongestLine = 1 << 24;
// Distinct addresses each worker remembers before it starts afresh.
constexpr std::size_t kRemembered = 1 << 16;

constexpr const char* kColourLocated = "\x1b[36m";
constexpr const char* kColourUnlocated = "\x1b[2m";
constexpr const char* kColourEnd = "\x1b[0m";

// Record text goes into a line the user may be reading on a terminal, or later in a log.
std::string Clean(std::string_view pText) {
  return TerminalSafe(pText);
}

// Lookups for a chain with a web service go through one batch, so its pace, retries and
// cache hold across every worker; each worker waits for the result of the address it asked.
class TBatchLookups {
 public:
  explicit TBatchLookups(TOrbistoBatchOptions pOptions) : FBatch(std::move(pOptions)) {
    FThread = std::thread([this] { Run(); });
  }
  ~TBatchLookups() {
    {
      const std::lock_guard lock(FMutex);
      FClosed = true;
    }
    FWake.notify_all();
    FThread.join();
  }
  TBatchLookups(const TBatchLookups&) = delete;
  TBatchLookups& operator=(const TBatchLookups&) = delete;

  TOrbistoBatchResult LookUp(const std::string& pAddress) {
    std::future<TOrbistoBatchResult> result;
    {
      const std::lock_guard lock(FMutex);
      if (FEnded) {
        return {};
      }
      FQueue.push_back(pAddress);
      auto& promise = FPending[FSubmitted++];
      result = promise.get_future();
    }
    FWake.notify_all();
    return result.get();
  }

  void Cancel() noexcept { FBatch.Cancel(); }

 private:
  void Run() {
    try {
      FBatch.Run([this](std::string& pAddress) { return Next(pAddress); },
                 [this](TOrbistoBatchResult&& pResult) { Deliver(std::move(pResult)); }, {});
    } catch (const std::exception&) {
      // What did not finish fails below, as a lookup that failed.
    }
    // Cancelled: what had no result fails, so no worker waits for ever.
    const std::lock_guard lock(FMutex);
    FEnded = true;
    for (auto& [index, promise] : FPending) {
      promise.set_value({});
    }
    FPending.clear();
  }

  TOrbistoInput Next(std::string& pAddress) {
    std::unique_lock lock(FMutex);
    FWake.wait_for(lock, std::chrono::milliseconds(20),
                   [this] { return !FQueue.empty() || FClosed; });
    if (FQueue.empty()) {
      return FClosed ? TOrbistoInput::End : TOrbistoInput::NotYet;
    }
    pAddress = std::move(FQueue.front());
    FQueue.pop_front();
    return TOrbistoInput::Address;
  }

  void Deliver(TOrbistoBatchResult&& pResult) {
    const std::lock_guard lock(FMutex);
    const auto found = FPending.find(pResult.Index);
    if (found != FPending.end()) {
      found->second.set_value(std::move(pResult));
      FPending.erase(found);
    }
  }

  TOrbistoBatch FBatch;
  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<std::string> FQueue;
  std::unordered_map<std::size_t, std::promise<TOrbistoBatchResult>> FPending;
  std::size_t FSubmitted = 0;
  bool FClosed = false;
  bool FEnded = false;
  std::thread FThread;
};

// What follows a located address: the template with each "{key}" filled in.
class TAnnotationStyle {
 public:
  TAnnotationStyle(const TAnnotateOptions& pOptions, bool pColour)
      : FColour(pColour), FQuietSpecial(pOptions.QuietSpecial) {
    if (!pOptions.Template.empty()) {
      ParseTemplate(pOptions.Template);
      return;
    }
    try {
      FJoined = ParseFieldList(pOptions.Fields.empty() ? "country_code,city,isp" : pOptions.Fields);
    } catch (const std::invalid_argument& error) {
      throw EUsageError(std::string("--fields: ") + error.what());
    }
  }

  std::string Located(const IOrbistoResponse& pRecord) const {
    std::string text;
    if (FPieces.empty()) {
      for (const TOrbistoField field : FJoined) {
        const std::string value = OrbistoFieldText(pRecord, field);
        if (!value.empty()) {
          text += text.empty() ? "" : ", ";
          text += Clean(value);
        }
      }
      text = " [" + text + "]";
    } else {
      for (const auto& piece : FPieces) {
        text += std::holds_alternative<std::string>(piece)
                    ? std::get<std::string>(piece)
                    : Clean(OrbistoFieldText(pRecord, std::get<TOrbistoField>(piece)));
      }
    }
    return Painted(text, kColourLocated);
  }

  // A never-located range's purpose, or nothing with --quiet-special.
  std::string Special(const std::string& pPurpose) const {
    return FQuietSpecial ? std::string() : Painted(" [" + pPurpose + "]", kColourUnlocated);
  }

  std::string Failed(TOrbistoExceptionKind pKind) const {
    return Painted(pKind == orbEXCEPTION_NO_CONTENT ? " [not found]" : " [lookup failed]",
                   kColourUnlocated);
  }

 private:
  void ParseTemplate(const std::string& pTemplate) {
    std::size_t at = 0;
    while (at < pTemplate.size()) {
      const std::size_t open = pTemplate.find('{', at);
      const std::size_t close =
          open == std::string::npos ? std::string::npos : pTemplate.find('}', open);
      if (close == std::string::npos) {
        FPieces.emplace_back(pTemplate.substr(at));
        break;
      }
      if (open > at) {
        FPieces.emplace_back(pTemplate.substr(at, open - at));
      }
      try {
        FPieces.emplace_back(ParseFieldList(pTemplate.substr(open + 1, close - open - 1)).at(0));
      } catch (const std::exception& error) {
        throw EUsageError(std::string("--template: ") + error.what());
      }
      at = close + 1;
    }
  }

  std::string Painted(const std::string& pText, const char* pColour) const {
    return FColour ? pColour + pText + kColourEnd : pText;
  }

  bool FColour;
  bool FQuietSpecial;
  std::vector<TOrbistoField> FJoined;
  std::vector<std::variant<std::string, TOrbistoField>> FPieces;
};

// One worker's view of the chain: each distinct address looked up once, while it remembers.
class TLocator {
 public:
  TLocator(const std::vector<TOrbistoProviderKind>& pChain, const TAnnotationStyle& pStyle,
           TBatchLookups* pBatch)
      : FChain(pChain), FStyle(pStyle), FBatch(pBatch) {}

  const std::string& Annotation(std::string_view pAddress) {
    FKey.assign(pAddress);
    if (const auto found = FKnown.find(FKey); found != FKnown.end()) {
      return found->second;
    }
    if (FKnown.size() >= kRemembered) {
      FKnown.clear();
    }
    return FKnown.emplace(FKey, Locate(FKey)).first->second;
  }

 private:
  std::string Locate(const std::string& pAddress) const {
    if (const auto purpose = OrbistoSpecialPurpose(pAddress)) {
      return FStyle.Special(*purpose);
    }
    if (FBatch != nullptr) {
      const TOrbistoBatchResult result = FBatch->LookUp(pAddress);
      return result.Succeeded()
                 ? FStyle.Located(*result.Record)
                 : FStyle.Failed(result.Error ? result.Error->Kind() : orbEXCEPTION_UNKNOWN);
    }
    TOrbistoExceptionKind failure = orbEXCEPTION_UNKNOWN;
    for (const TOrbistoProviderKind kind : FChain) {
      try {
        const auto record =
            TOrbisto::New()->SetIP(pAddress)->SelectProvider(kind)->GetRequest()->Execute();
        return FStyle.Located(*record);
      } catch (const EOrbistoException& error) {
        failure = error.Kind();
      }
    }
    return FStyle.Failed(failure);
  }

  const std::vector<TOrbistoProviderKind>& FChain;
  const TAnnotationStyle& FStyle;
  TBatchLookups* FBatch;  // null: the offline database, looked up on the worker itself
  std::unordered_map<std::string, std::string> FKnown;
  std::string FKey;
};

// Annotates or extracts every line of one block of whole lines.
// pTerminal: the text's own control bytes and bidirectional overrides shown escaped.
void AnnotateBlock(std::string_view pBlock, bool pOnly, bool pTerminal, TLocator& pLocator,
                   std::string& pOut, std::vector<TOrbistoAddressMatch>& pMatches) {
  const auto copy = [&](std::string_view pText) {
    if (pTerminal) {
      AppendTerminalSafe(pOut, pText, true);
    } else {
      pOut.append(pText);
    }
  };
  while (!pBlock.empty()) {
    const std::size_t newline = pBlock.find('\n');
    const std::size_t length = newline == std::string_view::npos ? pBlock.size() : newline + 1;
    const std::string_view line = pBlock.substr(0, length);
    pBlock.remove_prefix(length);
    OrbistoFindAddresses(line, pMatches);
    if (pOnly) {
      for (const TOrbistoAddressMatch& match : pMatches) {
        pOut.append(line.substr(match.Offset, match.Length));
        pOut += '\n';
      }
      continue;
    }
    std::size_t at = 0;
    for (const TOrbistoAddressMatch& match : pMatches) {
      copy(line.substr(at, match.TokenEnd - at));
      pOut += pLocator.Annotation(line.substr(match.Offset, match.Length));
      at = match.TokenEnd;
    }
    copy(line.substr(at));
  }
}

// Blocks of lines annotated on every worker and written in their order, each as soon as it
// and those before it are done, so a slow input shows each line as it comes.
class TAnnotatePipeline {
 public:
  TAnnotatePipeline(const TAnnotateOptions& pOptions, std::vector<TOrbistoProviderKind> pChain,
                    const TAnnotationStyle& pStyle, TOutput& pOutput, unsigned pThreads,
                    TBatchLookups* pBatch)
      : FOptions(pOptions),
        FChain(std::move(pChain)),
        FStyle(pStyle),
        FOutput(pOutput),
        FBatch(pBatch) {
    FLimit = 4 * static_cast<std::size_t>(pThreads) + 2;
    for (unsigned i = 0; i < pThreads; ++i) {
      FWorkers.emplace_back(&TAnnotatePipeline::Work, this);
    }
    FWriter = std::thread(&TAnnotatePipeline::Write, this);
  }
  ~TAnnotatePipeline() { Finish(); }

  // False once the output has failed: nothing more is worth reading.
  bool Add(std::string&& pBlock) {
    std::unique_lock lock(FMutex);
    FRoom.wait(lock, [this] { return FQueue.size() < FLimit || FWriteFailure; });
    if (FWriteFailure) {
      return false;
    }
    FQueue.push_back(std::make_unique<TBlock>());
    FQueue.back()->In = std::move(pBlock);
    FWork.notify_one();
    return true;
  }

  // Raises the output's failure (EWriteError), once every thread has ended.
  void Finish() {
    {
      const std::lock_guard lock(FMutex);
      if (FEnd) {
        return;
      }
      FEnd = true;
    }
    FWork.notify_all();
    for (std::thread& worker : FWorkers) {
      worker.join();
    }
    {
      const std::lock_guard lock(FMutex);
      FWorkersGone = true;
    }
    FDone.notify_all();
    FWriter.join();
    if (FWriteFailure) {
      std::rethrow_exception(FWriteFailure);
    }
    FOutput.Flush();
  }

 private:
  struct TBlock {
    std::string In, Out;
    bool Done = false;
  };

  void Work() {
    TLocator locator(FChain, FStyle, FBatch);
    std::vector<TOrbistoAddressMatch> matches;
    std::unique_lock lock(FMutex);
    while (true) {
      FWork.wait(lock, [this] { return FClaimed < FFirst + FQueue.size() || FEnd; });
      if (FClaimed == FFirst + FQueue.size()) {
        return;
      }
      TBlock& block = *FQueue[FClaimed++ - FFirst];
      lock.unlock();
      AnnotateBlock(block.In, FOptions.Only, FOutput.Terminal(), locator, block.Out, matches);
      block.In = std::string();
      lock.lock();
      block.Done = true;
      FDone.notify_all();
    }
  }

  void Write() {
    std::unordered_set<std::string> seen;
    std::unique_lock lock(FMutex);
    while (true) {
      FDone.wait(lock, [this] {
        return (!FQueue.empty() && FQueue.front()->Done) || (FWorkersGone && FQueue.empty());
      });
      if (FQueue.empty()) {
        return;
      }
      std::unique_ptr<TBlock> block = std::move(FQueue.front());
      FQueue.pop_front();
      ++FFirst;
      FRoom.notify_one();
      const bool more = !FQueue.empty() && FQueue.front()->Done;
      lock.unlock();
      if (FOptions.Unique) {
        KeepNew(block->Out, seen);
      }
      if (!FWriteFailure) {
        FOutput.Buffer() += block->Out;
        try {
          if (!more || FOutput.Buffer().size() >= kReadBlock) {
            FOutput.Flush();
          }
        } catch (const EWriteError&) {
          // The rest is read no further; the blocks in hand are dropped.
          const std::lock_guard failed(FMutex);
          FWriteFailure = std::current_exception();
          FRoom.notify_all();
        }
      }
      lock.lock();
    }
  }

  static void KeepNew(std::string& pLines, std::unordered_set<std::string>& pSeen) {
    std::string kept;
    std::string_view rest = pLines;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (pSeen.emplace(line).second) {
        kept.append(line);
        kept += '\n';
      }
      rest.remove_prefix(end + 1);
    }
    pLines = std::move(kept);
  }

  const TAnnotateOptions& FOptions;
  const std::vector<TOrbistoProviderKind> FChain;
  const TAnnotationStyle& FStyle;
  TOutput& FOutput;
  TBatchLookups* FBatch;
  std::size_t FLimit;
  std::mutex FMutex;
  std::condition_variable FWork, FDone, FRoom;
  std::deque<std::unique_ptr<TBlock>> FQueue;
  std::size_t FFirst = 0;    // the number of the block at the queue's front
  std::size_t FClaimed = 0;  // blocks handed to a worker so far
  bool FEnd = false;
  bool FWorkersGone = false;  // so no block is still in a worker's hands
  std::exception_ptr FWriteFailure;
  std::vector<std::thread> FWorkers;
  std::thread FWriter;
};

// Reads one input's whole lines in blocks until its end or an interrupt; false when nothing
// more is to be read (interrupted, the output gone, or a read that failed: pFailure says so).
bool ReadBlocks(const TInputFile& pInput, int pStopFd, TAnnotatePipeline& pPipeline,
                std::string& pFailure) {
  std::string carry;
  std::string block(kReadBlock, '\0');
  pollfd waits[2] = {{pInput.Fd(), POLLIN, 0}, {pStopFd, POLLIN, 0}};
  while (true) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (waits[1].revents != 0) {
      return false;  // interrupted: the lines read so far are finished, the rest is left
    }
    const ssize_t got = ::read(pInput.Fd(), block.data(), block.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got < 0) {
      // What was read before is finished and written; nothing after it is taken for the end.
      pFailure = ReadFailure(pInput, errno);
      if (!carry.empty()) {
        pPipeline.Add(std::move(carry));
      }
      return false;
    }
    if (got == 0) {
      break;
    }
    carry.append(block.data(), static_cast<std::size_t>(got));
    const std::size_t last = carry.rfind('\n');
    if (last != std::string::npos) {
      std::string rest = carry.substr(last + 1);
      carry.resize(last + 1);
      if (!pPipeline.Add(std::move(carry))) {
        return false;
      }
      carry = std::move(rest);
    } else if (carry.size() >= kLongestLine) {
      if (!pPipeline.Add(std::move(carry))) {
        return false;
      }
      carry.clear();
    }
  }
  return carry.empty() || pPipeline.Add(std::move(carry));
}

}  // namespace

CLI::App* AddAnnotate(CLI::App& pApp, TAnnotateOptions& pOptions) {
  CLI::App* command = pApp.add_subcommand(
      "annotate",
      "Copy text (logs) with each IP address's location written after it: 8.8.8.8 [US, ...]");
  AddSourceOptions(*command, pOptions.Source, /*pPositional=*/true);
  AddServiceOptions(*command, pOptions.Service);
  command->add_option("--fields", pOptions.Fields,
                      "Record keys shown in brackets, comma-separated (default: "
                      "country_code,city,isp)");
  command->add_option("--template", pOptions.Template,
                      "What follows each located address, with {key} placeholders, e.g. "
                      "\" ({country_name}/{city})\"");
  command->add_flag("--only", pOptions.Only, "Print only the addresses found, one a line");
  command->add_flag("-u,--unique", pOptions.Unique, "With --only: each address once");
  command->add_flag("--quiet-special", pOptions.QuietSpecial,
                    "Leave private, loopback and other never-located addresses unmarked");
  command->add_option("--threads", pOptions.Threads, "Worker threads (default: every core)")
      ->check(Between(1, 1024));
  command->footer(ExitCodeHelp("done, whether or not each address was located",
                               "the offline database cannot be used (missing or unreadable)"));
  return command;
}

int RunAnnotate(const TAnnotateOptions& pOptions) {
  if (pOptions.Unique && !pOptions.Only) {
    throw EUsageError("-u/--unique goes with --only");
  }
  UseDatabase(pOptions.Source);
  const std::vector<TInputFile> inputs = OpenInputs(pOptions.Source.Files);
  TOrbistoBatchOptions options = BatchOptions(pOptions.Service);
  options.Ordered = false;
  TOutput output(STDOUT_FILENO);
  const TAnnotationStyle style(pOptions, StylingAllowed(STDOUT_FILENO));
  if (!pOptions.Only) {
    if (const std::optional<int> code = RefuseUnusableDatabase(options)) {
      return *code;
    }
  }
  // The offline database answers in microseconds on the worker itself; a web service goes
  // through the batch and its pace.
  std::optional<TBatchLookups> batch;
  if (!pOptions.Only && !ChainIsOffline(options.Chain)) {
    batch.emplace(options);
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = pOptions.Threads > 0 ? static_cast<unsigned>(pOptions.Threads) : cores;
  TAnnotatePipeline pipeline(pOptions, options.Chain, style, output, threads,
                             batch ? &*batch : nullptr);
  const TInterruptWatcher watcher([&batch] {
    if (batch) {
      batch->Cancel();
    }
  });
  std::string failure;
  for (const TInputFile& input : inputs) {
    if (!ReadBlocks(input, watcher.InterruptedFd(), pipeline, failure)) {
      break;
    }
  }
  pipeline.Finish();
  if (watcher.Interrupted()) {
    return 128 + watcher.Signal();
  }
  if (!failure.empty()) {
    std::cerr << "orbisto: " << failure << '\n';
    return kExitReadError;
  }
  return kExitOK;
}

}  // namespace orbisto::cli
