#include "lookup/platform/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

// The sanitizers follow a switch of stacks only when told of it.
#if defined(__SANITIZE_ADDRESS__)
#define ORBISTO_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORBISTO_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ORBISTO_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORBISTO_FIBER_TSAN 1
#endif
#endif
#ifdef ORBISTO_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef ORBISTO_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace orbisto {

namespace {

// Room for a lookup's deepest path (parsing, error wrapping, unwinding); only the pages
// touched are ever backed, and the lowest one is a guard.
constexpr std::size_t kStackBytes = 512u << 10;
constexpr std::size_t kGuardBytes = 4096;
// The longest epoll wait: nothing relies on it, it only bounds a missed wake-up.
constexpr int kLongestPollMs = 1000;
constexpr int kEventsPerPoll = 256;

thread_local TNetEventLoop* tLoop = nullptr;

}  // namespace

namespace {

// glibc's ucontext: portable, and its switch keeps a shadow stack in step where the CPU
// has one. It also saves and restores the signal mask, a system call each way; measured,
// that is within the noise of a whole exchange.
struct TStackContext {
  ucontext_t Context{};
};

bool PrepareStack(TStackContext& pContext, void* pStack, std::size_t pSize, void (*pEntry)()) {
  if (::getcontext(&pContext.Context) != 0) {
    return false;
  }
  pContext.Context.uc_stack.ss_sp = pStack;
  pContext.Context.uc_stack.ss_size = pSize;
  pContext.Context.uc_link = nullptr;
  ::makecontext(&pContext.Context, pEntry, 0);
  return true;
}

void SwitchStack(TStackContext& pFrom, const TStackContext& pTo) noexcept {
  ::swapcontext(&pFrom.Context, &pTo.Context);
}

}  // namespace

struct TNetEventLoop::TFiber {
  TStackContext Context;
  void* Stack = nullptr;
  std::function<void()> Work;
  std::unique_ptr<TFiberLocal> Local;
  TWait Wait = TWait::None;
  bool Queued = false;
  bool Done = false;
  bool HasTimer = false;
  std::multimap<TClock::time_point, TFiber*>::iterator Timer;
  // The timer's node once off the list, for the next wait: a wait costs no allocation.
  std::multimap<TClock::time_point, TFiber*>::node_type SpareTimer;
  CURL* Watched = nullptr;  // its transfer in flight, and that transfer's result once ended
  std::optional<CURLcode> Result;
  void* FakeStack = nullptr;    // AddressSanitizer's, while the fiber is switched out
  void* ThreadState = nullptr;  // ThreadSanitizer's

  ~TFiber() {
#ifdef ORBISTO_FIBER_TSAN
    if (ThreadState != nullptr) {
      __tsan_destroy_fiber(ThreadState);
    }
#endif
    if (Stack != nullptr) {
      ::munmap(Stack, kStackBytes);
    }
  }
};

// What the loop knows of one socket, handed to libcurl with curl_multi_assign while it
// watches the socket and given to epoll as the event's pointer. A connection's socket (Ours:
// opened and closed through SocketOpened and SocketClosing) stays registered while libcurl
// has it idle in its cache: only a wanted one is handed to libcurl, and an idle one that
// stirs (the peer closing it) leaves epoll then.
struct TNetEventLoop::TSocket {
  curl_socket_t Fd = CURL_SOCKET_BAD;
  std::uint32_t Events = 0;  // registered; 0: not in epoll
  bool Wanted = false;       // libcurl watches it and holds this entry for it
  bool Ours = false;
  bool Gone = false;  // closed or let go: events still pending for it are dropped
};

