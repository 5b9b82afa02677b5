/*
 * Drives lookups through the library's facade while environment variables point a provider at a
 * fake service, and makes the results comparable and printable. Lookup turns a request exception
 * into a value, so tests can check a failure without catching it. ExpectNoKeySent builds on it and
 * then reads what the fake recorded.
 */
#include "tests/support/provider_harness.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/wire_headers.h"

namespace orbisto::test {

ProviderSettings::ProviderSettings(std::string_view pName, const std::string& pBaseURL,
                                   std::optional<std::string> pKey)
    : FURL("ORBISTO_" + std::string(pName) + "_URL", pBaseURL),
      FKey("ORBISTO_" + std::string(pName) + "_KEY", std::move(pKey)) {}

LookupResult Lookup(TOrbistoProviderKind pKind, const std::string& pIP, const LookupSetup& pSetup) {
  LookupResult result;
  auto provider = TOrbisto::New()->SetIP(pIP)->SelectProvider(pKind);
  auto request = provider->GetRequest();
  if (pSetup) {
    // Runs outside the try, so an exception from the setup goes straight to the caller.
    pSetup(*provider, *request);
  }
  try {
    result.Response = request->Execute();
  } catch (const EOrbistoRequestException& e) {
    result.Error = e;
  }
  return result;
}

void ExpectNoKeySent(TOrbistoProviderKind pKind, std::string_view pName,
                     const FakeService& pService, const std::string& pTarget) {
  // The key is in the environment before Lookup creates the provider, so an empty keyAtStart shows
  // that it was ignored.
  ProviderSettings keyed(pName, pService.BaseURL(), "some-key");
  std::string keyAtStart;
  const LookupResult result =
      Lookup(pKind, "8.8.8.8", [&](IOrbistoProvider& pProvider, IOrbistoRequest&) {
        keyAtStart = pProvider.GetAPIKey();
        pProvider.SetAPIKey("set-later");
      });
  // A failed ASSERT leaves only this function; the caller's test body goes on.
  ASSERT_TRUE(result.Response) << result;
  EXPECT_EQ(keyAtStart, "");
  const RecordedRequest sent = pService.LastRequest();
  EXPECT_EQ(sent.target, pTarget);
  EXPECT_EQ(ProviderHeaders(sent), FakeHeaders{});
}

std::string JSONWithoutTime(const IOrbistoResponse& pResponse) {
  // Turns "datetime":"2024-01-02" into "datetime":"*"; the match ends at the next quote, and the
  // pattern is compiled once.
  static const std::regex kDateTime(R"("datetime":"[^"]*")");
  return std::regex_replace(pResponse.ToJSON(), kDateTime, R"("datetime":"*")");
}

std::ostream& operator<<(std::ostream& pOut, const LookupResult& pResult) {
  if (pResult.Error) {
    return pOut << *pResult.Error;
  }
  return pOut << (pResult.Response ? pResult.Response->ToJSON() : std::string("no response"));
}

}  // namespace orbisto::test

namespace orbisto {

std::ostream& operator<<(std::ostream& pOut, const EOrbistoRequestException& pError) {
  return pOut << "{" << ExceptionKindText(pError.Kind()) << " " << pError.Provider() << " "
              << pError.Method() << " " << pError.URL() << " " << pError.StatusCode() << " \""
              << pError.StatusText() << "\" message \"" << pError.what() << "\"}";
}

}  // namespace orbisto
