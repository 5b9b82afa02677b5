/*
 * Replaces an access key in a text with "***", in its plain form and in both URL-encoded forms.
 */
#include <orbisto/masking.h>

#include <string_view>

#include "lookup/platform/uri.h"

namespace orbisto {

namespace {

void ReplaceAll(std::string& pText, const std::string& pWhat, std::string_view pWith) {
  // Resumes after the inserted text, so a key of "*" cannot match its own mask forever.
  for (std::size_t at = pText.find(pWhat); at != std::string::npos;
       at = pText.find(pWhat, at + pWith.size())) {
    pText.replace(at, pWhat.size(), pWith);
  }
}

}  // namespace

std::string OrbistoMaskKey(std::string pText, const std::string& pKey) {
  // An empty key matches at every position, and the replacing loop would never end.
  if (pKey.empty()) {
    return pText;
  }
  for (const std::string& form : {pKey, EncodeQueryComponent(pKey), EncodePathSegment(pKey)}) {
    ReplaceAll(pText, form, "***");
  }
  return pText;
}

}  // namespace orbisto
