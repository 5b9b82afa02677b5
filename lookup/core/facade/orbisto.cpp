/*
 * The facade keeps settings and an address, and SelectProvider passes the factory both the facade
 * and the address held at that moment, so SetIP has to come first.
 */
#include <orbisto/facade.h>

#include <orbisto/cache.h>

#include "lookup/core/facade/factory.h"

namespace orbisto {

std::shared_ptr<IOrbisto> TOrbisto::New() {
  return std::make_shared<TOrbisto>();
}

std::shared_ptr<IOrbisto> TOrbisto::New(std::shared_ptr<const TOrbistoSettings> pSettings) {
  auto facade = std::make_shared<TOrbisto>();
  facade->FSettings = std::move(pSettings);
  return facade;
}

std::shared_ptr<IOrbisto> TOrbisto::SetIP(const std::string& pIP) {
  FIP = pIP;
  // Throws std::bad_weak_ptr unless a shared_ptr already owns the facade, as both New overloads
  // ensure.
  return shared_from_this();
}

std::shared_ptr<IOrbistoProvider> TOrbisto::SelectProvider(TOrbistoProviderKind pKind) {
  return TOrbistoProviderFactory::New(pKind, shared_from_this(), FIP);
}

// Null settings and an empty CachePath both fall back to the default path.
std::string OrbistoCachePath(const TOrbistoSettings* pSettings) {
  return pSettings != nullptr && !pSettings->CachePath.empty() ? pSettings->CachePath
                                                               : TOrbistoCache::DefaultPath();
}

}  // namespace orbisto
