/*
 * Puts sample values into environment variables and checks what ProviderBaseURL and ProviderAPIKey
 * make of them. The environment is shared by the whole process, so each read takes place while its
 * ScopedEnv is still in scope. The tests go from absent values through tidied ones to base URLs
 * that raise ESettingException.
 */
#include <gtest/gtest.h>

#include "lookup/platform/settings.h"
#include "tests/support/scoped_env.h"

namespace orbisto {
namespace {

TEST(Settings, UnsetOrEmptyMeansTheDefault) {
  // The first pass has no value at all and the second an empty string; both must lead to the
  // default URL and an empty key.
  for (const std::optional<std::string>& value : {std::optional<std::string>{}, {""}}) {
    test::ScopedEnv url("ORBISTO_SAMPLE_URL", value);
    test::ScopedEnv key("ORBISTO_SAMPLE_KEY", value);
    EXPECT_EQ(ProviderBaseURL("ORBISTO_SAMPLE_URL", "https://default.example"),
              "https://default.example");
    EXPECT_EQ(ProviderAPIKey("ORBISTO_SAMPLE_KEY"), "");
  }
}

TEST(Settings, BaseURLAndKeyAreTidied) {
  // Surrounding white space goes first, or the slash in "/api/ \n" would not be last; then all
  // closing slashes go, not just one.
  const std::pair<const char*, const char*> urls[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {" https://host.example/api/ \n", "https://host.example/api"},
      {"https://host.example//", "https://host.example"},
  };
  for (const auto& [value, expected] : urls) {
    test::ScopedEnv url("ORBISTO_SAMPLE_URL", std::string(value));
    EXPECT_EQ(ProviderBaseURL("ORBISTO_SAMPLE_URL", "https://default.example"), expected);
  }
  test::ScopedEnv key("ORBISTO_SAMPLE_KEY", std::string(" abc123\n"));
  EXPECT_EQ(ProviderAPIKey("ORBISTO_SAMPLE_KEY"), "abc123");
}

TEST(Settings, BaseURLsThatWouldMisplaceTheAddressOrCarryASecretAreRefused) {
  const char* const refused[] = {
      "http://h:1#frag", "http://h:1?x=1", "ftp://h",     "http://u:p@h",
      "HTTPS://h/a?",    "file:///etc/x",  "http://h@/x", "gopher://h",
  };
  for (const char* value : refused) {
    SCOPED_TRACE(value);
    test::ScopedEnv url("ORBISTO_SAMPLE_URL", std::string(value));
    try {
      ProviderBaseURL("ORBISTO_SAMPLE_URL", "https://default.example");
      // Reached only if nothing was thrown. ADD_FAILURE records the failure without leaving the
      // test, so the remaining values still run.
      ADD_FAILURE() << "accepted";
    } catch (const ESettingException& e) {
      EXPECT_STREQ(e.what(),
                   "ORBISTO_SAMPLE_URL must be an http or https URL without query, fragment or "
                   "user information");
    }
  }
  // User information is only refused in the authority; "@" may stand in a path.
  const char* const accepted[] = {"HTTP://h:1", "https://h/v1/a@b", "http://[::1]:8/x"};
  // Accepted values come back unchanged, so the scheme keeps its capitals and the IPv6 address its
  // brackets.
  for (const char* value : accepted) {
    SCOPED_TRACE(value);
    test::ScopedEnv url("ORBISTO_SAMPLE_URL", std::string(value));
    EXPECT_EQ(ProviderBaseURL("ORBISTO_SAMPLE_URL", "https://default.example"), value);
  }
}

}  // namespace
}  // namespace orbisto
