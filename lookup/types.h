// Shared kinds and errors of the lookup library.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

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

// Display text of a failure kind: its name without the "orb" prefix.
std::string ExceptionKindText(TOrbistoExceptionKind pKind);

class EOrbistoException : public std::runtime_error {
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

class EOrbistoRequestException : public EOrbistoException {
 public:
  EOrbistoRequestException(TOrbistoExceptionKind pKind, std::string pProvider, std::string pURL,
                           std::int32_t pStatusCode, std::string pStatusText, std::string pMethod,
                           const std::string& pMessage);

  const std::string& URL() const noexcept { return FURL; }
  std::int32_t StatusCode() const noexcept { return FStatusCode; }
  const std::string& StatusText() const noexcept { return FStatusText; }
  const std::string& Method() const noexcept { return FMethod; }

 private:
  std::int32_t FStatusCode;
  std::string FStatusText;
  std::string FURL;
  std::string FMethod;
};

}  // namespace orbisto
