/*
 * Looks the kind up in the service table and leaves construction to that row's Make; a missing row
 * and a null Make raise the same error.
 */
#include "lookup/core/facade/factory.h"

#include <orbisto/services.h>

#include <stdexcept>

namespace orbisto {

std::shared_ptr<IOrbistoProvider> TOrbistoProviderFactory::New(
    TOrbistoProviderKind pProviderKind, const std::shared_ptr<IOrbisto>& pOrbisto,
    const std::string& pIP) {
  const TOrbistoService* service = FindOrbistoService(pProviderKind);
  if (service == nullptr || service->Make == nullptr) {
    throw std::runtime_error("Provider not implemented...");
  }
  return service->Make(*service, pOrbisto, pIP);
}

}  // namespace orbisto
