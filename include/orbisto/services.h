// The one table of services: everything a front end, a test or the documentation needs to
// know about each kind, in the kinds' order. Adding a service is its unit plus its row.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <orbisto/interfaces.h>
#include <orbisto/types.h>

namespace orbisto {

// How a service takes its access key.
enum class TOrbistoKeyPlacement : std::uint8_t {
  None,    // keyless
  Query,   // a query parameter (KeyName)
  Header,  // a request header (KeyName)
  Body,    // a member of the request body (KeyName)
};

using TOrbistoProviderMaker = std::shared_ptr<IOrbistoProvider> (*)(
    const std::shared_ptr<IOrbisto>& pOrbisto, const std::string& pIP);

struct TOrbistoService {
  TOrbistoProviderKind Kind;
  std::string_view Name;        // the kind's name: "IPInfo"
  std::string_view ID;          // "#IPINFO"; without "#" it names the settings
  std::string_view Caption;     // the window's item text
  std::string_view DefaultURL;  // the base URL when ORBISTO_<NAME>_URL is unset
  TOrbistoKeyPlacement KeyPlacement;
  std::string_view KeyName;          // the parameter or header that carries the key
  std::string_view DefaultLanguage;  // empty: the service takes no language
  bool ChecksJSON;                   // a 200 answer must be one JSON value
  bool Offline;                      // answers from a local file, never the network
  std::string_view Attribution;      // the data's required credit, if any
  TOrbistoProviderMaker Make;

  bool NeedsKey() const noexcept { return KeyPlacement != TOrbistoKeyPlacement::None; }
  // The settings' stem: the ID without "#" ("IPINFO").
  std::string_view SettingName() const noexcept { return ID.substr(ID.starts_with('#') ? 1 : 0); }
};

// Every service, in the kinds' order (UNKNOWN has no row).
std::span<const TOrbistoService> OrbistoServices() noexcept;

// The row of a kind; nullptr when no service implements it.
const TOrbistoService* FindOrbistoService(TOrbistoProviderKind pKind) noexcept;
// The row named by a kind name or an ID, in any letter case ("ipinfo", "#IPINFO"); nullptr
// when none matches.
const TOrbistoService* FindOrbistoService(std::string_view pNameOrID) noexcept;

// Text of a key placement: "none", "query", "header", "body".
std::string_view KeyPlacementText(TOrbistoKeyPlacement pPlacement) noexcept;

}  // namespace orbisto
