// Settings come from the environment; nothing is built in.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orbisto {

// The value of an environment variable, or pDefault when it is unset or empty.
std::string GetSetting(std::string_view pName, std::string_view pDefault = {});

// A setting that cannot be used; the message names the setting, never its value.
class ESettingException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The base URL in variable pSetting ("ORBISTO_IPINFO_URL"), or pDefaultURL; surrounding
// blanks and trailing slashes dropped.
// Providers append the address to it, so a base URL with another scheme than http or https,
// user information, a query or a fragment would misplace it or send a secret along: such a
// value raises ESettingException. An empty value passes (the service has no URL).
std::string ProviderBaseURL(std::string_view pSetting, std::string_view pDefaultURL);
// The same checks of a base URL a program passed in place of variable pSetting; empty means
// pDefaultURL.
std::string CheckedBaseURL(std::string_view pSetting, std::string_view pURL,
                           std::string_view pDefaultURL);
// The access key in variable pSetting ("ORBISTO_IPINFO_KEY"), trimmed; empty when unset.
std::string ProviderAPIKey(std::string_view pSetting);
// ORBISTO_CA_FILE: a PEM bundle used in place of the system's trust store; empty for none.
std::string CAFile();

}  // namespace orbisto
