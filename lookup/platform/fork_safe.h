// A process-wide lock a forked child can use. fork() waits until no thread holds it and keeps
// it until the child exists, so the child never inherits it held by a thread it does not
// have (a lookup running in another thread of the parent). For the library's few long-lived
// locks, each held briefly: none is taken while another is held, except a leaf (taken under
// others, never holding one), which fork takes last.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace orbisto {

class TForkSafeMutex {
 public:
  explicit TForkSafeMutex(bool pLeaf = false) noexcept : FLeaf(pLeaf) {
    static std::once_flag installed;
    std::call_once(installed, [] { ::pthread_atfork(&Prepare, &Release, &Release); });
    const std::size_t slot = Count().fetch_add(1);
    if (slot < Slots().size()) {
      Slots()[slot].store(this);
    }
  }
  ~TForkSafeMutex() {
    for (std::atomic<TForkSafeMutex*>& slot : Slots()) {
      TForkSafeMutex* self = this;
      slot.compare_exchange_strong(self, nullptr);
    }
  }
  TForkSafeMutex(const TForkSafeMutex&) = delete;
  TForkSafeMutex& operator=(const TForkSafeMutex&) = delete;

  void lock() { FMutex.lock(); }
  bool try_lock() { return FMutex.try_lock(); }
  void unlock() { FMutex.unlock(); }

 private:
  static constexpr std::size_t kMost = 32;
  static std::array<std::atomic<TForkSafeMutex*>, kMost>& Slots() noexcept {
    static std::array<std::atomic<TForkSafeMutex*>, kMost> slots{};
    return slots;
  }
  static std::atomic<std::size_t>& Count() noexcept {
    static std::atomic<std::size_t> count{0};
    return count;
  }
  // The locks taken by Prepare, so a lock made meanwhile is not released.
  static std::array<TForkSafeMutex*, kMost>& Held() noexcept {
    static std::array<TForkSafeMutex*, kMost> held{};
    return held;
  }
  static void Prepare() noexcept {
    for (const bool leaves : {false, true}) {
      for (std::size_t i = 0; i < kMost; ++i) {
        TForkSafeMutex* mutex = Slots()[i].load();
        if (mutex != nullptr && mutex->FLeaf == leaves) {
          Held()[i] = mutex;
          mutex->FMutex.lock();
        }
      }
    }
  }
  // In the parent and in the child alike.
  static void Release() noexcept {
    for (std::size_t i = kMost; i-- > 0;) {
      if (Held()[i] != nullptr) {
        Held()[i]->FMutex.unlock();
        Held()[i] = nullptr;
      }
    }
  }

  const bool FLeaf;
  std::mutex FMutex;
};

// Held around every call of the C library's time zone functions (localtime_r, mktime,
// gmtime_r): glibc's own lock inside them is not released in a forked child, so fork waits
// until no thread is in one. A leaf.
inline TForkSafeMutex& TimeZoneCallLock() {
  static auto* lock = new TForkSafeMutex(/*pLeaf=*/true);
  return *lock;
}

}  // namespace orbisto
