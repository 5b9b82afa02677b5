// Settings come from the environment; nothing is built in.
#pragma once

#include <string>
#include <string_view>

namespace orbisto {

// The value of an environment variable, or pDefault when it is unset or empty.
std::string GetSetting(std::string_view pName, std::string_view pDefault = {});

// ORBISTO_<pName>_URL, or pDefaultURL; surrounding blanks and trailing slashes dropped.
std::string ProviderBaseURL(std::string_view pName, std::string_view pDefaultURL);
// ORBISTO_<pName>_KEY, trimmed; empty when unset.
std::string ProviderAPIKey(std::string_view pName);
// ORBISTO_CA_FILE: a PEM bundle used in place of the system's trust store; empty for none.
std::string CAFile();

}  // namespace orbisto
