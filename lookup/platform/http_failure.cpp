// How a failed transfer is told: its cause, and a message that names the proxy where one
// was in the way but never what its URL holds before "@".
#include <cstdlib>
#include <string>
#include <string_view>

#include "lookup/platform/http_internal.h"
#include "lookup/platform/text.h"

namespace orbisto {

namespace {

using enum TOrbistoTransportCause;

bool IsWordBreak(char c) noexcept {
  return static_cast<unsigned char>(c) <= ' ' || c == '\'' || c == '"' || c == '(' || c == '<' ||
         c == '[' || c == ',';
}

std::string_view EnvValue(const char* pName) {
  const char* value = std::getenv(pName);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

// no_proxy as libcurl reads it: "*", or names and domains separated by commas or blanks.
bool ExemptFromProxy(std::string_view pHost) {
  std::string_view list = EnvValue("no_proxy");
  if (list.empty()) {
    list = EnvValue("NO_PROXY");
  }
  if (TrimView(list) == "*") {
    return true;
  }
  while (!list.empty()) {
    const std::size_t end = list.find_first_of(", ");
    std::string_view entry = TrimView(list.substr(0, end));
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (!entry.empty() && entry.front() == '.') {
      entry.remove_prefix(1);
    }
    if (entry.empty() || entry.size() > pHost.size()) {
      continue;
    }
    const std::string_view tail = pHost.substr(pHost.size() - entry.size());
    if (SameText(tail, entry) &&
        (tail.size() == pHost.size() || pHost[pHost.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

ENetHTTPClientException TimedOut(const TNetTransferFault& pFault) {
  const std::string after = " after " + std::to_string(pFault.ConnectTimeout) + " ms";
  if (pFault.Connected) {
    return NetFailure(pFault.ErrorText.empty() ? "The answer stalled" : pFault.ErrorText,
                      ReceiveStall);
  }
  if (!pFault.Resolved) {
    return NetFailure(pFault.ViaProxy ? "Resolving the proxy's name failed: no answer" + after
                                      : "Resolving the host name failed: no answer" + after,
                      NameResolution);
  }
  return NetFailure("Connection timed out" + after, ConnectTimeout);
}

bool IsTLSFailure(CURLcode pCode) noexcept {
  switch (pCode) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

TOrbistoTransportCause CauseOf(const TNetTransferFault& pFault) noexcept {
  switch (pFault.Result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NameResolution;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return ConnectionRefused;
    case CURLE_RECV_ERROR:
      // libcurl reports a broken chunked coding as a receive error too.
      return pFault.ErrorText.find("chunked") != std::string_view::npos ? Protocol
                                                                        : ConnectionReset;
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ConnectionReset;
    case CURLE_TOO_MANY_REDIRECTS:
      return RedirectRefused;
    case CURLE_FILESIZE_EXCEEDED:
      return TooLarge;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_RANGE_ERROR:
      return Protocol;
    case CURLE_ABORTED_BY_CALLBACK:
      return Cancelled;
    default:
      return IsTLSFailure(pFault.Result) ? TLSVerification : Other;
  }
}

}  // namespace

std::string WithoutUserinfo(std::string_view pText) {
  std::string out;
  out.reserve(pText.size());
  std::size_t wordStart = 0;
  for (std::size_t i = 0; i < pText.size(); ++i) {
    const char c = pText[i];
    if (IsWordBreak(c)) {
      out += c;
      wordStart = out.size();
      continue;
    }
    if (c == '@') {
      // Userinfo runs from the scheme's "//" (or the word's start) to here, with no "/".
      const std::string_view word = std::string_view(out).substr(wordStart);
      const std::size_t slashes = word.rfind("//");
      const std::size_t from = slashes == std::string_view::npos ? 0 : slashes + 2;
      if (word.find('/', from) == std::string_view::npos && from < word.size()) {
        out.erase(wordStart + from);
        continue;
      }
    }
    out += c;
  }
  return out;
}

ENetHTTPClientException NetFailure(std::string_view pMessage, TOrbistoTransportCause pCause) {
  return ENetHTTPClientException(WithoutUserinfo(pMessage), pCause);
}

bool ProxyInUse(std::string_view pScheme, std::string_view pHost) {
  // libcurl reads "http_proxy" in lower case only (HTTP_PROXY may be set by a CGI caller).
  std::string_view proxy = pScheme == "https" ? EnvValue("https_proxy") : EnvValue("http_proxy");
  if (proxy.empty() && pScheme == "https") {
    proxy = EnvValue("HTTPS_PROXY");
  }
  if (proxy.empty()) {
    proxy = EnvValue("all_proxy");
  }
  if (proxy.empty()) {
    proxy = EnvValue("ALL_PROXY");
  }
  return !proxy.empty() && !ExemptFromProxy(pHost);
}

ENetHTTPClientException NetTransferFailure(const TNetTransferFault& pFault) {
  if (pFault.Result == CURLE_OPERATION_TIMEDOUT) {
    return TimedOut(pFault);
  }
  // libcurl gives no text of its own here, only "Out of memory" for a line over its limit.
  if (pFault.Result == CURLE_OUT_OF_MEMORY && !pFault.HeadComplete && pFault.Connected) {
    return NetFailure("A header of the answer exceeds the limit of " +
                          std::to_string(CURL_MAX_HTTP_HEADER) + " bytes",
                      TooLarge);
  }
  std::string text(pFault.ErrorText.empty() ? std::string_view(curl_easy_strerror(pFault.Result))
                                            : pFault.ErrorText);
  // libcurl words these as if the service itself were out of reach.
  if (pFault.ViaProxy && pFault.Result == CURLE_COULDNT_CONNECT) {
    text = "Could not connect to the proxy: " + text;
  } else if (pFault.ViaProxy && pFault.Result == CURLE_PROXY) {
    text = "Could not connect through the proxy: " + text;
  }
  // The whole header block over libcurl's limit comes as a receive error.
  if (text.find("Too large response headers") != std::string::npos) {
    return NetFailure(text, TooLarge);
  }
  return NetFailure(text, CauseOf(pFault));
}

}  // namespace orbisto
