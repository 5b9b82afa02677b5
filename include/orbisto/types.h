// Shared kinds and errors of the lookup library.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <orbisto/export.h>

namespace orbisto {

// The ordinals are a contract: the window passes its list index straight through.
enum class TOrbistoProviderKind : std::uint8_t {
  UNKNOWN = 0,
  IPInfo = 1,
  GeolocationIO = 2,
  IP2Location = 3,
  IPApi = 4,
  IPStack = 5,
  IPIfy = 6,
  GeolocationAPI = 7,
  IPData = 8,
  IPWhois = 9,
  IPDig = 10,
  IPTwist = 11,
  IPLabstack = 12,
  MMDB = 13,  // the local database: no network, no key
};

enum class TOrbistoExceptionKind : std::uint8_t {
  orbEXCEPTION_UNKNOWN = 0,
  orbEXCEPTION_HTTP = 1,
  orbEXCEPTION_PARAMS_NOT_FOUND = 2,  // kept for its ordinal and text; nothing raises it
  orbEXCEPTION_API = 3,
  orbEXCEPTION_JSON_INVALID = 4,
  orbEXCEPTION_NO_CONTENT = 5,
};

using enum TOrbistoExceptionKind;

// Why an exchange did not complete, so callers (retries, exit codes) never parse messages.
// None: the exchange completed, or the failure came after it (status, content, JSON).
enum class TOrbistoTransportCause : std::uint8_t {
  None = 0,
  ConnectTimeout,     // no connection within the time-out
  ReceiveStall,       // connected, then nothing arrived within the time-out
  Deadline,           // the whole exchange outlived its overall deadline
  NameResolution,     // the host name did not resolve
  ConnectionRefused,  // nobody listens there, or a proxy refused
  ConnectionReset,    // the peer dropped the connection mid-exchange
  TLSVerification,    // the certificate or the host name was not trusted
  TooLarge,           // the answer or a header outgrew its limit
  RedirectRefused,    // too many redirects, or one that would leak or downgrade
  Protocol,           // the answer did not speak HTTP properly
  Cancelled,          // the caller cancelled it
  Other,              // anything else the transport reported
};

// Display text of a failure kind: its name without the "orb" prefix.
ORBISTO_API std::string ExceptionKindText(TOrbistoExceptionKind pKind);
// A short lower-case name of a transport cause ("connect-timeout"); "none" for None.
ORBISTO_API std::string TransportCauseText(TOrbistoTransportCause pCause);

class ORBISTO_API EOrbistoException : public std::runtime_error {
 public:
  EOrbistoException(TOrbistoExceptionKind pKind, std::string pProvider,
                    const std::string& pMessage);

  TOrbistoExceptionKind Kind() const noexcept { return FKind; }
  const std::string& Provider() const noexcept { return FProvider; }
  std::string Message() const { return what(); }

 private:
  std::string FProvider;
  TOrbistoExceptionKind FKind;
};

using TOrbistoHeaders = std::vector<std::pair<std::string, std::string>>;

class ORBISTO_API EOrbistoRequestException : public EOrbistoException {
 public:
  EOrbistoRequestException(TOrbistoExceptionKind pKind, std::string pProvider, std::string pURL,
                           std::int32_t pStatusCode, std::string pStatusText, std::string pMethod,
                           const std::string& pMessage);

  const std::string& URL() const noexcept { return FURL; }
  std::int32_t StatusCode() const noexcept { return FStatusCode; }
  const std::string& StatusText() const noexcept { return FStatusText; }
  const std::string& Method() const noexcept { return FMethod; }

  // The transport's cause when the exchange did not complete; None otherwise.
  TOrbistoTransportCause Cause() const noexcept { return FCause; }
  // The answer's headers a caller may act on (Retry-After), when an answer arrived.
  const TOrbistoHeaders& ResponseHeaders() const noexcept { return FResponseHeaders; }
  // The first value of a header among ResponseHeaders (name without letter case); empty if none.
  std::string ResponseHeader(const std::string& pName) const;

  EOrbistoRequestException& SetCause(TOrbistoTransportCause pCause) noexcept {
    FCause = pCause;
    return *this;
  }
  EOrbistoRequestException& SetResponseHeaders(TOrbistoHeaders pHeaders) {
    FResponseHeaders = std::move(pHeaders);
    return *this;
  }

 private:
  std::int32_t FStatusCode;
  std::string FStatusText;
  std::string FURL;
  std::string FMethod;
  TOrbistoTransportCause FCause = TOrbistoTransportCause::None;
  TOrbistoHeaders FResponseHeaders;
};

// A request error of kind orbEXCEPTION_UNKNOWN for a failure that no answer stands behind
// (status 0): a request already executing, a released provider, an unexpected error.
ORBISTO_API EOrbistoRequestException UnknownRequestException(std::string pProvider,
                                                             const std::string& pMessage,
                                                             std::string pURL = {},
                                                             std::string pMethod = {});

}  // namespace orbisto
