// Gzip-encoded bodies for fake answers that decode to far more than they send.
#pragma once

#include <string>
#include <string_view>

namespace orbisto::test {

// pText as one gzip member at the best compression.
std::string Gzip(std::string_view pText);

}  // namespace orbisto::test
