// libcurl is opened on the first web exchange, not when the program starts: its dependency
// tree (TLS, Kerberos, LDAP, IDN...) is most of a short offline run's start-up time. These
// are the libcurl functions the HTTP layer calls, each forwarding to the library's own; a
// function used anywhere in the library must be listed here, or programs that do not link
// libcurl themselves fail to link.
#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "lookup/platform/deferred_library.h"
#include "lookup/platform/http.h"

#ifndef ORBISTO_CURL_LIBRARY
#define ORBISTO_CURL_LIBRARY "libcurl.so.4"
#endif

namespace orbisto {

namespace {

struct TCurlFunctions {
  decltype(&curl_global_init) GlobalInit = nullptr;
  decltype(&curl_free) Free = nullptr;
  decltype(&curl_easy_init) EasyInit = nullptr;
  decltype(&curl_easy_cleanup) EasyCleanup = nullptr;
  decltype(&curl_easy_reset) EasyReset = nullptr;
  decltype(&curl_easy_setopt) EasySetopt = nullptr;
  decltype(&curl_easy_getinfo) EasyGetinfo = nullptr;
  decltype(&curl_easy_pause) EasyPause = nullptr;
  decltype(&curl_easy_strerror) EasyStrerror = nullptr;
  decltype(&curl_slist_append) SlistAppend = nullptr;
  decltype(&curl_slist_free_all) SlistFreeAll = nullptr;
  decltype(&curl_multi_init) MultiInit = nullptr;
  decltype(&curl_multi_cleanup) MultiCleanup = nullptr;
  decltype(&curl_multi_add_handle) MultiAddHandle = nullptr;
  decltype(&curl_multi_remove_handle) MultiRemoveHandle = nullptr;
  decltype(&curl_multi_perform) MultiPerform = nullptr;
  decltype(&curl_multi_poll) MultiPoll = nullptr;
  decltype(&curl_multi_wait) MultiWait = nullptr;
  decltype(&curl_multi_wakeup) MultiWakeup = nullptr;
  decltype(&curl_multi_timeout) MultiTimeout = nullptr;
  decltype(&curl_multi_info_read) MultiInfoRead = nullptr;
  decltype(&curl_multi_setopt) MultiSetopt = nullptr;
  decltype(&curl_multi_assign) MultiAssign = nullptr;
  decltype(&curl_multi_socket_action) MultiSocketAction = nullptr;
  decltype(&curl_multi_strerror) MultiStrerror = nullptr;
  decltype(&curl_url) URL = nullptr;
  decltype(&curl_url_cleanup) URLCleanup = nullptr;
  decltype(&curl_url_get) URLGet = nullptr;
  decltype(&curl_url_set) URLSet = nullptr;
};

constexpr const char* kNeededFor = "Web lookups";

TCurlFunctions LoadCurl() {
  void* library = OpenDeferredLibrary(ORBISTO_CURL_LIBRARY, kNeededFor);
  TCurlFunctions f;
  const auto bind = [library](const char* pName, auto& pSlot) {
    BindDeferred(library, ORBISTO_CURL_LIBRARY, kNeededFor, pName, pSlot);
  };
  bind("curl_global_init", f.GlobalInit);
  bind("curl_free", f.Free);
  bind("curl_easy_init", f.EasyInit);
  bind("curl_easy_cleanup", f.EasyCleanup);
  bind("curl_easy_reset", f.EasyReset);
  bind("curl_easy_setopt", f.EasySetopt);
  bind("curl_easy_getinfo", f.EasyGetinfo);
  bind("curl_easy_pause", f.EasyPause);
  bind("curl_easy_strerror", f.EasyStrerror);
  bind("curl_slist_append", f.SlistAppend);
  bind("curl_slist_free_all", f.SlistFreeAll);
  bind("curl_multi_init", f.MultiInit);
  bind("curl_multi_cleanup", f.MultiCleanup);
  bind("curl_multi_add_handle", f.MultiAddHandle);
  bind("curl_multi_remove_handle", f.MultiRemoveHandle);
  bind("curl_multi_perform", f.MultiPerform);
  bind("curl_multi_poll", f.MultiPoll);
  bind("curl_multi_wait", f.MultiWait);
  bind("curl_multi_wakeup", f.MultiWakeup);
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

// Loaded once; a failed load raises, and the next call tries again.
const TCurlFunctions& Curl() {
  try {
    static const TCurlFunctions sFunctions = LoadCurl();
    return sFunctions;
  } catch (const std::runtime_error& e) {
    throw ENetHTTPClientException(e.what());
  }
}

// An option's value travels as its type's range says: long, pointer, function or curl_off_t.
template <typename TResult, typename THandle, typename TOption>
TResult ForwardOption(TResult (*pFunction)(THandle*, TOption, ...), THandle* pHandle,
                      TOption pOption, va_list pArguments) {
  const auto option = static_cast<long>(pOption);
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    return pFunction(pHandle, pOption, va_arg(pArguments, long));
  }
  if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    return pFunction(pHandle, pOption, va_arg(pArguments, void*));
  }
  if (option < CURLOPTTYPE_OFF_T) {
    return pFunction(pHandle, pOption, va_arg(pArguments, void (*)()));
  }
  if (option < CURLOPTTYPE_BLOB) {
    return pFunction(pHandle, pOption, va_arg(pArguments, curl_off_t));
  }
  return pFunction(pHandle, pOption, va_arg(pArguments, void*));
}

// The handle type of curl_url_get, which newer libcurl versions made const.
template <typename TFunction>
struct TFirstParameter;
template <typename TResult, typename TFirst, typename... TRest>
struct TFirstParameter<TResult (*)(TFirst, TRest...)> {
  using Type = TFirst;
};

}  // namespace

}  // namespace orbisto

