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

// Record text goes into a line the user may be reading on a terminal.
std::string Clean(std::string_view pText) {
  std::string clean(pText);
  std::replace_if(
      clean.begin(), clean.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
  return clean;
}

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
  TLocator(const std::vector<TOrbistoProviderKind>& pChain, const TAnnotationStyle& pStyle)
      : FChain(pChain), FStyle(pStyle) {}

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
  std::unordered_map<std::string, std::string> FKnown;
  std::string FKey;
};

// Annotates or extracts every line of one block of whole lines.
void AnnotateBlock(std::string_view pBlock, bool pOnly, TLocator& pLocator, std::string& pOut,
                   std::vector<TOrbistoAddressMatch>& pMatches) {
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
      pOut.append(line.substr(at, match.TokenEnd - at));
      pOut += pLocator.Annotation(line.substr(match.Offset, match.Length));
      at = match.TokenEnd;
    }
    pOut.append(line.substr(at));
  }
}

// Blocks of lines annotated on every worker and written in their order, each as soon as it
// and those before it are done, so a slow input shows each line as it comes.
class TAnnotatePipeline {
 public:
  TAnnotatePipeline(const TAnnotateOptions& pOptions, std::vector<TOrbistoProviderKind> pChain,
                    const TAnnotationStyle& pStyle, TOutput& pOutput, unsigned pThreads)
      : FOptions(pOptions), FChain(std::move(pChain)), FStyle(pStyle), FOutput(pOutput) {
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
    TLocator locator(FChain, FStyle);
    std::vector<TOrbistoAddressMatch> matches;
    std::unique_lock lock(FMutex);
    while (true) {
      FWork.wait(lock, [this] { return FClaimed < FFirst + FQueue.size() || FEnd; });
      if (FClaimed == FFirst + FQueue.size()) {
        return;
      }
      TBlock& block = *FQueue[FClaimed++ - FFirst];
      lock.unlock();
      AnnotateBlock(block.In, FOptions.Only, locator, block.Out, matches);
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

// Reads whole lines in blocks until the end of the input or an interrupt.
void ReadBlocks(int pFd, int pStopFd, TAnnotatePipeline& pPipeline) {
  std::string carry;
  std::string block(kReadBlock, '\0');
  pollfd waits[2] = {{pFd, POLLIN, 0}, {pStopFd, POLLIN, 0}};
  while (true) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (waits[1].revents != 0) {
      return;  // interrupted: the lines read so far are finished, the rest is left
    }
    const ssize_t got = ::read(pFd, block.data(), block.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    carry.append(block.data(), static_cast<std::size_t>(got));
    const std::size_t last = carry.rfind('\n');
    if (last != std::string::npos) {
      std::string rest = carry.substr(last + 1);
      carry.resize(last + 1);
      if (!pPipeline.Add(std::move(carry))) {
        return;
      }
      carry = std::move(rest);
    } else if (carry.size() >= kLongestLine) {
      if (!pPipeline.Add(std::move(carry))) {
        return;
      }
      carry.clear();
    }
  }
  if (!carry.empty()) {
    pPipeline.Add(std::move(carry));
  }
}

// A missing or broken database would fail every address alike: said once, up front.
void CheckOfflineData(const std::vector<TOrbistoProviderKind>& pChain) {
  TOrbistoBatchOptions options;
  options.Chain = pChain;
  if (const auto problem = OfflineDataProblem(options)) {
    throw std::runtime_error(problem->what());
  }
}

}  // namespace

CLI::App* AddAnnotate(CLI::App& pApp, TAnnotateOptions& pOptions) {
  CLI::App* command = pApp.add_subcommand(
      "annotate",
      "Copy text (logs) with each IP address's location written after it: 8.8.8.8 [US, ...]");
  command->add_option("-i,--input", pOptions.Input, "The text to read (default: standard input)");
  command->add_option("-p,--provider", pOptions.Provider,
                      "A service or a comma-separated chain (default: the offline database)");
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
      ->check(CLI::Range(1, 1024));
  command->footer(ExitCodeHelp("done, whether or not each address was located",
                               "the input or the offline database cannot be read"));
  return command;
}

int RunAnnotate(const TAnnotateOptions& pOptions) {
  if (pOptions.Unique && !pOptions.Only) {
    throw EUsageError("-u/--unique goes with --only");
  }
  std::vector<TOrbistoProviderKind> chain = ResolveChain(pOptions.Provider);
  TOutput output(STDOUT_FILENO);
  const TAnnotationStyle style(pOptions, StylingAllowed(STDOUT_FILENO));
  if (!pOptions.Only) {
    CheckOfflineData(chain);
  }
  int fd = STDIN_FILENO;
  if (!pOptions.Input.empty() && pOptions.Input != "-") {
    fd = ::open(pOptions.Input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      throw EUsageError("--input: cannot open " + TerminalSafe(pOptions.Input) + ": " +
                        std::strerror(errno));
    }
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = pOptions.Threads > 0 ? static_cast<unsigned>(pOptions.Threads) : cores;
  TAnnotatePipeline pipeline(pOptions, std::move(chain), style, output, threads);
  const TInterruptWatcher watcher([] {});
  ReadBlocks(fd, watcher.InterruptedFd(), pipeline);
  pipeline.Finish();
  if (fd != STDIN_FILENO) {
    ::close(fd);
  }
  return watcher.Interrupted() ? 128 + watcher.Signal() : kExitOK;
}

}  // namespace orbisto::cli
