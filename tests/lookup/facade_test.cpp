/*
 * Drives the chain from facade to provider to request and checks what each step hands back. The
 * facade holds the address, a selected provider carries URL, key and timeout, and a request sends
 * only when executed. The tests up to the settings one stop before Execute, so they need no
 * service. The settings test does execute, against two fake services, one named by the environment
 * and one by the passed settings.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <orbisto/orbisto.h>
#include <orbisto/settings.h>

#include "tests/support/fake_service.h"
#include "tests/support/provider_harness.h"

namespace orbisto {
namespace {

// The library's own class is caught first: were it a runtime_error too, the second handler would
// take it and return its text as if it were the plain error.
std::string FactoryError(TOrbistoProviderKind pKind) {
  try {
    TOrbisto::New()->SelectProvider(pKind);
  } catch (const EOrbistoException&) {
    return "wrong class: EOrbistoException";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(Factory, KindsWithoutServiceRaiseThePlainError) {
  for (int ordinal : {0, 14, 200, 255}) {
    SCOPED_TRACE(ordinal);
    EXPECT_EQ(FactoryError(static_cast<TOrbistoProviderKind>(ordinal)),
              "Provider not implemented...");
  }
}

TEST(Facade, SetIPReturnsTheSameFacadeAndKeepsTextAsIs) {
  auto facade = TOrbisto::New();
  // Neither SetIP nor the selection refuses surrounding blanks; nothing is sent here.
  EXPECT_EQ(facade->SetIP("  8.8.8.8 \t"), facade);
  EXPECT_EQ(facade->SelectProvider(TOrbistoProviderKind::IPInfo)->GetRequest() != nullptr, true);
}

TEST(Facade, EachSelectionIsANewProviderWithTheAddressOfThatMoment) {
  auto facade = TOrbisto::New();
  auto first = facade->SelectProvider(TOrbistoProviderKind::IPInfo);
  facade->SetIP("1.1.1.1");
  auto second = facade->SelectProvider(TOrbistoProviderKind::IPInfo);
  auto third = facade->SelectProvider(TOrbistoProviderKind::IPInfo);
  // All three pointers are still held, so no memory can have been reused and unequal pointers mean
  // separate objects.
  EXPECT_NE(second, third);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->GetID(), "#IPINFO");
}

TEST(Facade, UnknownKindLeavesTheFacadeUsable) {
  auto facade = TOrbisto::New()->SetIP("8.8.8.8");
  EXPECT_THROW(facade->SelectProvider(TOrbistoProviderKind::UNKNOWN), std::runtime_error);
  EXPECT_NE(facade->SelectProvider(TOrbistoProviderKind::IPInfo), nullptr);
}

TEST(Provider, DefaultsAndChainingSetters) {
  auto provider = TOrbisto::New()->SelectProvider(TOrbistoProviderKind::IPInfo);
  EXPECT_EQ(provider->GetTimeout(), 10000);
  // The trim takes blanks, tabs and line ends off both ends and leaves inner blanks alone, so a
  // key of whitespace only becomes empty.
  EXPECT_EQ(provider->SetAPIKey(" \t\r\nab c\n "), provider);
  EXPECT_EQ(provider->GetAPIKey(), "ab c");
  provider->SetAPIKey(" \t \n");
  EXPECT_EQ(provider->GetAPIKey(), "");
  // Zero and negative timeouts are stored as given, neither refused nor clamped by the setter.
  for (int timeout : {0, -1, 250}) {
    EXPECT_EQ(provider->SetTimeout(timeout), provider);
    EXPECT_EQ(provider->GetTimeout(), timeout);
  }
}

TEST(Provider, OutlivesItsFacadeAndMakesDistinctRequests) {
  // Declared outside the block, so the provider is used after the facade's pointer is gone and
  // must not depend on it.
  std::shared_ptr<IOrbistoProvider> provider;
  {
    auto facade = TOrbisto::New();
    provider = facade->SetIP("9.9.9.9")->SelectProvider(TOrbistoProviderKind::IPInfo);
  }
  auto a = provider->GetRequest();
  auto b = provider->GetRequest();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->SetResponseLanguage(" pt "), a);
}

}  // namespace
}  // namespace orbisto

namespace orbisto {
namespace {

using enum TOrbistoProviderKind;

// What a program passes comes before the environment, for the services it names; the others,
// and a facade made without settings, read the environment as ever.
TEST(FacadeSettings, PassedValuesComeBeforeTheEnvironment) {
  FakeService fromEnvironment;
  FakeService passed;
  // Both services answer alike, so the city proves only that a lookup worked; the recorded
  // requests show which service was asked.
  for (FakeService* service : {&fromEnvironment, &passed}) {
    service->AnswerWith(
        [](const RecordedRequest&) { return FakeAnswer::JSON(R"({"city":"Here"})"); });
  }
  const test::ProviderSettings ipinfo("IPINFO", fromEnvironment.BaseURL(), "env-key");
  const test::ProviderSettings ipwhois("IPWHOIS", fromEnvironment.BaseURL());
  auto settings = std::make_shared<TOrbistoSettings>();
  // The added slash has to be dropped again, as GetURL is compared with the bare base URL.
  settings->URLs[IPInfo] = passed.BaseURL() + "/";
  settings->Keys[IPInfo] = " passed-key\n";
  settings->Language = "de";
  const auto facade = TOrbisto::New(settings);

  const auto provider = facade->SetIP("8.8.8.8")->SelectProvider(IPInfo);
  EXPECT_EQ(provider->GetURL(), passed.BaseURL());
  EXPECT_EQ(provider->GetAPIKey(), "passed-key");
  EXPECT_EQ(provider->GetRequest()->Execute()->GetCity(), "Here");
  EXPECT_EQ(passed.LastRequest().Header("Authorization"), "Bearer passed-key");

  // Not named in the maps: the environment's URL, and the settings' language.
  facade->SelectProvider(IPWhois)->GetRequest()->Execute();
  EXPECT_EQ(fromEnvironment.LastRequest().query, "lang=de");

  const auto plain = TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(IPInfo);
  EXPECT_EQ(plain->GetURL(), fromEnvironment.BaseURL());
  EXPECT_EQ(plain->GetAPIKey(), "env-key");
  TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(IPWhois)->GetRequest()->Execute();
  EXPECT_EQ(fromEnvironment.LastRequest().query, "lang=pt-BR");

  // Empty texts: the service's own URL, and no key, whatever the environment holds.
  auto empty = std::make_shared<TOrbistoSettings>();
  // An entry that is present but empty differs from a missing one, which would fall through to the
  // environment.
  empty->URLs[IPInfo] = "";
  empty->Keys[IPInfo] = "";
  // Only the getters are read, so nothing goes out to the real service.
  const auto defaults = TOrbisto::New(empty)->SelectProvider(IPInfo);
  EXPECT_EQ(defaults->GetURL(), "https://ipinfo.io");
  EXPECT_EQ(defaults->GetAPIKey(), "");

  // A passed URL is checked as the variable is: it fails the lookups, not the selection.
  auto unsafe = std::make_shared<TOrbistoSettings>();
  unsafe->URLs[IPInfo] = passed.BaseURL() + "/?token=x";
  const auto refused = TOrbisto::New(unsafe)->SetIP("8.8.8.8")->SelectProvider(IPInfo);
  EXPECT_EQ(refused->GetURL(), "");
  try {
    refused->GetRequest()->Execute();
    ADD_FAILURE() << "executed";
  } catch (const EOrbistoRequestException& e) {
    // The message names the provider but not the refused URL, so the token in its query does not
    // reach the error text.
    EXPECT_EQ(e.Message(),
              "The base URL passed for #IPINFO must be an http or https URL without query, "
              "fragment or user information");
  }
}

}  // namespace
}  // namespace orbisto
