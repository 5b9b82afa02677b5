/*
 * Holds the address and passes it to each provider it creates; objects must be owned by a
 * shared_ptr, as New arranges, for shared_from_this to work.
 */
#include <orbisto/orbisto.h>

#include "lookup/factory.h"

namespace orbisto {

std::shared_ptr<IOrbisto> TOrbisto::New() {
  return std::make_shared<TOrbisto>();
}

std::shared_ptr<IOrbisto> TOrbisto::SetIP(const std::string& pIP) {
  FIP = pIP;
  return shared_from_this();
}

std::shared_ptr<IOrbistoProvider> TOrbisto::SelectProvider(TOrbistoProviderKind pKind) {
  return TOrbistoProviderFactory::New(pKind, shared_from_this(), FIP);
}

}  // namespace orbisto