struct TNetEventLoop::TImpl {
  int Epoll = -1;
  int Event = -1;
  long KeptConnections = 0;
  // The sockets the loop knows, by descriptor: libcurl forgets its entry for a socket once
  // it stops watching it, and finds it here when it takes the socket again.
  std::unordered_map<curl_socket_t, std::unique_ptr<TSocket>> Sockets;
  // Entries let go of in this turn, freed once the events of its wait are dispatched.
  std::vector<std::unique_ptr<TSocket>> Released;
  TStackContext Main;
  std::vector<std::unique_ptr<TFiber>> Fibers;
  std::deque<TFiber*> Ready;
  std::multimap<TClock::time_point, TFiber*> Timers;
  std::vector<TFiber*> WorkWaiters;
  std::vector<TFiber*> Waking;  // WakeWorkWaiters' list, kept for its room
  std::optional<TClock::time_point> CurlTimer;
  // While libcurl runs the transfers' callbacks after a wait: the time the wait ended.
  std::optional<TClock::time_point> DispatchTime;
  TFiber* Current = nullptr;
  std::function<void()> BeforePoll;
  // A Notify writes the eventfd only while the loop sleeps in epoll; otherwise the loop
  // finds the flag before it sleeps.
  std::atomic<bool> Notified{false};
  std::atomic<bool> Sleeping{false};
  // The loop's own stack and sanitizer state, for switching back to it.
  const void* MainBottom = nullptr;
  std::size_t MainSize = 0;
  void* MainFakeStack = nullptr;
  void* MainThreadState = nullptr;
};

namespace {

// Called on the stack being left, just before the switch; pSave is null when that stack
// is finished for good.
void LeaveStack([[maybe_unused]] void** pSave, [[maybe_unused]] const void* pBottom,
                [[maybe_unused]] std::size_t pSize, [[maybe_unused]] void* pThreadState) {
#ifdef ORBISTO_FIBER_ASAN
  __sanitizer_start_switch_fiber(pSave, pBottom, pSize);
#endif
#ifdef ORBISTO_FIBER_TSAN
  __tsan_switch_to_fiber(pThreadState, 0);
#endif
}

// Called on the stack just entered, right after the switch.
void EnterStack([[maybe_unused]] void* pSaved, [[maybe_unused]] const void** pOldBottom,
                [[maybe_unused]] std::size_t* pOldSize) {
#ifdef ORBISTO_FIBER_ASAN
  __sanitizer_finish_switch_fiber(pSaved, pOldBottom, pOldSize);
#endif
}

}  // namespace

TNetEventLoop::TNetEventLoop(CURLM* pMulti, long pKeptConnections)
    : FImpl(std::make_unique<TImpl>()), FMulti(pMulti) {
  FImpl->KeptConnections = pKeptConnections;
  FImpl->Epoll = ::epoll_create1(EPOLL_CLOEXEC);
  FImpl->Event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FImpl->Epoll < 0 || FImpl->Event < 0) {
    if (FImpl->Epoll >= 0) {
      ::close(FImpl->Epoll);
    }
    if (FImpl->Event >= 0) {
      ::close(FImpl->Event);
    }
    throw std::runtime_error("The event loop could not be created");
  }
  // The eventfd is the one entry without a socket.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  ::epoll_ctl(FImpl->Epoll, EPOLL_CTL_ADD, FImpl->Event, &event);
  curl_multi_setopt(FMulti, CURLMOPT_SOCKETFUNCTION, &TNetEventLoop::OnSocket);
  curl_multi_setopt(FMulti, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(FMulti, CURLMOPT_TIMERFUNCTION, &TNetEventLoop::OnTimer);
  curl_multi_setopt(FMulti, CURLMOPT_TIMERDATA, this);
}

