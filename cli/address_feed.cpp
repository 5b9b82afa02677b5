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

namespace orbisto::cli {

namespace {

// Each line's addresses in turn, or each line as one address.
class TFeed {
 public:
  TFeed(const TFeedOptions& pOptions, const std::function<bool(const std::string&)>& pRead)
      : FSource(pOptions.Addresses, STDIN_FILENO), FFromLog(pOptions.FromLog), FRead(pRead) {}

  TAddressSource& Source() noexcept { return FSource; }

  bool Next(std::string& pAddress) {
    do {
      if (!Read(pAddress)) {
        return false;
      }
    } while (FRead(pAddress));
    return true;
  }

 private:
  bool Read(std::string& pAddress) {
    if (!FFromLog) {
      if (!FSource.Next(pAddress)) {
        return false;
      }
    } else {
      while (FFound.empty()) {
        if (!FSource.Next(FLine)) {
          return false;
        }
        OrbistoFindAddresses(FLine, FMatches);
        for (const TOrbistoAddressMatch& match : FMatches) {
          FFound.emplace_back(FLine, match.Offset, match.Length);
        }
      }
      pAddress = std::move(FFound.front());
      FFound.pop_front();
    }
    return true;
  }

  TAddressSource FSource;
  bool FFromLog;
  const std::function<bool(const std::string&)>& FRead;
  std::string FLine;
  std::vector<TOrbistoAddressMatch> FMatches;
  std::deque<std::string> FFound;
};

}  // namespace

int LookUpEach(const TFeedOptions& pOptions, const std::function<bool(const std::string&)>& pRead,
               const std::function<void(TOrbistoBatchResult&&)>& pSink) {
  TOrbistoBatchOptions options;
  options.Chain = ResolveChain(pOptions.Provider);
  options.Ordered = pOptions.Ordered;
  const bool online = std::any_of(options.Chain.begin(), options.Chain.end(),
                                  [](auto pKind) { return !FindOrbistoService(pKind)->Offline; });
  if (online) {
    options.Cache = OpenDefaultCache(std::chrono::hours(24));
  }
  TOrbistoBatch batch(std::move(options));
  TFeed feed(pOptions, pRead);
  const TInterruptWatcher watcher([&batch] { batch.Cancel(); });
  feed.Source().StopWhenReadable(watcher.InterruptedFd());
  try {
    batch.Run([&feed](std::string& pAddress) { return feed.Next(pAddress); }, pSink);
  } catch (const std::invalid_argument& error) {
    throw EUsageError(error.what());
  }
  return watcher.Signal();
}

}  // namespace orbisto::cli
