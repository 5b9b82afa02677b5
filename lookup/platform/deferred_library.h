// A shared library opened on first use rather than by the loader at start-up, so a run that
// never needs it never maps it, relocates it or runs its initialisers.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace orbisto {

// Raises std::runtime_error naming the library and what it is needed for.
inline void* OpenDeferredLibrary(const char* pName, const char* pNeededFor) {
  // Never closed: handles and threads may outlive any owner that could close it.
  void* library = ::dlopen(pName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    throw std::runtime_error(std::string(pNeededFor) + " need " + pName +
                             ", which cannot be loaded: " + (reason != nullptr ? reason : "?"));
  }
  return library;
}

template <typename TFunction>
void BindDeferred(void* pLibrary, const char* pName, const char* pNeededFor, const char* pFunction,
                  TFunction& pSlot) {
  void* symbol = ::dlsym(pLibrary, pFunction);
  if (symbol == nullptr) {
    throw std::runtime_error(std::string(pNeededFor) + " need " + pName + ", which lacks " +
                             pFunction);
  }
  pSlot = reinterpret_cast<TFunction>(symbol);
}

}  // namespace orbisto
