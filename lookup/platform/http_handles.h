// libcurl's handles, each owned and freed the way libcurl asks.
#pragma once

#include "lookup/platform/curl_loader.h"

#include <memory>

namespace orbisto {

struct TEasyDeleter {
  void operator()(CURL* p) const noexcept { curl_easy_cleanup(p); }
};
struct TMultiDeleter {
  void operator()(CURLM* p) const noexcept { curl_multi_cleanup(p); }
};
struct TSlistDeleter {
  void operator()(curl_slist* p) const noexcept { curl_slist_free_all(p); }
};
struct TURLDeleter {
  void operator()(CURLU* p) const noexcept { curl_url_cleanup(p); }
};
struct TCurlStringDeleter {
  void operator()(char* p) const noexcept { curl_free(p); }
};

using TEasyHandle = std::unique_ptr<CURL, TEasyDeleter>;
using TMultiHandle = std::unique_ptr<CURLM, TMultiDeleter>;
using TSlist = std::unique_ptr<curl_slist, TSlistDeleter>;
using TURLHandle = std::unique_ptr<CURLU, TURLDeleter>;
using TCurlString = std::unique_ptr<char, TCurlStringDeleter>;

// Once per process and never undone: other threads may still hold handles.
void EnsureCurlInitialised();

}  // namespace orbisto
