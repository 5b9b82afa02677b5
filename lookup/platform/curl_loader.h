// libcurl is opened on the first web exchange (curl_loader.cpp), not when the program starts.
// The library calls it by the usual names, but none of them is defined here: each is a macro
// for a pointer into the libcurl that was opened, so a host program that links a libcurl of
// its own (static, or another build) keeps every one of its own calls. A function used
// anywhere in the library must be listed here; one called without this header is left as an
// undefined name, which the build's symbol check refuses.
#pragma once

#include <curl/curl.h>

namespace orbisto {

struct TCurlFunctions {
  decltype(&::curl_global_init) GlobalInit = nullptr;
  decltype(&::curl_free) Free = nullptr;
  decltype(&::curl_easy_init) EasyInit = nullptr;
  decltype(&::curl_easy_cleanup) EasyCleanup = nullptr;
  decltype(&::curl_easy_reset) EasyReset = nullptr;
  decltype(&::curl_easy_setopt) EasySetopt = nullptr;
  decltype(&::curl_easy_getinfo) EasyGetinfo = nullptr;
  decltype(&::curl_easy_strerror) EasyStrerror = nullptr;
  decltype(&::curl_slist_append) SlistAppend = nullptr;
  decltype(&::curl_slist_free_all) SlistFreeAll = nullptr;
  decltype(&::curl_multi_init) MultiInit = nullptr;
  decltype(&::curl_multi_cleanup) MultiCleanup = nullptr;
  decltype(&::curl_multi_add_handle) MultiAddHandle = nullptr;
  decltype(&::curl_multi_remove_handle) MultiRemoveHandle = nullptr;
  decltype(&::curl_multi_perform) MultiPerform = nullptr;
  decltype(&::curl_multi_poll) MultiPoll = nullptr;
  decltype(&::curl_multi_timeout) MultiTimeout = nullptr;
  decltype(&::curl_multi_info_read) MultiInfoRead = nullptr;
  decltype(&::curl_multi_setopt) MultiSetopt = nullptr;
  decltype(&::curl_multi_assign) MultiAssign = nullptr;
  decltype(&::curl_multi_socket_action) MultiSocketAction = nullptr;
  decltype(&::curl_multi_strerror) MultiStrerror = nullptr;
  decltype(&::curl_url) URL = nullptr;
  decltype(&::curl_url_cleanup) URLCleanup = nullptr;
  decltype(&::curl_url_get) URLGet = nullptr;
  decltype(&::curl_url_set) URLSet = nullptr;
};

// Opened once; raises ENetHTTPClientException naming the library when it cannot be, and the
// next call tries again.
const TCurlFunctions& CurlFunctions();

}  // namespace orbisto

// curl.h names a few of these as macros of its own.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_multi_setopt

// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define curl_global_init (::orbisto::CurlFunctions().GlobalInit)
#define curl_free (::orbisto::CurlFunctions().Free)
#define curl_easy_init (::orbisto::CurlFunctions().EasyInit)
#define curl_easy_cleanup (::orbisto::CurlFunctions().EasyCleanup)
#define curl_easy_reset (::orbisto::CurlFunctions().EasyReset)
#define curl_easy_setopt (::orbisto::CurlFunctions().EasySetopt)
#define curl_easy_getinfo (::orbisto::CurlFunctions().EasyGetinfo)
#define curl_easy_strerror (::orbisto::CurlFunctions().EasyStrerror)
#define curl_slist_append (::orbisto::CurlFunctions().SlistAppend)
#define curl_slist_free_all (::orbisto::CurlFunctions().SlistFreeAll)
#define curl_multi_init (::orbisto::CurlFunctions().MultiInit)
#define curl_multi_cleanup (::orbisto::CurlFunctions().MultiCleanup)
#define curl_multi_add_handle (::orbisto::CurlFunctions().MultiAddHandle)
#define curl_multi_remove_handle (::orbisto::CurlFunctions().MultiRemoveHandle)
#define curl_multi_perform (::orbisto::CurlFunctions().MultiPerform)
#define curl_multi_poll (::orbisto::CurlFunctions().MultiPoll)
#define curl_multi_timeout (::orbisto::CurlFunctions().MultiTimeout)
#define curl_multi_info_read (::orbisto::CurlFunctions().MultiInfoRead)
#define curl_multi_setopt (::orbisto::CurlFunctions().MultiSetopt)
#define curl_multi_assign (::orbisto::CurlFunctions().MultiAssign)
#define curl_multi_socket_action (::orbisto::CurlFunctions().MultiSocketAction)
#define curl_multi_strerror (::orbisto::CurlFunctions().MultiStrerror)
#define curl_url (::orbisto::CurlFunctions().URL)
#define curl_url_cleanup (::orbisto::CurlFunctions().URLCleanup)
#define curl_url_get (::orbisto::CurlFunctions().URLGet)
#define curl_url_set (::orbisto::CurlFunctions().URLSet)
// NOLINTEND(cppcoreguidelines-macro-usage)
