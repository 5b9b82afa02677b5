// Formatting a record costs more than looking it up offline, so a big batch formats its
// results on several threads, in chunks, and writes the chunks in input order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <orbisto/batch.h>

#include "cli/output.h"

namespace orbisto::cli {

// Appends one result's line to pOut; called from several threads at once.
using TLineFormatter = std::function<void(const TOrbistoBatchResult&, std::string& pOut)>;

class TFormatPool {
 public:
  TFormatPool(TLineFormatter pFormatter, TOutput& pOutput, unsigned pThreads);
  ~TFormatPool();
  TFormatPool(const TFormatPool&) = delete;
  TFormatPool& operator=(const TFormatPool&) = delete;

  // Results wait at most a moment for their chunk to fill.
  void Add(TOrbistoBatchResult&& pResult);
  // Formats and writes everything added so far, without ending.
  void Drain();
  // Formats and writes everything added so far.
  void Finish();

 private:
  struct TChunk {
    std::vector<TOrbistoBatchResult> Results;
    std::string Text;
    bool Done = false;
  };

  void Submit();
  void Work();
  // Writes the finished chunks at the front; with pAll, waits for every chunk.
  void WriteFinished(bool pAll);

  TLineFormatter FFormatter;
  TOutput& FOutput;
  unsigned FThreads;
  std::unique_ptr<TChunk> FFilling;
  std::chrono::steady_clock::time_point FFillingSince{};

  std::mutex FMutex;
  std::condition_variable FWork;
  std::condition_variable FDone;
  std::deque<std::unique_ptr<TChunk>> FChunks;  // submitted, in order, not yet written
  std::deque<TChunk*> FTodo;                    // submitted, not yet taken by a worker
  bool FStopping = false;
  std::vector<std::thread> FWorkers;  // started with the first full chunk
};

}  // namespace orbisto::cli
