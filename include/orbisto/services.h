// The one table of services: everything a front end, a test or the documentation needs to
// know about each kind, in the kinds' order. Each service's unit writes its own row and the
// framework reads it from there; the table only lists the rows, so adding a service is its
// unit plus one line in the table.
#pragma once

#include <span>
#include <string_view>

#include <orbisto/export.h>
#include <orbisto/service.h>

namespace orbisto {

// Every service, in the kinds' order (UNKNOWN has no row).
ORBISTO_API std::span<const TOrbistoService> OrbistoServices() noexcept;

// The row of a kind; nullptr when no service implements it.
ORBISTO_API const TOrbistoService* FindOrbistoService(TOrbistoProviderKind pKind) noexcept;
// The row named by a kind name or an ID, in any letter case ("ipinfo", "#IPINFO"); nullptr
// when none matches.
ORBISTO_API const TOrbistoService* FindOrbistoService(std::string_view pNameOrID) noexcept;

}  // namespace orbisto
