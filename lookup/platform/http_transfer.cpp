/*
 * Runs one libcurl transfer to its end while its callbacks gather the answer in a TTransfer. They
 * store or pass on the bytes, flag why they stopped a transfer, and note the stage reached and the
 * time of the last activity. WaitForTransfer drives the multi handle itself or, in a fiber whose
 * loop has that same handle, leaves this to the loop. Both ways test the limits between steps
 * against what the callbacks noted. A passed limit is thrown, while the transfer's own result,
 * good or bad, is returned as a code.
 */
#include "lookup/platform/http_transfer.h"

#include <sys/socket.h>
#include <unistd.h>
#include "lookup/platform/curl_loader.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "lookup/platform/http_internal.h"

namespace orbisto {

namespace {

using enum TOrbistoTransportCause;

// False ends the transfer, with SinkOverflow or SinkRefused telling why. The chunk that crosses
// the cap is not delivered: with a cap of 100 and 90 bytes passed on, a chunk of 20 makes 110 and
// is dropped whole. A cap of 0 means none.
bool SinkBody(TTransfer& pTransfer, std::string_view pChunk) {
  if (pTransfer.SinkBytes == 0 && pTransfer.ContentLength < 0) {
    for (const TNameValuePair& header : pTransfer.Headers) {
      if (SameText(header.Name, "Content-Length")) {
        std::int64_t length = -1;
        const auto [end, error] =
            std::from_chars(header.Value.data(), header.Value.data() + header.Value.size(), length);
        // The whole value must be a number: "12a" leaves ContentLength negative, which the sink is
        // then given.
        if (error == std::errc() && end == header.Value.data() + header.Value.size()) {
          pTransfer.ContentLength = length;
        }
        break;
      }
    }
  }
  pTransfer.SinkBytes += pChunk.size();
  if (pTransfer.SinkCap != 0 && pTransfer.SinkBytes > pTransfer.SinkCap) {
    pTransfer.SinkOverflow = true;
    return false;
  }
  try {
    if ((*pTransfer.Sink)(pChunk, pTransfer.ContentLength)) {
      return true;
    }
  } catch (...) {
  }
  // A sink that throws counts as one that refused, since an exception must not unwind through
  // libcurl's C code.
  pTransfer.SinkRefused = true;
  return false;
}

}  // namespace

std::size_t OnHeader(char* pData, std::size_t pSize, std::size_t pCount, void* pUser) {
  auto* t = static_cast<TTransfer*>(pUser);
  const std::size_t bytes = pSize * pCount;
  t->Arrived();
  const std::size_t limit = AnswerLimit();
  // The first test keeps the subtraction from wrapping around should the count already be above
  // the limit.
  if (t->HeaderBytes > limit || bytes > limit - t->HeaderBytes) {
    t->Overflow = true;
    return 0;
  }
  t->HeaderBytes += bytes;
  try {
    t->HeaderLine(std::string_view(pData, bytes));
  } catch (...) {
    // Returning fewer bytes than were offered makes libcurl end the transfer; the flag keeps the
    // real reason.
    t->CallbackFailed = true;
    return 0;
  }
  return bytes;
}

std::size_t OnBody(char* pData, std::size_t pSize, std::size_t pCount, void* pUser) {
  auto* t = static_cast<TTransfer*>(pUser);
  const std::size_t bytes = pSize * pCount;
  t->Arrived();
  // The sink gets the body of a 200 only. That of another status, say 404, is kept in Body under
  // the answer limit.
  if (t->Sink != nullptr && t->Status == 200) {
    return SinkBody(*t, std::string_view(pData, bytes)) ? bytes : 0;
  }
  try {
    if (!AppendWithinCap(t->Body, std::string_view(pData, bytes))) {
      t->Overflow = true;
      return 0;
    }
  } catch (...) {
    t->CallbackFailed = true;
    return 0;
  }
  return bytes;
}

int OnSocket(void* pUser, curl_socket_t, curlsocktype) {
  // A socket is opened for a known address, so the name, or the proxy's name, has been resolved by
  // now.
  static_cast<TTransfer*>(pUser)->Resolved = true;
  return CURL_SOCKOPT_OK;
}

curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* pAddress) {
  const curl_socket_t socket = ::socket(pAddress->family, pAddress->socktype, pAddress->protocol);
  if (socket != CURL_SOCKET_BAD) {
    TNetEventLoop::SocketOpened(socket);
  }
  return socket;
}

int OnCloseSocket(void*, curl_socket_t pSocket) {
  // The loop is told before the close, because afterwards the system may give the same number to a
  // new socket.
  TNetEventLoop::SocketClosing(pSocket);
  return ::close(pSocket);
}

// Called when the connection is ready and the request is about to go out, so the response limit
// counts from here and not from the start of connecting.
int OnConnected(void* pUser, char*, char*, int, int) {
  auto* t = static_cast<TTransfer*>(pUser);
  t->Resolved = true;  // a reused connection opens no socket
  t->Connected = true;
  t->LastActivity = TNetEventLoop::Now();
  return CURL_PREREQFUNC_OK;
}