TNetEventLoop::~TNetEventLoop() {
  // The thread's multi handle outlives the loop: it must not call back into it.
  curl_multi_setopt(FMulti, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(FMulti, CURLMOPT_SOCKETDATA, nullptr);
  curl_multi_setopt(FMulti, CURLMOPT_TIMERFUNCTION, nullptr);
  curl_multi_setopt(FMulti, CURLMOPT_TIMERDATA, nullptr);
  // Nor hand a later loop an entry of this one.
  for (const auto& [fd, socket] : FImpl->Sockets) {
    if (socket->Wanted) {
      curl_multi_assign(FMulti, fd, nullptr);
    }
  }
  FImpl->Fibers.clear();
  ::close(FImpl->Epoll);
  ::close(FImpl->Event);
}

void TNetEventLoop::Spawn(std::function<void()> pWork) {
  auto fiber = std::make_unique<TFiber>();
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    throw std::bad_alloc();
  }
  fiber->Stack = stack;
  ::mprotect(stack, kGuardBytes, PROT_NONE);
  fiber->Work = std::move(pWork);
  if (!PrepareStack(fiber->Context, stack, kStackBytes, &TNetEventLoop::Enter)) {
    throw std::runtime_error("The event loop could not start a fiber");
  }
  FImpl->Fibers.push_back(std::move(fiber));
  // Each fiber keeps its connection idle between exchanges.
  curl_multi_setopt(
      FMulti, CURLMOPT_MAXCONNECTS,
      std::max<long>(FImpl->KeptConnections, static_cast<long>(FImpl->Fibers.size())));
  MakeReady(*FImpl->Fibers.back());
}

void TNetEventLoop::SetBeforePoll(std::function<void()> pHook) {
  FImpl->BeforePoll = std::move(pHook);
}

void TNetEventLoop::Enter() noexcept {
  TImpl& impl = *tLoop->FImpl;
  EnterStack(nullptr, &impl.MainBottom, &impl.MainSize);
  TFiber& fiber = *impl.Current;
  try {
    fiber.Work();
  } catch (...) {
    // As on a thread of its own: nothing may escape an exchange's worker.
    std::terminate();
  }
  fiber.Work = nullptr;
  fiber.Done = true;
  // For good: the loop frees this stack once it is back.
  LeaveStack(nullptr, impl.MainBottom, impl.MainSize, impl.MainThreadState);
  SwitchStack(fiber.Context, impl.Main);
  std::terminate();  // never resumed
}

void TNetEventLoop::Run() {
  TNetEventLoop* const previous = std::exchange(tLoop, this);
  struct TRestore {
    TNetEventLoop* Previous;
    ~TRestore() { tLoop = Previous; }
  } restore{previous};
  epoll_event events[kEventsPerPoll];
  while (!FImpl->Fibers.empty()) {
    while (!FImpl->Ready.empty()) {
      TFiber* fiber = FImpl->Ready.front();
      FImpl->Ready.pop_front();
      fiber->Queued = false;
      Resume(*fiber);
    }
    if (FImpl->BeforePoll) {
      FImpl->BeforePoll();
    }
    if (FImpl->Fibers.empty()) {
      break;
    }
    FImpl->Sleeping.store(true);
    const bool notified = FImpl->Notified.exchange(false);
    const int ready = ::epoll_wait(FImpl->Epoll, events, kEventsPerPoll,
                                   notified ? 0 : PollTimeout(TClock::now()));
    FImpl->Sleeping.store(false);
    if (notified || FImpl->Notified.exchange(false)) {
      WakeWorkWaiters();
    }
    int running = 0;
    FImpl->DispatchTime = TClock::now();
    for (int i = 0; i < ready; ++i) {
      Dispatch(static_cast<TSocket*>(events[i].data.ptr), events[i].events, running);
    }
    const auto now = TClock::now();
    FImpl->DispatchTime = now;
    if (FImpl->CurlTimer && *FImpl->CurlTimer <= now) {
      FImpl->CurlTimer.reset();
      curl_multi_socket_action(FMulti, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    FImpl->DispatchTime.reset();
    FImpl->Released.clear();
    TakeMessages();
    while (!FImpl->Timers.empty() && FImpl->Timers.begin()->first <= now) {
      MakeReady(*FImpl->Timers.begin()->second);
    }
  }
}

void TNetEventLoop::Dispatch(TSocket* pSocket, std::uint32_t pEvents, int& pRunning) {
  if (pSocket == nullptr) {
    std::uint64_t count = 0;
    while (::read(FImpl->Event, &count, sizeof count) > 0) {
    }
    WakeWorkWaiters();
    return;
  }
  if (pSocket->Gone) {
    return;  // closed by an earlier event of this wait
  }
  if (!pSocket->Wanted) {
    // Idle in libcurl's cache: libcurl finds out for itself whether the connection still
    // works when it takes it again.
    Watch(*pSocket, 0);
    return;
  }
  int flags = 0;
  if ((pEvents & EPOLLIN) != 0) {
    flags |= CURL_CSELECT_IN;
  }
  if ((pEvents & EPOLLOUT) != 0) {
    flags |= CURL_CSELECT_OUT;
  }
  if ((pEvents & (EPOLLERR | EPOLLHUP)) != 0) {
    flags |= CURL_CSELECT_ERR;
  }
  curl_multi_socket_action(FMulti, pSocket->Fd, flags, &pRunning);
}

// pSocket registered for pEvents (0: out of epoll).
void TNetEventLoop::Watch(TSocket& pSocket, std::uint32_t pEvents) noexcept {
  if (pSocket.Events == pEvents) {
    return;
  }
  const int epoll = FImpl->Epoll;
  if (pEvents == 0) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, pSocket.Fd, nullptr);
  } else {
    epoll_event event{};
    event.events = pEvents;
    event.data.ptr = &pSocket;
    // A socket closed behind the loop's back (not one of ours) leaves epoll by itself, so
    // either operation may be the wrong one: the other is tried.
    const bool known = pSocket.Events != 0;
    if (::epoll_ctl(epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, pSocket.Fd, &event) != 0) {
      ::epoll_ctl(epoll, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, pSocket.Fd, &event);
    }
  }
  pSocket.Events = pEvents;
}

