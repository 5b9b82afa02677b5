// Settings a program passes to the library instead of setting environment variables (which
// no thread-safe program can change while others run). What is not given here is read from
// the environment, as when nothing is passed at all.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <orbisto/export.h>
#include <orbisto/types.h>

namespace orbisto {

class TOrbistoDatabase;

struct TOrbistoSettings {
  // A web service's base URL, in place of ORBISTO_<NAME>_URL; an empty text means the
  // service's own default. Checked as the variable is: a URL with another scheme than http
  // or https, user information, a query or a fragment fails that service's lookups.
  std::map<TOrbistoProviderKind, std::string> URLs;
  // A web service's access key, in place of ORBISTO_<NAME>_KEY (trimmed); an empty text
  // means no key, whatever the environment holds.
  std::map<TOrbistoProviderKind, std::string> Keys;
  // The language of every request when its caller sets none (as SetResponseLanguage takes
  // it); empty: each service's own default.
  std::string Language;
  // Where a front end keeps its record cache; empty: TOrbistoCache::DefaultPath().
  std::string CachePath;
  // The offline database; nullptr: TOrbistoDatabase::Default().
  std::shared_ptr<const TOrbistoDatabase> Database;
};

// CachePath, or TOrbistoCache::DefaultPath() when it is empty or there are no settings.
ORBISTO_API std::string OrbistoCachePath(const TOrbistoSettings* pSettings);

}  // namespace orbisto
