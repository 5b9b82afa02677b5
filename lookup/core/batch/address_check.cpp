// The batch's address check: what the engine sends a service, or the refusal the offline
// database gives for the same text.
#include <orbisto/batch.h>

#include "lookup/core/address/ip_address.h"

namespace orbisto {

TOrbistoAddressCheck OrbistoCheckAddress(std::string_view pText) {
  TOrbistoAddressCheck check;
  if (const auto address = CheckIPAddress(pText, check.Refusal)) {
    check.Address = CanonicalText(*address);
  }
  return check;
}

}  // namespace orbisto
