// One transfer (one hop of a redirect chain): what it gathers as libcurl calls back, the
// limits it runs under, and the wait for its end.
#pragma once

#include "lookup/platform/curl_loader.h"

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <orbisto/cancel.h>
#include "lookup/platform/event_loop.h"
#include "lookup/platform/http.h"
#include "lookup/platform/text.h"

namespace orbisto {

using TClock = std::chrono::steady_clock;

struct TTransfer {
  // The client's sink while one is set; its 200 bodies go there.
  const std::function<bool(std::string_view, std::int64_t)>* Sink = nullptr;
  std::uint64_t SinkCap = 0;
  std::uint64_t SinkBytes = 0;
  std::int64_t ContentLength = -1;
  int Status = 0;
  bool SinkOverflow = false;
  bool SinkRefused = false;
  std::string Body;
  TNetHeaders Headers;
  std::string Version;
  std::string Reason;
  std::size_t HeaderBytes = 0;  // each kind kept under the cap on its own
  bool Overflow = false;
  bool CallbackFailed = false;
  bool Resolved = false;
  bool Connected = false;
  bool AnyByte = false;
  bool Interim = false;  // the header block being read belongs to a 1xx answer
  bool HeadComplete = false;
  TClock::time_point LastActivity;
  char Error[CURL_ERROR_SIZE] = {};

  // Ready for the next hop; the strings of the last one were moved into its response.
  void Restart() {
    Body = std::string();
    Headers.clear();
    Headers.reserve(16);
    Version.clear();
    Reason.clear();
    HeaderBytes = 0;
    SinkBytes = 0;
    ContentLength = -1;
    Status = 0;
    SinkOverflow = SinkRefused = false;
    Overflow = CallbackFailed = Resolved = Connected = AnyByte = Interim = HeadComplete = false;
    Error[0] = '\0';
  }

  void Arrived() noexcept {
    AnyByte = true;
    LastActivity = TNetEventLoop::Now();
  }

  void StatusLine(std::string_view pLine) {
    // A new status line starts a new header block: an interim 1xx answer or the final one.
    Headers.clear();
    const std::size_t sp1 = pLine.find(' ');
    Version.assign(pLine.substr(0, sp1));
    Reason.clear();
    Interim = false;
    Status = 0;
    if (sp1 != std::string_view::npos) {
      Interim = pLine.substr(sp1 + 1, 1) == "1";
      const std::string_view code = pLine.substr(sp1 + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), Status);
      const std::size_t sp2 = pLine.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) {
        Reason.assign(TrimView(pLine.substr(sp2 + 1)));
      }
    }
  }

  void HeaderLine(std::string_view pLine) {
    while (!pLine.empty() && (pLine.back() == '\n' || pLine.back() == '\r')) {
      pLine.remove_suffix(1);
    }
    if (pLine.substr(0, 5) == "HTTP/") {
      StatusLine(pLine);
      return;
    }
    if (pLine.empty()) {
      HeadComplete = HeadComplete || !Interim;
      return;
    }
    if ((pLine.front() == ' ' || pLine.front() == '\t') && !Headers.empty()) {
      // An obsolete folded line continues the previous value.
      Headers.back().Value += ' ';
      Headers.back().Value += TrimView(pLine);
      return;
    }
    const std::size_t colon = pLine.find(':');
    if (colon == std::string_view::npos) {
      return;
    }
    TNameValuePair& header = Headers.emplace_back();
    header.Name.assign(TrimView(pLine.substr(0, colon)));
    header.Value.assign(TrimView(pLine.substr(colon + 1)));
  }
};

// libcurl's callbacks, each given the transfer as its user pointer.
std::size_t OnHeader(char* pData, std::size_t pSize, std::size_t pCount, void* pUser);
std::size_t OnBody(char* pData, std::size_t pSize, std::size_t pCount, void* pUser);
// Called for each socket before it connects: the name (the host's or the proxy's) has been
// resolved by then.
int OnSocket(void* pUser, curl_socket_t, curlsocktype);
// A connection's socket, opened as libcurl would; the event loop of this thread, if one
// runs, keeps it registered between transfers and so must hear of its close.
curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* pAddress);
int OnCloseSocket(void*, curl_socket_t pSocket);
// Called once the connection (TCP, TLS, proxy) is ready: from now on the answer is awaited.
int OnConnected(void* pUser, char*, char*, int, int);

// Keeps an easy handle inside a multi handle for exactly one transfer.
class TMultiAttachment {
 public:
  TMultiAttachment(CURLM* pMulti, CURL* pEasy) : FMulti(pMulti), FEasy(pEasy) {
    const CURLMcode rc = curl_multi_add_handle(FMulti, FEasy);
    if (rc != CURLM_OK) {
      throw ENetHTTPClientException(curl_multi_strerror(rc));
    }
  }
  ~TMultiAttachment() { curl_multi_remove_handle(FMulti, FEasy); }
  TMultiAttachment(const TMultiAttachment&) = delete;
  TMultiAttachment& operator=(const TMultiAttachment&) = delete;

 private:
  CURLM* FMulti;
  CURL* FEasy;
};

// What bounds the exchange as a whole, the same for every hop.
struct TLimits {
  std::int32_t Connect = 0;
  std::int32_t Response = 0;
  std::int32_t DeadlineMs = 0;
  std::optional<TClock::time_point> Deadline;
  const TOrbistoCancelToken* Cancel = nullptr;
};

// Runs the attached transfer to its end; libcurl's result, or a failure of the limits.
CURLcode WaitForTransfer(CURLM* pMulti, CURL* pEasy, TTransfer& pTransfer, const TLimits& pLimits);

}  // namespace orbisto
