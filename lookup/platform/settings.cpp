#include "lookup/platform/settings.h"

#include <cstdlib>

#include "lookup/platform/text.h"

namespace orbisto {

std::string GetSetting(std::string_view pName, std::string_view pDefault) {
  const char* value = std::getenv(std::string(pName).c_str());
  if (value == nullptr || *value == '\0') {
    return std::string(pDefault);
  }
  return value;
}

std::string ProviderBaseURL(std::string_view pName, std::string_view pDefaultURL) {
  std::string url = Trim(GetSetting("ORBISTO_" + std::string(pName) + "_URL", pDefaultURL));
  // Providers add "/segment" themselves; "https://host/" would give "https://host//segment".
  while (url.ends_with('/') && !url.ends_with("://")) {
    url.pop_back();
  }
  return url;
}

std::string ProviderAPIKey(std::string_view pName) {
  // Keys often come from files with a trailing line break.
  return Trim(GetSetting("ORBISTO_" + std::string(pName) + "_KEY"));
}

std::string CAFile() {
  return GetSetting("ORBISTO_CA_FILE");
}

}  // namespace orbisto