using orbisto::Curl;
using TURLGetHandle = orbisto::TFirstParameter<decltype(&curl_url_get)>::Type;

// libcurl's variadic functions take an enum before the "...", as its header declares them;
// clang calls va_start after such a parameter undefined, though every ABI we build for passes
// an int-sized enum as an int.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// Named in this project's way, not as libcurl's headers name them.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

CURLcode curl_global_init(long pFlags) {
  return Curl().GlobalInit(pFlags);
}
void curl_free(void* pPointer) {
  Curl().Free(pPointer);
}
CURL* curl_easy_init() {
  return Curl().EasyInit();
}
void curl_easy_cleanup(CURL* pHandle) {
  Curl().EasyCleanup(pHandle);
}
void curl_easy_reset(CURL* pHandle) {
  Curl().EasyReset(pHandle);
}
CURLcode curl_easy_setopt(CURL* pHandle, CURLoption pOption, ...) {
  va_list arguments;
  va_start(arguments, pOption);
  const CURLcode result = orbisto::ForwardOption(Curl().EasySetopt, pHandle, pOption, arguments);
  va_end(arguments);
  return result;
}
CURLcode curl_easy_getinfo(CURL* pHandle, CURLINFO pInfo, ...) {
  va_list arguments;
  va_start(arguments, pInfo);
  // Every item is read into the place its one argument points to.
  void* place = va_arg(arguments, void*);
  va_end(arguments);
  return Curl().EasyGetinfo(pHandle, pInfo, place);
}
CURLcode curl_easy_pause(CURL* pHandle, int pBitmask) {
  return Curl().EasyPause(pHandle, pBitmask);
}
const char* curl_easy_strerror(CURLcode pCode) {
  return Curl().EasyStrerror(pCode);
}
curl_slist* curl_slist_append(curl_slist* pList, const char* pText) {
  return Curl().SlistAppend(pList, pText);
}
void curl_slist_free_all(curl_slist* pList) {
  Curl().SlistFreeAll(pList);
}
CURLM* curl_multi_init() {
  return Curl().MultiInit();
}
CURLMcode curl_multi_cleanup(CURLM* pMulti) {
  return Curl().MultiCleanup(pMulti);
}
CURLMcode curl_multi_add_handle(CURLM* pMulti, CURL* pHandle) {
  return Curl().MultiAddHandle(pMulti, pHandle);
}
CURLMcode curl_multi_remove_handle(CURLM* pMulti, CURL* pHandle) {
  return Curl().MultiRemoveHandle(pMulti, pHandle);
}
CURLMcode curl_multi_perform(CURLM* pMulti, int* pRunning) {
  return Curl().MultiPerform(pMulti, pRunning);
}
CURLMcode curl_multi_poll(CURLM* pMulti, curl_waitfd pExtra[], unsigned int pExtraCount,
                          int pTimeout, int* pReady) {
  return Curl().MultiPoll(pMulti, pExtra, pExtraCount, pTimeout, pReady);
}
CURLMcode curl_multi_wait(CURLM* pMulti, curl_waitfd pExtra[], unsigned int pExtraCount,
                          int pTimeout, int* pReady) {
  return Curl().MultiWait(pMulti, pExtra, pExtraCount, pTimeout, pReady);
}
CURLMcode curl_multi_wakeup(CURLM* pMulti) {
  return Curl().MultiWakeup(pMulti);
}
CURLMcode curl_multi_timeout(CURLM* pMulti, long* pMilliseconds) {
  return Curl().MultiTimeout(pMulti, pMilliseconds);
}
CURLMsg* curl_multi_info_read(CURLM* pMulti, int* pQueued) {
  return Curl().MultiInfoRead(pMulti, pQueued);
}
CURLMcode curl_multi_setopt(CURLM* pMulti, CURLMoption pOption, ...) {
  va_list arguments;
  va_start(arguments, pOption);
  const CURLMcode result = orbisto::ForwardOption(Curl().MultiSetopt, pMulti, pOption, arguments);
  va_end(arguments);
  return result;
}
CURLMcode curl_multi_assign(CURLM* pMulti, curl_socket_t pSocket, void* pData) {
  return Curl().MultiAssign(pMulti, pSocket, pData);
}
CURLMcode curl_multi_socket_action(CURLM* pMulti, curl_socket_t pSocket, int pEvents,
                                   int* pRunning) {
  return Curl().MultiSocketAction(pMulti, pSocket, pEvents, pRunning);
}
const char* curl_multi_strerror(CURLMcode pCode) {
  return Curl().MultiStrerror(pCode);
}
CURLU* curl_url() {
  return Curl().URL();
}
void curl_url_cleanup(CURLU* pHandle) {
  Curl().URLCleanup(pHandle);
}
CURLUcode curl_url_get(TURLGetHandle pHandle, CURLUPart pPart, char** pText, unsigned int pFlags) {
  return Curl().URLGet(pHandle, pPart, pText, pFlags);
}
CURLUcode curl_url_set(CURLU* pHandle, CURLUPart pPart, const char* pText, unsigned int pFlags) {
  return Curl().URLSet(pHandle, pPart, pText, pFlags);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
