// Turns a provider kind into a new provider object.
#pragma once

#include <memory>
#include <string>

#include <orbisto/interfaces.h>

namespace orbisto {

class TOrbistoProviderFactory {
 public:
  TOrbistoProviderFactory() = delete;

  // Raises std::runtime_error "Provider not implemented..." for UNKNOWN and any kind without
  // a row in the service table.
  static std::shared_ptr<IOrbistoProvider> New(TOrbistoProviderKind pProviderKind,
                                               const std::shared_ptr<IOrbisto>& pOrbisto,
                                               const std::string& pIP);
};

}  // namespace orbisto