namespace {

// While a cancel token is bound, the wait is cut into slices this long to look at it.
constexpr long kCancelSliceMs = 20;

// Raises the failure when a limit has passed; otherwise the milliseconds the wait may last
// before one can.
long CheckLimits(const TTransfer& pTransfer, const TLimits& pLimits, TClock::time_point pNow) {
  if (pLimits.Cancel != nullptr && pLimits.Cancel->Cancelled()) {
    throw NetFailure("Operation cancelled", Cancelled);
  }
  long waitMs = pLimits.Cancel != nullptr ? kCancelSliceMs : 1000;
  const auto until = [&](TClock::time_point pLimit) {
    waitMs = std::min<long>(
        waitMs,
        static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(pLimit - pNow).count()));
  };
  if (pLimits.Deadline) {
    if (pNow >= *pLimits.Deadline) {
      throw NetFailure(
          "Operation exceeded the deadline of " + std::to_string(pLimits.DeadlineMs) + " ms",
          Deadline);
    }
    until(*pLimits.Deadline);
  }
  // Zero or less turns this limit off. With a limit of 500 ms and the last activity at 2000, the
  // stall comes at 2500, so at 2300 the wait is at most 200 ms.
  if (pTransfer.Connected && pLimits.Response > 0) {
    const TClock::time_point stall =
        pTransfer.LastActivity + std::chrono::milliseconds(pLimits.Response);
    if (pNow >= stall) {
      throw NetFailure(pTransfer.AnyByte
                           ? "The answer stalled for " + std::to_string(pLimits.Response) + " ms"
                           : "No answer within " + std::to_string(pLimits.Response) + " ms",
                       ReceiveStall);
    }
    until(stall);
  }
  return waitMs;
}

// A slow upload is progress too.
void NoteUpload(CURL* pEasy, TTransfer& pTransfer, curl_off_t& pUploaded, TClock::time_point pNow) {
  curl_off_t up = 0;
  // Only a changed count moves LastActivity, so an upload that stands still does stall.
  if (curl_easy_getinfo(pEasy, CURLINFO_SIZE_UPLOAD_T, &up) == CURLE_OK && up != pUploaded) {
    pUploaded = up;
    pTransfer.LastActivity = pNow;
  }
}

// In a fiber, the loop drives the transfer with all the others on its thread; this one only
// looks at its limits whenever it wakes.
CURLcode WaitInLoop(TNetEventLoop& pLoop, CURL* pEasy, TTransfer& pTransfer,
                    const TLimits& pLimits) {
  pLoop.Watch(pEasy);
  // Unwatches on every way out, also when CheckLimits throws.
  struct TUnwatch {
    TNetEventLoop& Loop;
    CURL* Easy;
    ~TUnwatch() { Loop.Unwatch(Easy); }
  } unwatch{pLoop, pEasy};
  curl_off_t uploaded = 0;
  while (true) {
    // Looked at before the limits, so a transfer that has finished is not reported as late.
    if (const std::optional<CURLcode> result = pLoop.Result(pEasy)) {
      return *result;
    }
    const TClock::time_point now = TClock::now();
    NoteUpload(pEasy, pTransfer, uploaded, now);
    const long waitMs = CheckLimits(pTransfer, pLimits, now);
    pLoop.AwaitTransfer(now + std::chrono::milliseconds(waitMs));
  }
}

}  // namespace

CURLcode WaitForTransfer(CURLM* pMulti, CURL* pEasy, TTransfer& pTransfer, const TLimits& pLimits) {
  // A token cancelled (or a deadline passed) before this hop: nothing is sent.
  CheckLimits(pTransfer, pLimits, TClock::now());
  // The loop drives only its own multi handle; with another one, the code below blocks the thread
  // even in a fiber.
  if (TNetEventLoop* loop = TNetEventLoop::InFiber(); loop != nullptr && loop->Multi() == pMulti) {
    return WaitInLoop(*loop, pEasy, pTransfer, pLimits);
  }
  curl_off_t uploaded = 0;
  while (true) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(pMulti, &running);
    if (mc != CURLM_OK) {
      throw ENetHTTPClientException(curl_multi_strerror(mc));
    }
    int queued = 0;
    // Reading a message removes it, and one for another handle is dropped here, so pEasy should be
    // the only transfer in pMulti on this path.
    while (CURLMsg* msg = curl_multi_info_read(pMulti, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == pEasy) {
        return msg->data.result;
      }
    }
    // Tested after the messages, because a transfer that has just finished also brings the count
    // to 0.
    if (running == 0) {
      throw ENetHTTPClientException("The transfer ended without a result");
    }
    const TClock::time_point now = TClock::now();
    NoteUpload(pEasy, pTransfer, uploaded, now);
    long waitMs = CheckLimits(pTransfer, pLimits, now);
    long curlWait = -1;
    // libcurl's own timer can shorten the wait: a limit 1000 ms away and a timer of 150 give 150.
    // A timer of -1 means none is set, and 0 skips the poll to call curl_multi_perform again at
    // once.
    if (curl_multi_timeout(pMulti, &curlWait) == CURLM_OK && curlWait >= 0) {
      waitMs = std::min(waitMs, curlWait);
    }
    if (waitMs > 0) {
      const CURLMcode pc = curl_multi_poll(pMulti, nullptr, 0, static_cast<int>(waitMs), nullptr);
      if (pc != CURLM_OK) {
        throw ENetHTTPClientException(curl_multi_strerror(pc));
      }
    }
  }
}

}  // namespace orbisto
