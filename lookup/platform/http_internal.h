// What the parts of the HTTP layer share: the answer's decoding and the wording of failures.
#pragma once

#include "lookup/platform/curl_loader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lookup/platform/http.h"

namespace orbisto {

// The final answer of an exchange, its body decoded to UTF-8 here and kept. Raises
// ENetHTTPClientException (TooLarge) when the decoded text would pass kMaxResponseBytes.
std::shared_ptr<IHTTPResponse> MakeNetResponse(std::int32_t pStatusCode, std::string pStatusText,
                                               std::string pVersion, TNetHeaders pHeaders,
                                               std::string pBody);

// The multi handle of the calling thread's connection cache.
CURLM* ThreadMulti();

// Appends without letting the buffer's capacity pass kMaxResponseBytes (a plain append may
// double it); false, with nothing appended, when the result would be larger than that.
bool AppendWithinCap(std::string& pBuffer, std::string_view pBytes);

// A failure whose message is freed of any userinfo ("user:pass@") first: proxy URLs reach
// messages through libcurl's texts, and their passwords must not.
ENetHTTPClientException NetFailure(std::string_view pMessage, TOrbistoTransportCause pCause);

// pText without the userinfo part of any URL or authority in it.
std::string WithoutUserinfo(std::string_view pText);

// Whether libcurl sends an exchange with this scheme and host through a proxy taken from
// the environment (the *_proxy variables it reads, less no_proxy).
bool ProxyInUse(std::string_view pScheme, std::string_view pHost);

// What one transfer left behind when libcurl ended it with an error.
struct TNetTransferFault {
  CURLcode Result = CURLE_OK;
  std::string_view ErrorText;  // libcurl's error buffer; may be empty
  bool Resolved = false;       // a socket was opened, so the name was resolved
  bool Connected = false;      // the connection (TCP, TLS, proxy) was ready
  bool HeadComplete = false;   // the final header block has ended
  bool ViaProxy = false;
  std::int32_t ConnectTimeout = 0;
};

// The failure to raise for pFault, its cause read from libcurl's code and the stage reached.
ENetHTTPClientException NetTransferFailure(const TNetTransferFault& pFault);

}  // namespace orbisto