// pSocket's entry off the table; freed after this turn's events, which may still name it.
void TNetEventLoop::Forget(TSocket& pSocket) noexcept {
  const auto found = FImpl->Sockets.find(pSocket.Fd);
  if (found == FImpl->Sockets.end() || found->second.get() != &pSocket) {
    return;
  }
  pSocket.Gone = true;
  try {
    FImpl->Released.push_back(std::move(found->second));
  } catch (const std::bad_alloc&) {
    // Kept in the table rather than freed under a pending event; a later socket of the
    // same number replaces it.
    return;
  }
  FImpl->Sockets.erase(found);
}

int TNetEventLoop::PollTimeout(TClock::time_point pNow) const {
  if (!FImpl->Ready.empty()) {
    return 0;
  }
  auto wake = pNow + std::chrono::milliseconds(kLongestPollMs);
  if (FImpl->CurlTimer) {
    wake = std::min(wake, *FImpl->CurlTimer);
  }
  if (!FImpl->Timers.empty()) {
    wake = std::min(wake, FImpl->Timers.begin()->first);
  }
  if (wake <= pNow) {
    return 0;
  }
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - pNow).count());
}

void TNetEventLoop::TakeMessages() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(FMulti, &queued)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    CURL* easy = message->easy_handle;
    void* owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    auto* fiber = static_cast<TFiber*>(owner);
    if (fiber == nullptr || fiber->Watched != easy) {
      continue;
    }
    fiber->Result = message->data.result;
    if (fiber->Wait == TWait::Transfer) {
      MakeReady(*fiber);
    }
  }
}

void TNetEventLoop::Resume(TFiber& pFiber) {
  FImpl->Current = &pFiber;
#ifdef ORBISTO_FIBER_TSAN
  if (pFiber.ThreadState == nullptr) {
    pFiber.ThreadState = __tsan_create_fiber(0);
  }
  FImpl->MainThreadState = __tsan_get_current_fiber();
#endif
  LeaveStack(&FImpl->MainFakeStack, pFiber.Stack, kStackBytes, pFiber.ThreadState);
  SwitchStack(FImpl->Main, pFiber.Context);
  EnterStack(FImpl->MainFakeStack, nullptr, nullptr);
  FImpl->Current = nullptr;
  if (pFiber.Done) {
    auto& fibers = FImpl->Fibers;
    fibers.erase(std::find_if(fibers.begin(), fibers.end(),
                              [&](const auto& pOwned) { return pOwned.get() == &pFiber; }));
  }
}

