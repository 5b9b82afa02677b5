/*
 * Creates lookup providers from their kind by using the kind's numeric value as an index into a
 * constant table of function pointers. The pointers are instances of one template, so they share a
 * signature, and New checks the index before calling through it. A slot's position has to equal
 * the value of the enumerator it serves, so the table and the enum must change in step.
 */
#include "lookup/factory.h"

#include <array>
#include <stdexcept>

#include "lookup/providers/geolocationapi.h"
#include "lookup/providers/geolocationio.h"
#include "lookup/providers/ip2location.h"
#include "lookup/providers/ipapi.h"
#include "lookup/providers/ipdata.h"
#include "lookup/providers/ipdig.h"
#include "lookup/providers/ipify.h"
#include "lookup/providers/ipinfo.h"
#include "lookup/providers/iplabstack.h"
#include "lookup/providers/ipstack.h"
#include "lookup/providers/iptwist.h"
#include "lookup/providers/ipwhois.h"

namespace orbisto {

namespace {

using TProviderMaker = std::shared_ptr<IOrbistoProvider> (*)(const std::shared_ptr<IOrbisto>&,
                                                             const std::string&);

// Wraps construction in a plain function of one signature, since a constructor's address cannot be
// taken and stored in an array.
template <class TProvider>
std::shared_ptr<IOrbistoProvider> Make(const std::shared_ptr<IOrbisto>& pOrbisto,
                                       const std::string& pIP) {
  return std::make_shared<TProvider>(pOrbisto, pIP);
}

// Indexed by the kind's ordinal; a fixed table, no registration at run time.
constexpr std::array<TProviderMaker, 13> kProviders = {
    nullptr,                                // UNKNOWN
    &Make<TOrbistoProviderIPInfo>,          // IPInfo
    &Make<TOrbistoProviderGeolocationIO>,   // GeolocationIO
    &Make<TOrbistoProviderIP2Location>,     // IP2Location
    &Make<TOrbistoProviderIPAPI>,           // IPApi
    &Make<TOrbistoProviderIPStack>,         // IPStack
    &Make<TOrbistoProviderIPIfy>,           // IPIfy
    &Make<TOrbistoProviderGeolocationAPI>,  // GeolocationAPI
    &Make<TOrbistoProviderIPData>,          // IPData
    &Make<TOrbistoProviderIPWhois>,         // IPWhois
    &Make<TOrbistoProviderIPDig>,           // IPDig
    &Make<TOrbistoProviderIPTwist>,         // IPTwist
    &Make<TOrbistoProviderIPLabstack>,      // IPLabstack
};

}  // namespace

std::shared_ptr<IOrbistoProvider> TOrbistoProviderFactory::New(
    TOrbistoProviderKind pProviderKind, const std::shared_ptr<IOrbisto>& pOrbisto,
    const std::string& pIP) {
  const auto ordinal = static_cast<std::size_t>(pProviderKind);
  // A negative kind becomes a huge unsigned number in the cast, so one upper bound covers both
  // sides. The null test catches slot 0 and a slot left without an initialiser, which std::array
  // fills with null.
  if (ordinal >= kProviders.size() || kProviders[ordinal] == nullptr) {
    throw std::runtime_error("Provider not implemented...");
  }
  return kProviders[ordinal](pOrbisto, pIP);
}

}  // namespace orbisto
