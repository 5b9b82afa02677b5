/*
 * Holds the compile-time table of services and the lookups over it: by kind, which indexes
 * straight to a row, and by text, which scans the rows. Callers get a view of or a pointer into
 * this one constant table, so results stay valid for the whole run and are not theirs to free.
 */
#include <orbisto/services.h>

#include <array>

#include "lookup/core/offline/mmdb.h"
#include "lookup/core/providers/geolocationapi.h"
#include "lookup/core/providers/geolocationio.h"
#include "lookup/core/providers/ip2location.h"
#include "lookup/core/providers/ipapi.h"
#include "lookup/core/providers/ipdata.h"
#include "lookup/core/providers/ipdig.h"
#include "lookup/core/providers/ipify.h"
#include "lookup/core/providers/ipinfo.h"
#include "lookup/core/providers/iplabstack.h"
#include "lookup/core/providers/ipstack.h"
#include "lookup/core/providers/iptwist.h"
#include "lookup/core/providers/ipwhois.h"
#include "lookup/platform/text.h"

namespace orbisto {

namespace {

// Each unit writes its own row; the table only puts them in the kinds' order.
constexpr std::array kServices = {
    kServiceIPInfo,  kServiceGeolocationIO,  kServiceIP2Location, kServiceIPAPI,   kServiceIPStack,
    kServiceIPIfy,   kServiceGeolocationAPI, kServiceIPData,      kServiceIPWhois, kServiceIPDig,
    kServiceIPTwist, kServiceIPLabstack,     kServiceMMDB,
};

// The table is in the kinds' order with no gaps, so a kind's row is found by its ordinal.
constexpr bool InKindOrder() {
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    // Ordinals start at 1: row 0 must hold kind 1, and the last of the 13 rows kind 13.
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
  // Zero is refused before the subtraction below, which would wrap; with 13 rows, ordinal 13 reads
  // index 12 and 14 gives null.
  if (ordinal == 0 || ordinal > kServices.size()) {
    return nullptr;
  }
  return &kServices[ordinal - 1];
}

const TOrbistoService* FindOrbistoService(std::string_view pNameOrID) noexcept {
  // Rows are tried in table order, so a text that matches two rows yields the earlier one.
  for (const TOrbistoService& service : kServices) {
    if (SameText(pNameOrID, service.Name) || SameText(pNameOrID, service.ID) ||
        SameText(pNameOrID, service.SettingName())) {
      return &service;
    }
  }
  return nullptr;
}

}  // namespace orbisto
