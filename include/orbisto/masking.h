// Hiding an access key in text meant for a person (an error's URL line). Public because every
// front end shows failed requests, and the forms a key takes inside a URL are the library's
// own: only the library knows how it percent-encodes a key into a path or a query.
#pragma once

#include <string>

namespace orbisto {

// pText with every occurrence of pKey, as given and in each percent-encoded form the library
// writes into URLs, replaced by "***". An empty key leaves pText unchanged.
std::string OrbistoMaskKey(std::string pText, const std::string& pKey);

}  // namespace orbisto
