/*
 * Holds one constant table with a row per lookup service and hands out the whole table, a row by
 * kind or a row by name. A row carries the service's names, default base URL, key placement and a
 * function that makes its provider, so a caller that has found the row can create the provider
 * straight from it. The table is fixed at compile time, so the span and pointers given out stay
 * valid for the whole run and reading them needs no lock.
 */
#include <orbisto/services.h>

#include <array>

#include "lookup/platform/text.h"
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
#include "lookup/providers/mmdb.h"

namespace orbisto {

namespace {

// Every instantiation has the same signature whatever TProvider is, which lets the rows keep a
// plain function pointer in one column. TProvider must derive from IOrbistoProvider and be
// constructible from these two arguments.
template <class TProvider>
std::shared_ptr<IOrbistoProvider> Make(const std::shared_ptr<IOrbisto>& pOrbisto,
                                       const std::string& pIP) {
  return std::make_shared<TProvider>(pOrbisto, pIP);
}

using enum TOrbistoProviderKind;
using enum TOrbistoKeyPlacement;

// clang-format off
constexpr std::array kServices = {
  //             kind            name              ID                 caption           default base URL                    key     key name            language  JSON   offline attribution make
  TOrbistoService{IPInfo,        "IPInfo",        "#IPINFO",         "IP Info",        "https://ipinfo.io",                Header, "Authorization",    "",       true,  false, "", &Make<TOrbistoProviderIPInfo>},
  TOrbistoService{GeolocationIO, "GeolocationIO", "#GEOLOCATIONIO",  "GeolocationIO",  "https://api.ipgeolocation.io",     Query,  "apiKey",           "en",     true,  false, "", &Make<TOrbistoProviderGeolocationIO>},
  TOrbistoService{IP2Location,   "IP2Location",   "#IP2LOCATION",    "IP2Location",    "https://api.ip2location.com",      Query,  "key",              "en",     true,  false, "", &Make<TOrbistoProviderIP2Location>},
  TOrbistoService{IPApi,         "IPApi",         "#IPAPI",          "IP API",         "http://api.ipapi.com",             Query,  "access_key",       "en",     true,  false, "", &Make<TOrbistoProviderIPAPI>},
  TOrbistoService{IPStack,       "IPStack",       "#IPSTACK",        "IP Stack",       "http://api.ipstack.com",           Query,  "access_key",       "en",     true,  false, "", &Make<TOrbistoProviderIPStack>},
  TOrbistoService{IPIfy,         "IPIfy",         "#IPIFY",          "IP Ify",         "https://geo.ipify.org/api",        Query,  "apiKey",           "",       true,  false, "", &Make<TOrbistoProviderIPIfy>},
  TOrbistoService{GeolocationAPI,"GeolocationAPI","#GEOLOCATIONAPI", "GeolocationAPI", "https://api.ipgeolocationapi.com",  None,   "",                 "",       true,  false, "", &Make<TOrbistoProviderGeolocationAPI>},
  TOrbistoService{IPData,        "IPData",        "#IPDATA",         "IPData",         "https://api.ipdata.co",            Query,  "api-key",          "",       true,  false, "", &Make<TOrbistoProviderIPData>},
  TOrbistoService{IPWhois,       "IPWhois",       "#IPWHOIS",        "IPWhois",        "http://ipwhois.app",               None,   "",                 "pt-BR",  true,  false, "", &Make<TOrbistoProviderIPWhois>},
  TOrbistoService{IPDig,         "IPDig",         "#IPDIG",          "IPDig",          "https://ipdig.io",                 None,   "",                 "",       false, false, "", &Make<TOrbistoProviderIPDig>},
  TOrbistoService{IPTwist,       "IPTwist",       "#IPTWIST",        "IPTwist",        "https://iptwist.com",              Header, "X-IPTWIST-TOKEN",  "",       true,  false, "", &Make<TOrbistoProviderIPTwist>},
  TOrbistoService{IPLabstack,    "IPLabstack",    "#IPLABSTACK",     "IPLabstack",     "https://ip.labstack.com",          Header, "Authorization",    "",       true,  false, "", &Make<TOrbistoProviderIPLabstack>},
  TOrbistoService{MMDB,          "MMDB",          "#MMDB",           "Base local (offline)", "",                           None,   "",                 "en",     false, true,  "IP Geolocation by DB-IP (https://db-ip.com)", &Make<TOrbistoProviderMMDB>},
};
// clang-format on

// The table is in the kinds' order with no gaps, so a kind's row is found by its ordinal.
constexpr bool InKindOrder() {
  // Kinds count from 1 and rows from 0, so row 0 must hold ordinal 1 and row 8 must hold 9
  // (IPWhois). Swapping two rows or dropping one from the middle stops the build.
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    if (static_cast<std::size_t>(kServices[i].Kind) != i + 1) {
      return false;
    }
  }
  return true;
}
static_assert(InKindOrder(), "rows must follow the kinds' ordinals");

}  // namespace

std::span<const TOrbistoService> OrbistoServices() noexcept {
  return kServices;
}

const TOrbistoService* FindOrbistoService(TOrbistoProviderKind pKind) noexcept {
  const auto ordinal = static_cast<std::size_t>(pKind);
  // UNKNOWN is 0 and has no row; without this test, subtracting 1 would wrap round to a huge
  // index. A number past the last row gives null as well, so callers must check the result.
  if (ordinal == 0 || ordinal > kServices.size()) {
    return nullptr;
  }
  // IPDig has ordinal 10 and is found at index 9.
  return &kServices[ordinal - 1];
}

// Goes through the rows in order and returns the first whose name, ID or setting name matches, so
// "IPInfo" and "#IPINFO" both lead to the first row. The caption is not tried, and a text that
// matches nothing gives null.
const TOrbistoService* FindOrbistoService(std::string_view pNameOrID) noexcept {
  for (const TOrbistoService& service : kServices) {
    if (SameText(pNameOrID, service.Name) || SameText(pNameOrID, service.ID) ||
        SameText(pNameOrID, service.SettingName())) {
      return &service;
    }
  }
  return nullptr;
}

std::string_view KeyPlacementText(TOrbistoKeyPlacement pPlacement) noexcept {
  switch (pPlacement) {
    case None:
      return "none";
    case Query:
      return "query";
    case Header:
      return "header";
    case Body:
      return "body";
  }
  // Reached when the value is none of the enumerators, for instance after a cast; the empty view
  // tells it apart from "none".
  return {};
}

}  // namespace orbisto
