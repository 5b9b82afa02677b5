// Ctrl-C during a batch: the signal handler only writes to a pipe; a watcher thread reads it
// and cancels the batch, so every line printed stays whole.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace orbisto::cli {

class TInterruptWatcher {
 public:
  explicit TInterruptWatcher(std::function<void()> pOnInterrupt);
  ~TInterruptWatcher();
  TInterruptWatcher(const TInterruptWatcher&) = delete;
  TInterruptWatcher& operator=(const TInterruptWatcher&) = delete;

  bool Interrupted() const noexcept { return FInterrupted.load(); }
  // Readable once interrupted, for waits that would otherwise block (a terminal's input).
  int InterruptedFd() const noexcept { return FWake[0]; }

 private:
  void Watch();

  std::function<void()> FOnInterrupt;
  std::atomic<bool> FInterrupted{false};
  struct sigaction FPrevious {};
  int FPipe[2] = {-1, -1};
  int FWake[2] = {-1, -1};
  std::thread FThread;
};

}  // namespace orbisto::cli
