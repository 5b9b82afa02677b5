#include "tests/providers/success_flag_lookup.h"

namespace orbisto::test {
namespace {

// The address follows a fixed "api" segment.
INSTANTIATE_TEST_SUITE_P(IPAPI, SuccessFlagLookup,
                         ::testing::Values(SuccessFlagService{TOrbistoProviderKind::IPApi, "IPAPI",
                                                              "#IPAPI", "http://api.ipapi.com",
                                                              "/api/"}));

}  // namespace
}  // namespace orbisto::test
