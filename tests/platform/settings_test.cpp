#include <gtest/gtest.h>

#include "lookup/platform/settings.h"
#include "tests/support/scoped_env.h"

namespace orbisto {
namespace {

TEST(Settings, UnsetOrEmptyMeansTheDefault) {
  for (const std::optional<std::string>& value : {std::optional<std::string>{}, {""}}) {
    test::ScopedEnv url("ORBISTO_SAMPLE_URL", value);
    test::ScopedEnv key("ORBISTO_SAMPLE_KEY", value);
    EXPECT_EQ(ProviderBaseURL("SAMPLE", "https://default.example"), "https://default.example");
    EXPECT_EQ(ProviderAPIKey("SAMPLE"), "");
  }
}

TEST(Settings, BaseURLAndKeyAreTidied) {
  const std::pair<const char*, const char*> urls[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {" https://host.example/api/ \n", "https://host.example/api"},
      {"https://host.example//", "https://host.example"},
  };
  for (const auto& [value, expected] : urls) {
    test::ScopedEnv url("ORBISTO_SAMPLE_URL", std::string(value));
    EXPECT_EQ(ProviderBaseURL("SAMPLE", "https://default.example"), expected);
  }
  test::ScopedEnv key("ORBISTO_SAMPLE_KEY", std::string(" abc123\n"));
  EXPECT_EQ(ProviderAPIKey("SAMPLE"), "abc123");
}

}  // namespace
}  // namespace orbisto
