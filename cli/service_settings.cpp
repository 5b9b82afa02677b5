/*
 * Selects a provider of the service's kind and passes on the URL and key it reports.
 */
#include "cli/service_settings.h"

#include <orbisto/orbisto.h>

namespace orbisto::cli {

TServiceSettings ReadServiceSettings(const TOrbistoService& pService) {
  const auto provider = TOrbisto::New()->SelectProvider(pService.Kind);
  return {provider->GetURL(), provider->GetAPIKey()};
}

}  // namespace orbisto::cli
