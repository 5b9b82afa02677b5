// This machine's public address, as an address-echo endpoint sees it. Public because every
// front end offers it (the window's external-address command, the command line's "myip"),
// and it is one exchange with fixed defaults that should exist once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <orbisto/export.h>

namespace orbisto {

inline constexpr std::string_view kDefaultGetIPURL = "https://api.ipgeolocation.io/getip";

// ORBISTO_GETIP_URL, or kDefaultGetIPURL.
ORBISTO_API std::string OrbistoGetIPURL();

struct TOrbistoGetIPResult {
  bool Found = false;  // a 200 answer holding a JSON object
  std::string IP;      // its "ip" member as text; empty when absent
};

// One GET with the REST defaults (Accept list, Accept-Charset, User-Agent "Orbisto",
// redirects followed, pTimeout for connecting and for the answer, three times it overall).
// Raises std::runtime_error "REST request failed: <transport message>" when the exchange
// fails, and "<version> <code>[ <reason>]" for a 5xx answer. Any other answer that is not a
// 200 with a JSON object gives Found false.
ORBISTO_API TOrbistoGetIPResult OrbistoGetIP(const std::string& pURL,
                                             std::int32_t pTimeout = 30000);

}  // namespace orbisto
