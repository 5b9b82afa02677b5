/*
 * Answers address lookups for the service in one of two ways. A chain made only of offline
 * services is answered on the calling thread from the database; for other chains the address is
 * queued to an engine, one per answer language, whose thread runs a long batch and hands each
 * result to the callback that came with the address. Engines are made on first use and live until
 * Stop, which joins their threads and answers whatever is left. Health is worked out from the
 * database's required files and kept under a lock of its own.
 */
#include "cli/serve_lookup.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>

#include <orbisto/offline.h>
#include <orbisto/services.h>
#include <orbisto/settings.h>

namespace orbisto::cli {

namespace {

// Each engine is a thread and a set of connections; a client naming ever new languages must
// not make more.
constexpr std::size_t kMostLanguages = 16;
// Addresses handed to an engine and not yet answered, at most: what the clients of a busy
// web chain may queue before the engine stops taking more from the queue.
constexpr std::size_t kEngineWindow = 4096;

// Blames the first service of the chain for a failure that no service reported, so the chain must
// not be empty here.
TOrbistoBatchResult FailedResult(const TOrbistoBatchOptions& pOptions, const std::string& pAddress,
                                 const std::string& pMessage) {
  TOrbistoBatchResult result;
  result.Address = pAddress;
  result.Error = std::make_shared<const EOrbistoRequestException>(UnknownRequestException(
      std::string(FindOrbistoService(pOptions.Chain.front())->ID), pMessage));
  return result;
}

}  // namespace

// One long batch run for every client: addresses queue up, results go back to whoever asked.
struct TServeLookup::TEngine {
  explicit TEngine(TOrbistoBatchOptions pOptions) : Batch(std::move(pOptions)) {
    // Started in the body, not the initializer list: Thread is declared before Lock, Queue and
    // Pending, and Run uses all of them at once.
    Thread = std::thread([this] { Run(); });
  }
  ~TEngine() {
    {
      // Set under Lock because the feeding callback tests it under Lock; otherwise it could miss
      // the wake-up between its test and its wait.
      const std::lock_guard<std::mutex> lock(Lock);
      Ending = true;
    }
    Batch.Cancel();
    Wake.notify_all();
    // After the join no other thread of this engine touches Pending or Queue, so the loops below
    // read them without the lock.
    Thread.join();
    // What was never answered gets its failure, so no client waits for ever.
    for (auto& [index, done] : Pending) {
      // A result with neither record nor error is the sign for "never answered"; the wrapper made
      // in LookUp turns it into a proper failure.
      done(TOrbistoBatchResult{});
    }
    for (auto& [address, done] : Queue) {
      done(TOrbistoBatchResult{});
    }
  }
  TEngine(const TEngine&) = delete;
  TEngine& operator=(const TEngine&) = delete;

  void Add(const std::string& pAddress, std::function<void(TOrbistoBatchResult&&)> pDone) {
    {
      const std::lock_guard<std::mutex> lock(Lock);
      Queue.emplace_back(pAddress, std::move(pDone));
    }
    Wake.notify_one();
  }

  void Run() {
    try {
      Batch.Run(
          [this](std::string& pAddress) {
            std::unique_lock<std::mutex> lock(Lock);
            // Waits 20 ms at most, then reports NotYet, so an empty queue does not keep the batch
            // from the exchanges it already has under way.
            Wake.wait_for(lock, std::chrono::milliseconds(20),
                          [this] { return Ending || !Queue.empty(); });
            if (Ending) {
              return TOrbistoInput::End;
            }
            if (Queue.empty()) {
              return TOrbistoInput::NotYet;
            }
            pAddress = std::move(Queue.front().first);
            // The key must equal the index the batch gives this address: the first one handed over
            // is 0, the next 1. If result 1 arrives before result 0, it still finds its own
            // callback. Next therefore goes up only when an address is really handed over.
            Pending.emplace(Next++, std::move(Queue.front().second));
            Queue.pop_front();
            return TOrbistoInput::Address;
          },
          [this](TOrbistoBatchResult&& pResult) {
            std::function<void(TOrbistoBatchResult &&)> done;
            {
              const std::lock_guard<std::mutex> lock(Lock);
              const auto found = Pending.find(pResult.Index);
              if (found == Pending.end()) {
                return;
              }
              done = std::move(found->second);
              Pending.erase(found);
            }
            // Called with Lock released, since the callback may queue another address and Add
            // takes the same non-recursive mutex.
            done(std::move(pResult));
          },
          {});
    } catch (const std::exception&) {
      // Options the engine cannot run were refused before the server started.
    }
  }

