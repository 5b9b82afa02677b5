/*
 * Changes environment variables, the time zone and the locale for a scope, saving former settings
 * on construction for use in the destructor. The time zone guard is built on the environment
 * guard. These settings belong to the whole process, so overlapping guards of one setting must end
 * in reverse order.
 */
#include "tests/support/scoped_env.h"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <stdexcept>
#include <string_view>

#include <orbisto/database.h>

namespace orbisto::test {

namespace {

// The library reads these once, into its default database: a test that changes one has that
// database made again from the environment, as a program's next start would.
void RenewDefaultDatabase(std::string_view pName) {
  for (const std::string_view name : {"ORBISTO_MMDB_FILE", "ORBISTO_MMDB_ASN_FILE",
                                      "ORBISTO_MMDB_ZONES_FILE", "XDG_DATA_HOME", "HOME"}) {
    if (pName == name) {
      TOrbistoDatabase::SetDefault(nullptr);
      return;
    }
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string pName, std::optional<std::string> pValue)
    : FName(std::move(pName)) {
  if (const char* old = std::getenv(FName.c_str())) {
    // Copied, because setenv may invalidate the pointer getenv gave.
    FOld = old;
  }
  if (pValue) {
    setenv(FName.c_str(), pValue->c_str(), 1);
  } else {
    unsetenv(FName.c_str());
  }
  RenewDefaultDatabase(FName);
}

ScopedEnv::~ScopedEnv() {
  if (FOld) {
    setenv(FName.c_str(), FOld->c_str(), 1);
  } else {
    unsetenv(FName.c_str());
  }
  RenewDefaultDatabase(FName);
}

ScopedTimeZone::ScopedTimeZone(const std::string& pZone)
    : FEnv(std::make_unique<ScopedEnv>("TZ", pZone)) {
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  // Restores TZ before tzset reads it; left to member destruction, that would come too late.
  FEnv.reset();
  tzset();
}

ScopedLocale::ScopedLocale(const char* pName) {
  FOld = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, pName) != nullptr) {
    try {
      std::locale::global(std::locale(pName));
      FActive = true;
    } catch (const std::runtime_error&) {
      // The C locale has already changed, so it is put back when the C++ one cannot be made.
      std::setlocale(LC_ALL, FOld.c_str());
    }
  }
}

ScopedLocale::~ScopedLocale() {
  if (FActive) {
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, FOld.c_str());
  }
}

}  // namespace orbisto::test
