#include <orbisto/types.h>

#include <utility>

#include "lookup/platform/text.h"

namespace orbisto {

std::string ExceptionKindText(TOrbistoExceptionKind pKind) {
  switch (pKind) {
    case orbEXCEPTION_UNKNOWN:
      return "EXCEPTION_UNKNOWN";
    case orbEXCEPTION_HTTP:
      return "EXCEPTION_HTTP";
    case orbEXCEPTION_PARAMS_NOT_FOUND:
      return "EXCEPTION_PARAMS_NOT_FOUND";
    case orbEXCEPTION_API:
      return "EXCEPTION_API";
    case orbEXCEPTION_JSON_INVALID:
      return "EXCEPTION_JSON_INVALID";
    case orbEXCEPTION_NO_CONTENT:
      return "EXCEPTION_NO_CONTENT";
  }
  return {};
}

EOrbistoException::EOrbistoException(TOrbistoExceptionKind pKind, std::string pProvider,
                                     const std::string& pMessage)
    : std::runtime_error(pMessage), FProvider(std::move(pProvider)), FKind(pKind) {}

EOrbistoRequestException::EOrbistoRequestException(TOrbistoExceptionKind pKind,
                                                   std::string pProvider, std::string pURL,
                                                   std::int32_t pStatusCode,
                                                   std::string pStatusText, std::string pMethod,
                                                   const std::string& pMessage)
    : EOrbistoException(pKind, std::move(pProvider), pMessage),
      FStatusCode(pStatusCode),
      FStatusText(std::move(pStatusText)),
      FURL(std::move(pURL)),
      FMethod(std::move(pMethod)) {}

std::string TransportCauseText(TOrbistoTransportCause pCause) {
  using enum TOrbistoTransportCause;
  switch (pCause) {
    case None:
      return "none";
    case ConnectTimeout:
      return "connect-timeout";
    case ReceiveStall:
      return "receive-stall";
    case Deadline:
      return "deadline";
    case NameResolution:
      return "name-resolution";
    case ConnectionRefused:
      return "connection-refused";
    case ConnectionReset:
      return "connection-reset";
    case TLSVerification:
      return "tls-verification";
    case TooLarge:
      return "too-large";
    case RedirectRefused:
      return "redirect-refused";
    case Protocol:
      return "protocol";
    case Cancelled:
      return "cancelled";
    case Other:
      return "other";
  }
  return "other";
}

EOrbistoRequestException UnknownRequestException(std::string pProvider, const std::string& pMessage,
                                                 std::string pURL, std::string pMethod) {
  return EOrbistoRequestException(orbEXCEPTION_UNKNOWN, std::move(pProvider), std::move(pURL), 0,
                                  {}, std::move(pMethod), pMessage);
}

std::string EOrbistoRequestException::ResponseHeader(const std::string& pName) const {
  for (const auto& [name, value] : FResponseHeaders) {
    if (SameText(name, pName)) {
      return value;
    }
  }
  return {};
}

}  // namespace orbisto
