// The batch's own state, shared by the thread in Run and the chain's stages.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <orbisto/batch.h>
#include <orbisto/cancel.h>
#include <orbisto/masking.h>
#include <orbisto/services.h>
#include "lookup/core/batch/job.h"
#include "lookup/platform/http.h"

namespace orbisto {

struct ORBISTO_LOCAL TOrbistoBatch::TImpl {
  class TStage;

  explicit TImpl(TOrbistoBatchOptions pOptions) : Options(std::move(pOptions)) {}

  void Validate() const;
  // Threads for one service: Concurrency, or the cores for an offline one left at the default.
  int ThreadsFor(const TOrbistoService& pService) const;
  std::size_t WindowSize() const;
  void Start();
  void Stop();
  // Jobs whose results are final, to the thread in Run; empties pJobs.
  void Finish(std::vector<TJobPtr>& pJobs);
  // Jobs finished since the last call; waits up to pWait while fewer than pAtLeast are.
  std::vector<TJobPtr> TakeFinished(TClock::duration pWait, std::size_t pAtLeast = 1);
  // Hands a job that failed at its service to the next one of the chain, or to pDone.
  void FailOver(TJobPtr pJob, std::vector<TJobPtr>& pDone);

  TOrbistoBatchOptions Options;
  std::size_t AnswerLimit = kMaxResponseBytes;  // each exchange's, from kAnswerBudget
  TOrbistoKeyMask KeyMask;                      // the keys set, for what is stored
  std::shared_ptr<TOrbistoCancelToken> Token = std::make_shared<TOrbistoCancelToken>();
  std::vector<std::unique_ptr<TStage>> Stages;

  std::mutex FinishedMutex;
  std::condition_variable FinishedChanged;
  std::vector<TJobPtr> Finished;
  // While the thread in Run sleeps on FinishedChanged: how many finished jobs end its wait
  // (0: it does not sleep). A block of them costs one wake-up, not one per loop's turn.
  std::size_t RunWants = 0;
};

}  // namespace orbisto
