/*
 * Results gather in FFilling on the caller's thread, and Submit hands each chunk to workers that
 * turn records into text. The caller's thread alone writes that text, from the front of FChunks,
 * so output keeps input order whichever chunk is ready first. Add, Drain and Finish use FFilling
 * and FOutput without a lock and so belong to one thread, while FMutex guards both queues,
 * FStopping and Done. Call Finish before destruction, as the destructor writes nothing.
 */
#include "cli/format_pool.h"

namespace orbisto::cli {

namespace {

constexpr std::size_t kChunk = 1024;
// Chunks in flight per thread: enough to keep every thread busy, few enough to bound memory.
constexpr std::size_t kChunksPerThread = 4;
// A slow batch's results wait no longer than this for a chunk to fill.
constexpr auto kLongestWait = std::chrono::milliseconds(50);

}  // namespace

TFormatPool::TFormatPool(TLineFormatter pFormatter, TOutput& pOutput, unsigned pThreads)
    : FFormatter(std::move(pFormatter)),
      FOutput(pOutput),
      FThreads(pThreads == 0 ? 1 : pThreads),
      FFilling(std::make_unique<TChunk>()) {
  FFilling->Results.reserve(kChunk);
}

TFormatPool::~TFormatPool() {
  {
    const std::lock_guard lock(FMutex);
    // Set under the mutex, or a worker between its test and its sleep could miss the wake-up and
    // join would hang.
    FStopping = true;
  }
  FWork.notify_all();
  for (std::thread& worker : FWorkers) {
    worker.join();
  }
}

void TFormatPool::Add(TOrbistoBatchResult&& pResult) {
  const auto now = std::chrono::steady_clock::now();
  if (FFilling->Results.empty()) {
    FFillingSince = now;
  }
  FFilling->Results.push_back(std::move(pResult));
  if (FFilling->Results.size() == kChunk) {
    Submit();
    WriteFinished(false);
  } else if (now - FFillingSince >= kLongestWait) {
    Drain();
  }
}

void TFormatPool::Drain() {
  if (FWorkers.empty()) {
    for (const TOrbistoBatchResult& result : FFilling->Results) {
      FFormatter(result, FOutput.Buffer());
    }
    FFilling->Results.clear();
  } else {
    if (!FFilling->Results.empty()) {
      // A part-filled chunk is queued too, since formatting it here would put it ahead of chunks
      // still waiting.
      Submit();
    }
    WriteFinished(true);
  }
  FOutput.Flush();
}

void TFormatPool::Finish() {
  if (FWorkers.empty()) {
    // A small batch: no threads worth starting.
    for (const TOrbistoBatchResult& result : FFilling->Results) {
      FFormatter(result, FOutput.Buffer());
      FOutput.EndOfItem();
    }
    FFilling->Results.clear();
    return;
  }
  if (!FFilling->Results.empty()) {
    Submit();
  }
  WriteFinished(true);
}

void TFormatPool::Submit() {
  if (FWorkers.empty()) {
    for (unsigned i = 0; i < FThreads; ++i) {
      FWorkers.emplace_back(&TFormatPool::Work, this);
    }
  }
  std::unique_lock lock(FMutex);
  // Bounded: the batch waits for the oldest chunk rather than queue without end.
  while (FChunks.size() >= FThreads * kChunksPerThread) {
    // WriteFinished takes FMutex itself, so it must be free here. With 8 threads the limit is 32
    // chunks, or 32,768 results.
    lock.unlock();
    WriteFinished(false);
    lock.lock();
    FDone.wait(lock, [this] {
      return FChunks.size() < FThreads * kChunksPerThread || FChunks.front()->Done;
    });
  }
  // The raw pointer is taken before the move below; FChunks then owns the chunk, whose address
  // stays the same.
  FTodo.push_back(FFilling.get());
  FChunks.push_back(std::move(FFilling));
  lock.unlock();
  FWork.notify_one();
  FFilling = std::make_unique<TChunk>();
  FFilling->Results.reserve(kChunk);
}

void TFormatPool::Work() {
  while (true) {
    TChunk* chunk = nullptr;
    {
      std::unique_lock lock(FMutex);
      FWork.wait(lock, [this] { return FStopping || !FTodo.empty(); });
      if (FTodo.empty()) {
        return;
      }
      chunk = FTodo.front();
      FTodo.pop_front();
    }
    chunk->Text.reserve(chunk->Results.size() * 400);
    // No lock is needed: until Done is set, this worker alone uses the chunk.
    for (const TOrbistoBatchResult& result : chunk->Results) {
      FFormatter(result, chunk->Text);
    }
    chunk->Results = {};  // the records go now, not when the chunk is written
    {
      const std::lock_guard lock(FMutex);
      // Once this is visible the writer may free the chunk, so nothing may touch it afterwards.
      chunk->Done = true;
    }
    FDone.notify_all();
  }
}

void TFormatPool::WriteFinished(bool pAll) {
  while (true) {
    std::unique_ptr<TChunk> chunk;
    {
      std::unique_lock lock(FMutex);
      if (pAll) {
        FDone.wait(lock, [this] { return FChunks.empty() || FChunks.front()->Done; });
      }
      if (FChunks.empty() || !FChunks.front()->Done) {
        return;
      }
      chunk = std::move(FChunks.front());
      FChunks.pop_front();
    }
    FOutput.Buffer() += chunk->Text;
    FOutput.EndOfItem();
  }
}

}  // namespace orbisto::cli
