// One build of offline data, as "orbisto db build" and the installer's data tool ask for it:
// an ASN or city database from CSV ranges, or the zone table from city databases.
#pragma once

#include <string>

#include <orbisto/offline_data.h>

namespace orbisto {

// What OrbistoBuildOfflineData does, without the rest of the library.
std::string RunDataBuild(const TOrbistoDataBuild& pRequest);

}  // namespace orbisto