void TNetEventLoop::Suspend(TWait pWait, std::optional<TClock::time_point> pWake) {
  TFiber& fiber = *FImpl->Current;
  fiber.Wait = pWait;
  if (pWake) {
    if (fiber.SpareTimer) {
      fiber.SpareTimer.key() = *pWake;
      fiber.Timer = FImpl->Timers.insert(std::move(fiber.SpareTimer));
    } else {
      fiber.Timer = FImpl->Timers.emplace(*pWake, &fiber);
    }
    fiber.HasTimer = true;
  }
  if (pWait == TWait::Work) {
    FImpl->WorkWaiters.push_back(&fiber);
  }
  LeaveStack(&fiber.FakeStack, FImpl->MainBottom, FImpl->MainSize, FImpl->MainThreadState);
  SwitchStack(fiber.Context, FImpl->Main);
  EnterStack(fiber.FakeStack, &FImpl->MainBottom, &FImpl->MainSize);
}

void TNetEventLoop::MakeReady(TFiber& pFiber) {
  if (pFiber.Queued) {
    return;
  }
  if (pFiber.HasTimer) {
    pFiber.SpareTimer = FImpl->Timers.extract(pFiber.Timer);
    pFiber.HasTimer = false;
  }
  if (pFiber.Wait == TWait::Work) {
    auto& waiters = FImpl->WorkWaiters;
    waiters.erase(std::remove(waiters.begin(), waiters.end(), &pFiber), waiters.end());
  }
  pFiber.Wait = TWait::None;
  pFiber.Queued = true;
  FImpl->Ready.push_back(&pFiber);
}

void TNetEventLoop::Notify() noexcept {
  if (FImpl->Notified.exchange(true) || !FImpl->Sleeping.load()) {
    return;  // woken already, or it looks at the flag before it sleeps
  }
  const std::uint64_t one = 1;
  // A full counter already wakes the loop.
  [[maybe_unused]] const ssize_t written = ::write(FImpl->Event, &one, sizeof one);
}

TNetEventLoop* TNetEventLoop::InFiber() noexcept {
  return tLoop != nullptr && tLoop->FImpl->Current != nullptr ? tLoop : nullptr;
}

std::unique_ptr<TNetEventLoop::TFiberLocal>* TNetEventLoop::FiberLocal() noexcept {
  return tLoop != nullptr && tLoop->FImpl->Current != nullptr ? &tLoop->FImpl->Current->Local
                                                              : nullptr;
}

void TNetEventLoop::SleepUntil(TClock::time_point pWake) {
  Suspend(TWait::Timer, pWake);
}

void TNetEventLoop::WaitForWork(TClock::time_point pWake) {
  Suspend(TWait::Work, pWake);
}

void TNetEventLoop::WakeWorkWaiters() {
  std::vector<TFiber*>& waiters = FImpl->Waking;
  waiters.swap(FImpl->WorkWaiters);
  for (TFiber* fiber : waiters) {
    fiber->Wait = TWait::None;  // already off the list
    MakeReady(*fiber);
  }
  waiters.clear();
}

// A fiber has one transfer at a time: the handle names its fiber, so finding it costs no
// table.
void TNetEventLoop::Watch(CURL* pEasy) {
  TFiber& fiber = *FImpl->Current;
  fiber.Watched = pEasy;
  fiber.Result.reset();
  curl_easy_setopt(pEasy, CURLOPT_PRIVATE, static_cast<void*>(&fiber));
}

void TNetEventLoop::Unwatch(CURL* pEasy) noexcept {
  TFiber* fiber = FImpl->Current;
  if (fiber != nullptr && fiber->Watched == pEasy) {
    fiber->Watched = nullptr;
    fiber->Result.reset();
  }
  curl_easy_setopt(pEasy, CURLOPT_PRIVATE, static_cast<void*>(nullptr));
}

