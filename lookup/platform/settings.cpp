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

namespace {

// A text without "://" is left to the URL parser, which names what is missing.
bool IsPlainBaseURL(std::string_view pURL) {
  std::string_view rest = pURL;
  if (const std::size_t schemeEnd = pURL.find("://"); schemeEnd != std::string_view::npos) {
    const std::string_view scheme = pURL.substr(0, schemeEnd);
    if (!SameText(scheme, "http") && !SameText(scheme, "https")) {
      return false;
    }
    rest = pURL.substr(schemeEnd + 3);
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  return authority.find('@') == std::string_view::npos &&
         rest.find_first_of("?#") == std::string_view::npos;
}

}  // namespace

std::string ProviderBaseURL(std::string_view pSetting, std::string_view pDefaultURL) {
  return CheckedBaseURL(pSetting, GetSetting(pSetting, pDefaultURL), pDefaultURL);
}

std::string CheckedBaseURL(std::string_view pSetting, std::string_view pURL,
                           std::string_view pDefaultURL) {
  std::string url = Trim(pURL.empty() ? pDefaultURL : pURL);
  if (!url.empty() && !IsPlainBaseURL(url)) {
    throw ESettingException(
        std::string(pSetting) +
        " must be an http or https URL without query, fragment or user information");
  }
  // Providers add "/segment" themselves; "https://host/" would give "https://host//segment".
  while (url.ends_with('/') && !url.ends_with("://")) {
    url.pop_back();
  }
  return url;
}

std::string ProviderAPIKey(std::string_view pSetting) {
  // Keys often come from files with a trailing line break.
  return Trim(GetSetting(pSetting));
}

std::string CAFile() {
  return GetSetting("ORBISTO_CA_FILE");
}

}  // namespace orbisto
