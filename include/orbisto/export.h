// What the library exports. It builds with hidden symbol visibility, so a shared liborbisto
// exports what carries ORBISTO_API and nothing else: the private classes stay private.
#pragma once

// ORBISTO_LOCAL keeps an exported class's private parts (its pimpl) hidden, which would
// otherwise take the visibility of the class around them.
#if defined(__GNUC__) || defined(__clang__)
#define ORBISTO_API __attribute__((visibility("default")))
#define ORBISTO_LOCAL __attribute__((visibility("hidden")))
#else
#define ORBISTO_API
#define ORBISTO_LOCAL
#endif
