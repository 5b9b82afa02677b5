// Ctrl-C, SIGTERM or SIGHUP during a batch: the signal handler only writes to a pipe; a
// watcher thread reads it and cancels the batch, so every line printed stays whole. A second
// signal of the same kind ends the process at once.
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
  // The signal that interrupted, 0 before one did.
  int Signal() const noexcept { return FSignal.load(); }
  // Readable once interrupted, for waits that would otherwise block (a terminal's input).
  int InterruptedFd() const noexcept { return FWake[0]; }

 private:
  void Watch();

  std::function<void()> FOnInterrupt;
  std::atomic<bool> FInterrupted{false};
  std::atomic<int> FSignal{0};
  struct sigaction FPrevious[3]{};
  int FPipe[2] = {-1, -1};
  int FWake[2] = {-1, -1};
  std::thread FThread;
};

// The same signals during a run with nothing to cancel: each is only noted, with no thread
// and no pipe; a second one still ends the process at once.
class TSignalNote {
 public:
  TSignalNote();
  ~TSignalNote();
  TSignalNote(const TSignalNote&) = delete;
  TSignalNote& operator=(const TSignalNote&) = delete;

  // The signal noted, 0 before one came.
  int Signal() const noexcept;

 private:
  struct sigaction FPrevious[3]{};
};

}  // namespace orbisto::cli
