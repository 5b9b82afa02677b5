#include "tests/providers/success_flag_lookup.h"

namespace orbisto::test {
namespace {

// The address is the only path segment.
INSTANTIATE_TEST_SUITE_P(IPStack, SuccessFlagLookup,
                         ::testing::Values(SuccessFlagService{TOrbistoProviderKind::IPStack,
                                                              "IPSTACK", "#IPSTACK",
                                                              "http://api.ipstack.com", "/"}));

}  // namespace
}  // namespace orbisto::test
