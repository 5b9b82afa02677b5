// Runs whole lookups against fake services: points a provider's settings at a fake, runs the
// facade's chain and hands back the record or the request error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <orbisto/orbisto.h>
#include "tests/support/fake_service.h"
#include "tests/support/scoped_env.h"

namespace orbisto::test {

// ORBISTO_<pName>_URL and _KEY for the guard's lifetime; nullopt key unsets the variable.
class ProviderSettings {
 public:
  ProviderSettings(std::string_view pName, const std::string& pBaseURL,
                   std::optional<std::string> pKey = std::nullopt);

 private:
  ScopedEnv FURL;
  ScopedEnv FKey;
};

struct LookupResult {
  std::shared_ptr<IOrbistoResponse> Response;
  std::optional<EOrbistoRequestException> Error;
};

// Called between GetRequest and Execute, to set a key, a time-out or a language.
using LookupSetup = std::function<void(IOrbistoProvider&, IOrbistoRequest&)>;

// TOrbisto::New()->SetIP(pIP)->SelectProvider(pKind)->GetRequest()->Execute(); only
// EOrbistoRequestException is caught, anything else fails the test where it is thrown.
LookupResult Lookup(TOrbistoProviderKind pKind, const std::string& pIP,
                    const LookupSetup& pSetup = {});

// Checks shared by the providers whose wire forms have the same shape.

// A keyless service sends no key: not from ORBISTO_<pName>_KEY, not after SetAPIKey. The
// request goes to pTarget with no header beyond the common ones.
void ExpectNoKeySent(TOrbistoProviderKind pKind, std::string_view pName,
                     const FakeService& pService, const std::string& pTarget);

// The record's JSON with the "datetime" value replaced by "*", so texts compare exactly.
std::string JSONWithoutTime(const IOrbistoResponse& pResponse);

std::ostream& operator<<(std::ostream& pOut, const LookupResult& pResult);

}  // namespace orbisto::test

namespace orbisto {
// For failure messages: every field of the error on one line.
std::ostream& operator<<(std::ostream& pOut, const EOrbistoRequestException& pError);
}  // namespace orbisto