  TOrbistoBatch Batch;
  std::thread Thread;
  std::mutex Lock;
  std::condition_variable Wake;
  std::deque<std::pair<std::string, std::function<void(TOrbistoBatchResult&&)>>> Queue;
  std::unordered_map<std::size_t, std::function<void(TOrbistoBatchResult&&)>> Pending;
  std::size_t Next = 0;
  bool Ending = false;
};

namespace {
std::atomic<std::uint64_t> gNextLookupId{1};
}  // namespace

TServeLookup::TServeLookup(TOrbistoBatchOptions pOptions,
                           std::optional<TOrbistoDatabasePaths> pPaths)
    : FOptions(std::move(pOptions)), FPaths(std::move(pPaths)), FId(gNextLookupId++) {
  FDatabase = OpenDatabase();
  // The engines read the same database object.
  auto settings = FOptions.Settings ? std::make_shared<TOrbistoSettings>(*FOptions.Settings)
                                    : std::make_shared<TOrbistoSettings>();
  // Set on a copy of the settings, so an object the caller still shares is left as it was.
  settings->Database = FDatabase;
  FOptions.Settings = std::move(settings);
  FOptions.Ordered = false;
  // Raises a small window and keeps a larger one: 100 becomes 4096, 10000 stays.
  FOptions.Window = std::max(FOptions.Window, kEngineWindow);
  FOffline = std::all_of(FOptions.Chain.begin(), FOptions.Chain.end(),
                         [](auto pKind) { return FindOrbistoService(pKind)->Offline; });
  // A chain mixing the database with a web service has FOffline false and FUsesDatabase true: it
  // goes through an engine, yet its health depends on the files.
  FUsesDatabase = std::any_of(FOptions.Chain.begin(), FOptions.Chain.end(),
                              [](auto pKind) { return FindOrbistoService(pKind)->Offline; });
  Examine(true);
}

TServeLookup::~TServeLookup() {
  Stop();
}

std::shared_ptr<const TOrbistoDatabase> TServeLookup::OpenDatabase() const {
  return FPaths ? TOrbistoDatabase::Open(*FPaths) : TOrbistoDatabase::FromEnvironment();
}

const TOrbistoDatabase& TServeLookup::Database() const {
  // Shared by all TServeLookup objects a thread uses, hence the owner check. Ids start at 1 and
  // owner at 0, so a thread's first call always copies the pointer. The copy also keeps the
  // database alive while the returned reference is in use.
  thread_local std::shared_ptr<const TOrbistoDatabase> database;
  thread_local std::uint64_t owner = 0;
  thread_local std::uint64_t generation = 0;
  const std::uint64_t now = FGeneration.load(std::memory_order_acquire);
  if (owner != FId || generation != now) {
    const std::lock_guard<std::mutex> lock(FDatabaseLock);
    database = FDatabase;
    owner = FId;
    generation = FGeneration.load(std::memory_order_relaxed);
  }
  return *database;
}

TOrbistoBatchResult TServeLookup::LookUpNow(const std::string& pAddress,
                                            const std::string& pLanguage) const {
  TOrbistoBatchResult result;
  result.Address = pAddress;
  TOrbistoAttempt& attempt = result.Attempts.emplace_back();
  attempt.Kind = TOrbistoProviderKind::MMDB;
  // Both kinds of exception end up in result.Error, so a caller handles a failed lookup like any
  // other result.
  try {
    result.Record = Database().LookUp(pAddress, pLanguage.empty() ? FOptions.Language : pLanguage);
  } catch (const EOrbistoRequestException& error) {
    result.Error = std::make_shared<const EOrbistoRequestException>(error);
  } catch (const std::exception& error) {
    result.Error = std::make_shared<const EOrbistoRequestException>(
        UnknownRequestException(std::string(FindOrbistoService(attempt.Kind)->ID), error.what()));
  }
  attempt.Succeeded = result.Record != nullptr;
  if (result.Error) {
    attempt.Outcome = result.Error->Kind();
  }
  return result;
}

TServeLookup::TEngine& TServeLookup::EngineFor(const std::string& pLanguage) {
  const std::lock_guard<std::mutex> lock(FEnginesLock);
  auto found = FEngines.find(pLanguage);
  if (found == FEngines.end()) {
    // Only a language without an engine is refused: with 16 in the map a seventeenth fails, while
    // the 16 are still found.
    if (FEngines.size() >= kMostLanguages) {
      throw std::runtime_error("too many answer languages in use at once; try again later");
    }
    TOrbistoBatchOptions options = FOptions;
    options.Language = pLanguage;
    found = FEngines.emplace(pLanguage, std::make_unique<TEngine>(std::move(options))).first;
  }
  return *found->second;
}

void TServeLookup::LookUp(const std::string& pAddress, const std::string& pLanguage,
                          std::function<void(TOrbistoBatchResult&&)> pDone) {
  if (FOffline) {
    pDone(LookUpNow(pAddress, pLanguage));
    return;
  }
  if (FStopped) {
    pDone(FailedResult(FOptions, pAddress, "the service is shutting down"));
    return;
  }
  try {
    // EngineFor runs before the callback is moved into the wrapper, so when it refuses a language
    // pDone is still whole for the catch below.
    EngineFor(pLanguage.empty() ? FOptions.Language : pLanguage)
        .Add(pAddress,
             [address = pAddress, done = std::move(pDone), this](TOrbistoBatchResult&& pResult) {
               if (!pResult.Record && !pResult.Error) {
                 pResult = FailedResult(FOptions, address, "the service is shutting down");
               }
               done(std::move(pResult));
             });
  } catch (const std::runtime_error& error) {
    pDone(FailedResult(FOptions, pAddress, error.what()));
  }
}

void TServeLookup::Stop() {
  FStopped = true;
  std::map<std::string, std::unique_ptr<TEngine>> engines;
  {
    const std::lock_guard<std::mutex> lock(FEnginesLock);
    // Swapped out so that the engines are destroyed without FEnginesLock: their destructors wait
    // for threads and run callbacks, which may themselves come back to LookUp. A second call finds
    // an empty map and does nothing.
    engines.swap(FEngines);
  }
  engines.clear();
}

TServeLookup::THealth TServeLookup::Health() {
  return Examine(false);
}

void TServeLookup::Reopen() {
  Examine(true);
}

TServeLookup::THealth TServeLookup::Examine(bool pForced) {
  const std::lock_guard<std::mutex> lock(FHealthLock);
  const auto now = std::chrono::steady_clock::now();
  // Frequent health requests share one look at the files: a call 0.4 s after the last gets the
  // stored answer.
  if (!pForced && now - FExamined < std::chrono::seconds(1)) {
    return FHealth;
  }
  // The zero time point means never examined; it must be read before FExamined is overwritten.
  const bool first = FExamined == std::chrono::steady_clock::time_point{};
  FExamined = now;
  if (!FUsesDatabase) {
    FHealth.Ready = true;
    return FHealth;
  }
  std::string identity;
  bool ready = false;
  std::string date;
  std::string problem;
  std::shared_ptr<const TOrbistoDatabase> database;
  {
    // Taken while FHealthLock is held; code needing both locks must keep this order.
    const std::lock_guard<std::mutex> databaseLock(FDatabaseLock);
    database = FDatabase;
  }
  for (const TOrbistoDatabaseFile& file : database->Files()) {
    if (!file.Required) {
      continue;
    }
    struct stat info {};
    if (::stat(file.Path.c_str(), &info) == 0) {
      // Inode 7, size 4096 and time 100 s plus 5 ns give "7:4096:100.5;". A file that cannot be
      // examined adds nothing, so its disappearance changes the text too.
      identity += std::to_string(info.st_ino) + ':' + std::to_string(info.st_size) + ':' +
                  std::to_string(info.st_mtim.tv_sec) + '.' + std::to_string(info.st_mtim.tv_nsec) +
                  ';';
    }
    if (file.Usable) {
      // One usable required file is enough to be ready; the first problem found is reported only
      // when there is none.
      ready = true;
      date = std::max(date, file.BuildDate);
    } else if (problem.empty()) {
      problem = file.Path + ": " + file.Problem;
    }
  }
  // The constructor's examination only sets the starting point and counts nothing. Later a forced
  // one counts even if the files are unchanged.
  if (!first && (pForced || identity != FFileIdentity)) {
    ++FHealth.Reloads;
  }
  FFileIdentity = identity;
  FHealth.Ready = ready;
  FHealth.BuildDate = date;
  FHealth.Problem = ready ? std::string() : problem;
  return FHealth;
}

}  // namespace orbisto::cli
