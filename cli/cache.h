// The command's record cache.
#pragma once

#include <chrono>
#include <memory>

#include <orbisto/cache.h>

namespace orbisto::cli {

// The cache at its default place, or nullptr (the reason on standard error).
std::shared_ptr<TOrbistoCache> OpenDefaultCache(std::chrono::seconds pTTL);

}  // namespace orbisto::cli
