// Many transfers on one thread: each piece of work runs as a fiber of an event loop that
// drives all their transfers on one libcurl multi handle through epoll. Code running in a
// fiber is the same code a thread would run; where it would block (a transfer, a sleep, a
// wait for work) it gives the thread back to the loop instead. The loop knows libcurl's
// multi interface and nothing of what the transfers are for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "lookup/platform/curl_loader.h"

namespace orbisto {

class TNetEventLoop {
 public:
  using TClock = std::chrono::steady_clock;

  // What a fiber keeps for itself while it runs (the HTTP layer's own client for it).
  class TFiberLocal {
   public:
    virtual ~TFiberLocal() = default;
  };

  // Drives pMulti, which must outlive the loop; pKeptConnections is the least number of idle
  // connections it keeps (one for each fiber at least). Raises std::runtime_error when the
  // loop's descriptors cannot be made.
  TNetEventLoop(CURLM* pMulti, long pKeptConnections);
  ~TNetEventLoop();
  TNetEventLoop(const TNetEventLoop&) = delete;
  TNetEventLoop& operator=(const TNetEventLoop&) = delete;

  // A fiber that runs pWork once Run starts; only before Run, or from one of its fibers.
  // Raises std::bad_alloc without memory for its stack.
  void Spawn(std::function<void()> pWork);
  // Runs the fibers until every one has returned; on the thread that made the loop.
  void Run();

  // Run calls pHook each time the fibers have run and it is about to wait, and once more at
  // its end: what they left for other threads goes in one hand-over.
  void SetBeforePoll(std::function<void()> pHook);

  // Thread-safe: the fibers waiting for work look again.
  void Notify() noexcept;

  // From whoever opens and closes the transfers' sockets (libcurl's open and close socket
  // callbacks): a connection's socket was opened, or is about to be closed, on this thread.
  // While the thread runs a loop, the loop keeps such a socket in epoll between transfers
  // (a kept connection goes idle and back without two epoll_ctl calls), which is safe only
  // because it hears of the close. Nothing happens outside Run.
  static void SocketOpened(curl_socket_t pSocket) noexcept;
  static void SocketClosing(curl_socket_t pSocket) noexcept;

  // The time now, for marking a transfer's progress from libcurl's callbacks: while the
  // loop of this thread hands libcurl what a wait brought, the time that wait ended (one
  // clock reading for all of them), otherwise the clock's.
  static TClock::time_point Now() noexcept;

  // The loop whose fiber is running on this thread; nullptr outside a fiber.
  static TNetEventLoop* InFiber() noexcept;
  // The running fiber's own slot, empty until filled and cleared with the fiber; nullptr
  // outside a fiber.
  static std::unique_ptr<TFiberLocal>* FiberLocal() noexcept;

  // For the running fiber only.
  void SleepUntil(TClock::time_point pWake);
  // Until Notify, a WakeWorkWaiters on this loop, or pWake.
  void WaitForWork(TClock::time_point pWake);
  // Wakes this loop's fibers in WaitForWork; from a fiber of this loop.
  void WakeWorkWaiters();

  CURLM* Multi() const noexcept { return FMulti; }
  // pEasy is attached to Multi(): its end wakes the running fiber.
  void Watch(CURL* pEasy);
  void Unwatch(CURL* pEasy) noexcept;
  // The transfer's result once libcurl has ended it.
  std::optional<CURLcode> Result(CURL* pEasy) const;
  // Until a watched transfer of this fiber ends or pWake.
  void AwaitTransfer(TClock::time_point pWake);

 private:
  struct TFiber;
  struct TSocket;
  enum class TWait { None, Timer, Work, Transfer };

  static void Enter() noexcept;
  static int OnSocket(CURL* pEasy, curl_socket_t pSocket, int pWhat, void* pUser,
                      void* pSocketData);
  static int OnTimer(CURLM* pMulti, long pTimeoutMs, void* pUser);

  void Suspend(TWait pWait, std::optional<TClock::time_point> pWake);
  void MakeReady(TFiber& pFiber);
  void Resume(TFiber& pFiber);
  void TakeMessages();
  void Dispatch(TSocket* pSocket, std::uint32_t pEvents, int& pRunning);
  void Watch(TSocket& pSocket, std::uint32_t pEvents) noexcept;
  void Forget(TSocket& pSocket) noexcept;
  int PollTimeout(TClock::time_point pNow) const;

  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  CURLM* FMulti = nullptr;
};

}  // namespace orbisto
