// Many exchanges on one thread: each runs as a fiber of an event loop that drives all their
// transfers on the thread's libcurl multi handle through epoll. Code running in a fiber is
// the same code a thread would run; where it would block (a transfer, a sleep, a wait for
// work) it gives the thread back to the loop instead.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lookup/platform/http.h"

namespace orbisto {

struct TSocketState;

class TNetEventLoop {
 public:
  using TClock = std::chrono::steady_clock;

  TNetEventLoop();
  ~TNetEventLoop();
  TNetEventLoop(const TNetEventLoop&) = delete;
  TNetEventLoop& operator=(const TNetEventLoop&) = delete;

  // A fiber that runs pWork once Run starts; only before Run, or from one of its fibers.
  void Spawn(std::function<void()> pWork);
  // Runs the fibers until every one has returned; on the thread that made the loop.
  void Run();

  // Run calls pHook each time the fibers have run and it is about to wait, and once more at
  // its end: what they left for other threads goes in one hand-over.
  void SetBeforePoll(std::function<void()> pHook);

  // Thread-safe: the fibers waiting for work look again.
  void Notify() noexcept;

  // From the transfer layer: a connection's socket was opened, or is about to be closed, on
  // this thread. While the thread runs a loop, the loop keeps such a socket in epoll between
  // transfers (a kept connection goes idle and back without two epoll_ctl calls), which is
  // safe only because it hears of the close. Nothing happens outside Run.
  static void SocketOpened(curl_socket_t pSocket) noexcept;
  static void SocketClosing(curl_socket_t pSocket) noexcept;

  // The time now, for marking a transfer's progress from libcurl's callbacks: while the
  // loop of this thread hands libcurl what a wait brought, the time that wait ended (one
  // clock reading for all of them), otherwise the clock's.
  static TClock::time_point Now() noexcept;

  // The loop whose fiber is running on this thread; nullptr outside a fiber.
  static TNetEventLoop* InFiber() noexcept;
  // The running fiber's own client, so that fibers never share an easy handle; nullptr
  // outside a fiber.
  static TNetHTTPClient* FiberClient() noexcept;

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
  enum class TWait { None, Timer, Work, Transfer };

  static void Enter() noexcept;
  static int OnSocket(CURL* pEasy, curl_socket_t pSocket, int pWhat, void* pUser,
                      void* pSocketData);
  static int OnTimer(CURLM* pMulti, long pTimeoutMs, void* pUser);

  void Suspend(TWait pWait, std::optional<TClock::time_point> pWake);
  void MakeReady(TFiber& pFiber);
  void Resume(TFiber& pFiber);
  void TakeMessages();
  void Dispatch(int pSocket, std::uint32_t pEvents, int& pRunning);
  // pSocket's entry, the table grown as needed; nullptr without memory for it.
  TSocketState* Track(curl_socket_t pSocket) noexcept;
  int PollTimeout(TClock::time_point pNow) const;

  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  CURLM* FMulti = nullptr;
};

}  // namespace orbisto
