/*
 * Splits a URL into lower-case scheme and host plus a port, and gives std::nullopt when libcurl
 * refuses the URL or one of the three is missing.
 */
#include "lookup/platform/http_origin.h"

#include "lookup/platform/curl_loader.h"

#include "lookup/platform/http_handles.h"
#include "lookup/platform/text.h"

namespace orbisto {

std::optional<TOrigin> ParseOrigin(const std::string& pURL) {
  TURLHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, pURL.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&](CURLUPart pPart, unsigned int pFlags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(url.get(), pPart, &raw, pFlags) != CURLUE_OK) {
      return std::nullopt;
    }
    TCurlString owned(raw);
    return std::string(owned.get());
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) {
    return std::nullopt;
  }
  return TOrigin{LowerASCII(*scheme), LowerASCII(*host), *port};
}

}  // namespace orbisto