std::optional<CURLcode> TNetEventLoop::Result(CURL* pEasy) const {
  const TFiber* fiber = FImpl->Current;
  if (fiber == nullptr || fiber->Watched != pEasy) {
    return std::nullopt;
  }
  return fiber->Result;
}

TNetEventLoop::TClock::time_point TNetEventLoop::Now() noexcept {
  if (tLoop != nullptr && tLoop->FImpl->Current == nullptr && tLoop->FImpl->DispatchTime) {
    return *tLoop->FImpl->DispatchTime;
  }
  return TClock::now();
}

void TNetEventLoop::AwaitTransfer(TClock::time_point pWake) {
  Suspend(TWait::Transfer, pWake);
}

int TNetEventLoop::OnSocket(CURL*, curl_socket_t pSocket, int pWhat, void* pUser,
                            void* pSocketData) {
  auto& loop = *static_cast<TNetEventLoop*>(pUser);
  if (pSocket < 0) {
    return 0;
  }
  auto* socket = static_cast<TSocket*>(pSocketData);
  if (pWhat == CURL_POLL_REMOVE) {
    if (socket == nullptr) {
      return 0;
    }
    // libcurl forgets its entry now. A connection's socket stays registered for its next
    // transfer; any other may be closed without the loop hearing of it, and a later socket
    // with its number must not seem registered.
    socket->Wanted = false;
    if (!socket->Ours) {
      loop.Watch(*socket, 0);
      loop.Forget(*socket);
    }
    return 0;
  }
  if (socket == nullptr) {
    // New to libcurl's table, or taken again from its cache: a connection's socket is known.
    try {
      auto& entry = loop.FImpl->Sockets[pSocket];
      if (!entry) {
        entry = std::make_unique<TSocket>();
        entry->Fd = pSocket;
      }
      socket = entry.get();
    } catch (const std::bad_alloc&) {
      return -1;
    }
    if (curl_multi_assign(loop.FMulti, pSocket, socket) != CURLM_OK) {
      return -1;
    }
    socket->Wanted = true;
  }
  loop.Watch(*socket, (pWhat == CURL_POLL_IN || pWhat == CURL_POLL_INOUT ? EPOLLIN : 0u) |
                          (pWhat == CURL_POLL_OUT || pWhat == CURL_POLL_INOUT ? EPOLLOUT : 0u));
  return 0;
}

void TNetEventLoop::SocketOpened(curl_socket_t pSocket) noexcept {
  if (tLoop == nullptr || pSocket < 0) {
    return;
  }
  // Without memory for its entry it is not ours: it leaves epoll at each transfer's end.
  try {
    auto& entry = tLoop->FImpl->Sockets[pSocket];
    if (entry) {
      // A number whose close the loop never heard of.
      entry->Gone = true;
      tLoop->FImpl->Released.push_back(std::move(entry));
    }
    entry = std::make_unique<TSocket>();
    entry->Fd = pSocket;
    entry->Ours = true;
  } catch (const std::bad_alloc&) {
    tLoop->FImpl->Sockets.erase(pSocket);
  }
}

void TNetEventLoop::SocketClosing(curl_socket_t pSocket) noexcept {
  if (tLoop == nullptr || pSocket < 0) {
    return;
  }
  const auto found = tLoop->FImpl->Sockets.find(pSocket);
  if (found != tLoop->FImpl->Sockets.end()) {
    // Closing takes it out of epoll.
    found->second->Events = 0;
    if (found->second->Wanted) {
      curl_multi_assign(tLoop->FMulti, pSocket, nullptr);
    }
    tLoop->Forget(*found->second);
  }
}

int TNetEventLoop::OnTimer(CURLM*, long pTimeoutMs, void* pUser) {
  auto& loop = *static_cast<TNetEventLoop*>(pUser);
  if (pTimeoutMs < 0) {
    loop.FImpl->CurlTimer.reset();
  } else {
    loop.FImpl->CurlTimer = TClock::now() + std::chrono::milliseconds(pTimeoutMs);
  }
  return 0;
}

}  // namespace orbisto
