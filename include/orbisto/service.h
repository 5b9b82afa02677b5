// What one service is: its row of the table of services (<orbisto/services.h>), which its
// own unit writes and the provider framework reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <orbisto/export.h>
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

// How a service reports a failure in an answer with status 200.
enum class TOrbistoAnswerCheck : std::uint8_t {
  None,
  SuccessFlag,   // "success" reads as false; ErrorMember's compact JSON is the message
  StatusMember,  // ErrorMember's text is "OK", or else the service's error text
};

struct TOrbistoService;

// Makes the row's provider; the row itself is handed over, so the provider never looks it up.
using TOrbistoProviderMaker = std::shared_ptr<IOrbistoProvider> (*)(
    const TOrbistoService& pService, const std::shared_ptr<IOrbisto>& pOrbisto,
    const std::string& pIP);

// A row names only what its service has: a column left out is empty, false or None.
struct TOrbistoService {
  TOrbistoProviderKind Kind{};
  std::string_view Name{};        // the kind's name: "IPInfo"
  std::string_view ID{};          // "#IPINFO"; without "#" it names the settings
  std::string_view Caption{};     // the window's item text
  std::string_view DefaultURL{};  // the base URL when ORBISTO_<NAME>_URL is unset
  std::string_view URLSetting{};  // the variable that replaces DefaultURL (the file, offline)
  std::string_view KeySetting{};  // the variable that holds the key; empty when keyless
  TOrbistoKeyPlacement KeyPlacement{};
  std::string_view KeyName{};          // the parameter or header that carries the key
  std::string_view KeyPrefix{};        // written before the key in its header: "Bearer "
  std::string_view DefaultLanguage{};  // empty: the service takes no language
  bool ChecksJSON{};                   // a 200 answer must be one JSON value
  TOrbistoAnswerCheck AnswerCheck{};   // how a 200 answer reports a failure
  std::string_view ErrorMember{};      // the member AnswerCheck reads
  bool Offline{};                      // answers from a local file, never the network
  std::string_view Attribution{};      // the data's required credit, if any
  TOrbistoProviderMaker Make{};

  bool NeedsKey() const noexcept { return KeyPlacement != TOrbistoKeyPlacement::None; }
  // The settings' stem: the ID without "#" ("IPINFO").
  std::string_view SettingName() const noexcept { return ID.substr(ID.starts_with('#') ? 1 : 0); }
};

// Text of a key placement: "none", "query", "header", "body".
ORBISTO_API std::string_view KeyPlacementText(TOrbistoKeyPlacement pPlacement) noexcept;

}  // namespace orbisto
