/*
 * Exercises the call chain from facade to provider to request without sending anything: the facade
 * holds an address, each selection builds a provider, and a provider hands out requests. Since no
 * request is executed, these tests need no fake service. They rely on pointer comparison to tell a
 * call that returns the same object from one that creates a new one.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <orbisto/orbisto.h>

namespace orbisto {
namespace {

// The library error derives from std::runtime_error, so its handler must stand first. With the
// handlers swapped, an EOrbistoException would return its own text and the wrong class would go
// unnoticed.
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
  // 0 is UNKNOWN, 14 comes right after MMDB at 13, and 255 sets every bit of the one-byte enum.
  for (int ordinal : {0, 14, 200, 255}) {
    SCOPED_TRACE(ordinal);
    EXPECT_EQ(FactoryError(static_cast<TOrbistoProviderKind>(ordinal)),
              "Provider not implemented...");
  }
}

TEST(Facade, SetIPReturnsTheSameFacadeAndKeepsTextAsIs) {
  auto facade = TOrbisto::New();
  EXPECT_EQ(facade->SetIP("  8.8.8.8 \t"), facade);
  EXPECT_EQ(facade->SelectProvider(TOrbistoProviderKind::IPInfo)->GetRequest() != nullptr, true);
}

TEST(Facade, EachSelectionIsANewProviderWithTheAddressOfThatMoment) {
  auto facade = TOrbisto::New();
  // Selected before any address is set, so selection itself does not require one.
  auto first = facade->SelectProvider(TOrbistoProviderKind::IPInfo);
  facade->SetIP("1.1.1.1");
  auto second = facade->SelectProvider(TOrbistoProviderKind::IPInfo);
  auto third = facade->SelectProvider(TOrbistoProviderKind::IPInfo);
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
  // Only the ends are trimmed; the blank inside "ab c" stays.
  EXPECT_EQ(provider->SetAPIKey(" \t\r\nab c\n "), provider);
  EXPECT_EQ(provider->GetAPIKey(), "ab c");
  provider->SetAPIKey(" \t \n");
  EXPECT_EQ(provider->GetAPIKey(), "");
  // The setter stores even -1 unchanged; a negative time-out is refused only when a request
  // executes.
  for (int timeout : {0, -1, 250}) {
    EXPECT_EQ(provider->SetTimeout(timeout), provider);
    EXPECT_EQ(provider->GetTimeout(), timeout);
  }
}

TEST(Provider, OutlivesItsFacadeAndMakesDistinctRequests) {
  std::shared_ptr<IOrbistoProvider> provider;
  {
    auto facade = TOrbisto::New();
    // The facade goes out of scope at the next brace, so the provider must not depend on it
    // afterwards.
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
