// A service's settings as the command shows them.
#pragma once

#include <string>

#include <orbisto/services.h>

namespace orbisto::cli {

// A service's base URL and key as the library itself reads them, from a provider it makes:
// the settings' rules live once, in the library. BaseURL is empty when the setting is
// refused; Key is empty for a keyless service or when none is set.
struct TServiceSettings {
  std::string BaseURL;
  std::string Key;
};
TServiceSettings ReadServiceSettings(const TOrbistoService& pService);

}  // namespace orbisto::cli
