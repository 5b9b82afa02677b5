/*
 * Turns SIGINT, SIGTERM and SIGHUP into a callback on an ordinary thread, or into a number to ask
 * for later. A watcher's handler passes the signal's number through a pipe to Watch, which runs
 * the callback outside signal context and then wakes blocked waits through a second pipe. Handlers
 * receive no object, so they share file-level globals; both classes put the previous handlers back
 * when destroyed.
 */
#include "cli/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <stdexcept>

namespace orbisto::cli {

namespace {

constexpr char kStop = 0;  // never a signal's number
// The signals that end a batch with its complete lines and its summary.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written by the handler; one watcher at a time.
volatile sig_atomic_t gPipeWrite = -1;

void OnSignal(int pSignal) {
  // The write may change errno under the interrupted code, which might be about to read it.
  const int saved = errno;
  const char byte = static_cast<char>(pSignal);
  if (gPipeWrite >= 0) {
    [[maybe_unused]] const ssize_t ignored = ::write(gPipeWrite, &byte, 1);
  }
  // A second one ends the process at once.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(pSignal, &plain, nullptr);
  errno = saved;
}

volatile sig_atomic_t gNoted = 0;

void OnSignalNoted(int pSignal) {
  // The first signal wins: SIGINT (2) followed by SIGTERM (15) still reports 2.
  if (gNoted == 0) {
    gNoted = pSignal;
  }
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(pSignal, &plain, nullptr);
}

}  // namespace

TSignalNote::TSignalNote() {
  gNoted = 0;
  struct sigaction action {};
  action.sa_handler = &OnSignalNoted;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &action, &FPrevious[i]);
  }
}

TSignalNote::~TSignalNote() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &FPrevious[i], nullptr);
  }
}

int TSignalNote::Signal() const noexcept {
  return gNoted;
}

TInterruptWatcher::TInterruptWatcher(std::function<void()> pOnInterrupt)
    : FOnInterrupt(std::move(pOnInterrupt)) {
  if (::pipe2(FPipe, O_CLOEXEC) != 0 || ::pipe2(FWake, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot create a pipe for Ctrl-C");
  }
  // Set before the handlers are installed, or an early signal would be dropped and still reset its
  // action to the default.
  gPipeWrite = FPipe[1];
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &action, &FPrevious[i]);
  }
  FThread = std::thread(&TInterruptWatcher::Watch, this);
}

TInterruptWatcher::~TInterruptWatcher() {
  // Handlers go back first, so that no later signal writes to a descriptor closed below.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &FPrevious[i], nullptr);
  }
  const char byte = kStop;
  // Queued behind any signal bytes, so Watch handles those before it returns and the join
  // completes.
  [[maybe_unused]] const ssize_t ignored = ::write(FPipe[1], &byte, 1);
  FThread.join();
  gPipeWrite = -1;
  for (const int fd : {FPipe[0], FPipe[1], FWake[0], FWake[1]}) {
    ::close(fd);
  }
}

void TInterruptWatcher::Watch() {
  while (true) {
    char byte = 0;
    const ssize_t got = ::read(FPipe[0], &byte, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0 || byte == kStop) {
      return;
    }
    // Later signals of another kind neither repeat the callback nor replace the stored number.
    if (!FInterrupted.exchange(true)) {
      FSignal.store(static_cast<unsigned char>(byte));
      FOnInterrupt();
      [[maybe_unused]] const ssize_t ignored = ::write(FWake[1], &byte, 1);
    }
  }
}

}  // namespace orbisto::cli
