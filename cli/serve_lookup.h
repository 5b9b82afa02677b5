// What the service answers with: the command's chain with its cache, retries and one pacer per
// service shared by every client, and the state of the offline data. The only place the
// service reaches the lookup library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <orbisto/batch.h>
#include <orbisto/database.h>

namespace orbisto::cli {

class TServeLookup {
 public:
  // pPaths: the database files given (--db); none: the environment's, else the installed data.
  explicit TServeLookup(TOrbistoBatchOptions pOptions,
                        std::optional<TOrbistoDatabasePaths> pPaths = std::nullopt);
  ~TServeLookup();
  TServeLookup(const TServeLookup&) = delete;
  TServeLookup& operator=(const TServeLookup&) = delete;

  // The chain holds only the offline database: an answer takes microseconds and comes on the
  // calling thread.
  bool Offline() const noexcept { return FOffline; }
  bool UsesDatabase() const noexcept { return FUsesDatabase; }
  const TOrbistoBatchOptions& Options() const noexcept { return FOptions; }

  // An offline chain's answer for a canonical address, at once. Never raises.
  TOrbistoBatchResult LookUpNow(const std::string& pAddress, const std::string& pLanguage) const;
  // Any chain: pDone gets the result, on this thread for an offline chain, else on the
  // engine's. pLanguage empty: the service's default (or --lang).
  void LookUp(const std::string& pAddress, const std::string& pLanguage,
              std::function<void(TOrbistoBatchResult&&)> pDone);

  struct THealth {
    bool Ready = false;
    std::string BuildDate;  // the city data's, "yyyy-mm-dd"
    std::string Problem;
    std::uint64_t Reloads = 0;  // times the city data was found replaced, or reopened on SIGHUP
  };
  // Looked at once a second at most.
  THealth Health();
  // Opens the database again (SIGHUP) and counts a reload; raises what Open raises for files
  // given that cannot be used, the database in use then staying.
  void Reopen();
  // Ends every exchange in flight; later lookups fail at once.
  void Stop();

 private:
  struct TEngine;
  THealth Examine(bool pForced);
  TEngine& EngineFor(const std::string& pLanguage);
  std::shared_ptr<const TOrbistoDatabase> OpenDatabase() const;
  // The database in use, as this thread last saw it: a lookup takes no lock and touches no
  // shared count.
  const TOrbistoDatabase& Database() const;

  TOrbistoBatchOptions FOptions;
  std::optional<TOrbistoDatabasePaths> FPaths;
  mutable std::mutex FDatabaseLock;
  std::shared_ptr<const TOrbistoDatabase> FDatabase;
  std::atomic<std::uint64_t> FGeneration{1};  // of FDatabase
  std::uint64_t FId;                          // which lookup a thread's copy belongs to
  bool FOffline = false;
  bool FUsesDatabase = false;
  std::mutex FEnginesLock;
  std::map<std::string, std::unique_ptr<TEngine>> FEngines;
  std::atomic<bool> FStopped{false};

  std::mutex FHealthLock;
  THealth FHealth;
  std::string FFileIdentity;  // the city files' inode, size and time when last looked at
  std::chrono::steady_clock::time_point FExamined{};
};

}  // namespace orbisto::cli
