// A batch's jobs on their way through the chain, and what the event loops made for them on
// their way back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <orbisto/batch.h>
#include <orbisto/cancel.h>
#include "lookup/core/address/ip_address.h"

namespace orbisto {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Cancel only sets a flag (so a signal handler may call it): every wait looks at it this
// often, well inside the 100 ms a cancel may take.
constexpr auto kCancelPoll = 20ms;

struct TReturns;

// An offline service's answer for a job, looked up with the rest of its turn before the job
// itself is processed.
struct TAhead {
  bool Ready = false;
  std::shared_ptr<IOrbistoResponse> Record;
  std::shared_ptr<const EOrbistoRequestException> Error;
  TClock::duration Elapsed{};
};

struct TJob {
  std::size_t Index = 0;
  std::string Address;  // as read
  std::string Query;    // what the services are asked: its canonical form
  bool Checked = true;  // false: an offline first stage checks it, off the reading thread
  std::optional<TIPAddress> Parsed;  // set by that check
  std::size_t Stage = 0;             // the chain's service now asked
  int Retried = 0;                   // retries made at that service
  TClock::time_point NotBefore{};
  std::vector<TOrbistoAttempt> Attempts;
  std::shared_ptr<IOrbistoResponse> Record;
  std::shared_ptr<const EOrbistoRequestException> Error;
  TReturns* Home = nullptr;  // the event loop whose fiber finished it
  TAhead Ahead;
};
using TJobPtr = std::unique_ptr<TJob>;

// What an event loop's fiber built for a job, delivered and done with, on its way back to
// that loop: its thread frees it, since a free on another thread contends for the lock of
// the allocating thread's arena (the job itself is the reader's, and stays). Handed over in
// blocks, once per turn.
struct TLoopMade {
  std::shared_ptr<IOrbistoResponse> Record;
  std::shared_ptr<const EOrbistoRequestException> Error;
  std::vector<TOrbistoAttempt> Attempts;
};

struct TReturns : std::enable_shared_from_this<TReturns> {
  std::mutex Mutex;
  std::vector<TLoopMade> Made;
  // Records a sink kept and let go of on another thread (the command's formatting threads).
  std::vector<std::shared_ptr<IOrbistoResponse>> Records;
  std::atomic<bool> Any{false};
  bool Open = true;        // under Mutex: the loop runs and frees what comes back
  std::thread::id Thread;  // the loop's, set before it makes any record

  void Give(std::vector<TLoopMade>& pMade) {
    {
      std::lock_guard lock(Mutex);
      if (Made.empty()) {
        Made.swap(pMade);
      } else {
        std::move(pMade.begin(), pMade.end(), std::back_inserter(Made));
      }
      Any.store(true, std::memory_order_release);
    }
    pMade.clear();
  }
  // The last hold on pRecord, from any thread: freed here on the loop's own thread or once
  // the loop has ended, otherwise left for the loop.
  void Take(std::shared_ptr<IOrbistoResponse>& pRecord) noexcept {
    if (std::this_thread::get_id() != Thread) {
      std::lock_guard lock(Mutex);
      if (Open) {
        try {
          Records.push_back(std::move(pRecord));
          Any.store(true, std::memory_order_release);
          return;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    pRecord.reset();
  }
  // On the loop's thread.
  void Free() {
    if (!Any.load(std::memory_order_acquire)) {
      return;
    }
    std::vector<TLoopMade> made;
    std::vector<std::shared_ptr<IOrbistoResponse>> records;
    {
      std::lock_guard lock(Mutex);
      made.swap(Made);
      records.swap(Records);
      Any.store(false, std::memory_order_relaxed);
    }
  }
  // As the loop ends: whatever comes back later is freed where it is let go of.
  void Close() {
    {
      std::lock_guard lock(Mutex);
      Open = false;
    }
    Any.store(true, std::memory_order_relaxed);
    Free();
  }
};

// The deleter of the record a loop hands out: the last hold on it sends it home.
struct TSendHome {
  std::shared_ptr<IOrbistoResponse> Record;
  std::shared_ptr<TReturns> Home;
  void operator()(IOrbistoResponse*) noexcept { Home->Take(Record); }
};

TOrbistoAttempt AttemptOf(TOrbistoProviderKind pKind, std::string_view pID,
                          const EOrbistoRequestException* pError, TClock::duration pElapsed);

// Waits until pUntil, or less when the token is cancelled; false when it was. A fiber gives
// its thread back to the loop meanwhile.
bool SleepUnlessCancelled(const TOrbistoCancelToken& pToken, TClock::time_point pUntil);

std::shared_ptr<const EOrbistoRequestException> Failure(
    const std::string& pProvider, const std::string& pMessage,
    TOrbistoExceptionKind pKind = orbEXCEPTION_UNKNOWN);

}  // namespace orbisto
