// Binds the pointers of curl_loader.h to the libcurl opened on first use.
#include <curl/curl.h>

#include <stdexcept>

#include "lookup/platform/deferred_library.h"
#include "lookup/platform/http.h"

#ifndef ORBISTO_CURL_LIBRARY
// Defined only when the build has not already chosen another library name.
#define ORBISTO_CURL_LIBRARY "libcurl.so.4"
#endif

// Before the macros: the table's types come from libcurl's own declarations.
#include "lookup/platform/curl_loader.h"

namespace orbisto {

namespace {

constexpr const char* kNeededFor = "Web lookups";

TCurlFunctions LoadCurl() {
  void* library = OpenDeferredLibrary(ORBISTO_CURL_LIBRARY, kNeededFor);
  TCurlFunctions f;
  // The slot is taken by reference with a deduced type, so one helper fills function pointers of
  // differing signatures.
  const auto bind = [library](const char* pName, auto& pSlot) {
    BindDeferred(library, ORBISTO_CURL_LIBRARY, kNeededFor, pName, pSlot);
  };
  // Name and slot are paired by hand, and the compiler cannot notice a mismatch: a wrong name
  // would put a function behind a pointer of another type. A new entry needs both halves checked
  // against libcurl's declaration.
  bind("curl_global_init", f.GlobalInit);
  bind("curl_free", f.Free);
  bind("curl_easy_init", f.EasyInit);
  bind("curl_easy_cleanup", f.EasyCleanup);
  bind("curl_easy_reset", f.EasyReset);
  bind("curl_easy_setopt", f.EasySetopt);
  bind("curl_easy_getinfo", f.EasyGetinfo);
  bind("curl_easy_strerror", f.EasyStrerror);
  bind("curl_slist_append", f.SlistAppend);
  bind("curl_slist_free_all", f.SlistFreeAll);
  bind("curl_multi_init", f.MultiInit);
  bind("curl_multi_cleanup", f.MultiCleanup);
  bind("curl_multi_add_handle", f.MultiAddHandle);
  bind("curl_multi_remove_handle", f.MultiRemoveHandle);
  bind("curl_multi_perform", f.MultiPerform);
  bind("curl_multi_poll", f.MultiPoll);
  bind("curl_multi_timeout", f.MultiTimeout);
  bind("curl_multi_info_read", f.MultiInfoRead);
  bind("curl_multi_setopt", f.MultiSetopt);
  bind("curl_multi_assign", f.MultiAssign);
  bind("curl_multi_socket_action", f.MultiSocketAction);
  bind("curl_multi_strerror", f.MultiStrerror);
  bind("curl_url", f.URL);
  bind("curl_url_cleanup", f.URLCleanup);
  bind("curl_url_get", f.URLGet);
  bind("curl_url_set", f.URLSet);
  return f;
}

}  // namespace

// The static is initialised once, even when several threads arrive together. If loading throws, it
// stays uninitialised and the next call tries again.
const TCurlFunctions& CurlFunctions() {
  try {
    static const TCurlFunctions sFunctions = LoadCurl();
    return sFunctions;
  } catch (const std::runtime_error& e) {
    // Turns a loading failure into the HTTP client's exception type with the same message, so
    // callers can handle it like other request errors.
    throw ENetHTTPClientException(e.what());
  }
}

}  // namespace orbisto
