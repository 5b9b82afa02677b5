/*
 * Pulls addresses from the input into a lookup batch and hands each result to the caller. The
 * batch draws on TFeed, which offers every address to pRead first, so one the caller deals with
 * itself never reaches the batch. Results and such repeats raise the same tally, which drives the
 * progress line. The database is chosen and checked before the batch starts.
 */
#include "cli/address_feed.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

#include <orbisto/addresses.h>
#include <orbisto/services.h>

#include "cli/cache.h"
#include "cli/commands.h"
#include "cli/input.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

// Each line's addresses in turn, or each line as one address.
class TFeed {
 public:
  TFeed(const TFeedOptions& pOptions, const std::function<bool(const std::string&)>& pRead)
      : FSource({}, OpenInputs(pOptions.Source.Files)), FFromLog(pOptions.FromLog), FRead(pRead) {}

  TAddressSource& Source() noexcept { return FSource; }

  // Runs for each address pRead dealt with itself.
  void OnRepeat(std::function<void()> pHook) { FOnRepeat = std::move(pHook); }

  // NotYet when the input has nothing for a moment, so the results ready meanwhile (and the
  // progress line) go on while a slow input is awaited.
  TOrbistoInput Next(std::string& pAddress) {
    // Loops past addresses pRead has dealt with; NotYet and the end of input go straight back to
    // the batch.
    while (true) {
      const TOrbistoInput got = Read(pAddress);
      if (got != TOrbistoInput::Address || !FRead(pAddress)) {
        return got;
      }
      if (FOnRepeat) {
        FOnRepeat();
      }
    }
  }

 private:
  TOrbistoInput Read(std::string& pAddress) {
    if (!FFromLog) {
      return FSource.Poll(pAddress);
    }
    // A line may hold no address or several, so polling goes on until one matches. A line with
    // three queues three, and the next two calls are served without a poll.
    while (FFound.empty()) {
      if (const TOrbistoInput got = FSource.Poll(FLine); got != TOrbistoInput::Address) {
        return got;
      }
      OrbistoFindAddresses(FLine, FMatches);
      for (const TOrbistoAddressMatch& match : FMatches) {
        // Copied out of the line, since a match is only an offset and length and the next poll
        // reuses FLine.
        FFound.emplace_back(FLine, match.Offset, match.Length);
      }
    }
    pAddress = std::move(FFound.front());
    FFound.pop_front();
    return TOrbistoInput::Address;
  }

  TAddressSource FSource;
  bool FFromLog;
  std::function<bool(const std::string&)> FRead;
  std::function<void()> FOnRepeat;
  std::string FLine;
  std::vector<TOrbistoAddressMatch> FMatches;
  std::deque<std::string> FFound;
};

}  // namespace

TFeedEnd LookUpEach(const TFeedOptions& pOptions,
                    const std::function<bool(const std::string&)>& pRead,
                    const std::function<void(TOrbistoBatchResult&&)>& pSink) {
  UseDatabase(pOptions.Source);
  TFeed feed(pOptions, [&](const std::string& pAddress) { return pRead(pAddress); });
  TOrbistoBatchOptions options = BatchOptions(pOptions.Service);
  options.Ordered = pOptions.Ordered;
  TFeedEnd end;
  // Has to precede the batch, which takes options by move.
  if ((end.Refused = RefuseUnusableDatabase(options))) {
    return end;
  }
  const bool show = !pOptions.Service.Quiet && ::isatty(STDERR_FILENO) == 1;
  // A log's lines are no count of its addresses.
  TProgress progress(STDERR_FILENO, show, StylingAllowed(STDERR_FILENO),
                     show && !pOptions.FromLog ? feed.Source().Total() : std::nullopt);
  TTally tally;
  TOrbistoBatch batch(std::move(options));
  // Declared after batch so that it is destroyed first, as its callback refers to batch.
  const TInterruptWatcher watcher([&batch] { batch.Cancel(); });
  feed.Source().StopWhenReadable(watcher.InterruptedFd());
  // A repeat yields no batch result, so it is counted here.
  feed.OnRepeat([&] {
    ++tally.Done;
    progress.Update(tally);
  });
  try {
    batch.Run([&feed](std::string& pAddress) { return feed.Next(pAddress); },
              [&](TOrbistoBatchResult&& pResult) {
                // Counted before the move, after which pResult may be empty.
                tally.Count(pResult);
                pSink(std::move(pResult));
                progress.Update(tally);
              },
              [&] { progress.Update(tally); });
  } catch (const std::invalid_argument& error) {
    progress.Clear();
    throw EUsageError(error.what());
  }
  progress.Clear();
  // An interrupt or failed read is reported in end, not thrown, so the caller must check both.
  end.Signal = watcher.Signal();
  end.ReadFailure = feed.Source().Failure();
  return end;
}

}  // namespace orbisto::cli
