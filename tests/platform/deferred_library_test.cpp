// The libraries opened on first use, built here against names that do not exist: every call
// then fails with a message naming the library and what needed it, and nothing crashes.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

#include "lookup/core/batch/sqlite_loader.h"
#include "lookup/platform/curl_loader.h"
#include "lookup/platform/deferred_library.h"
#include "lookup/platform/http.h"

namespace orbisto {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

template <typename TError, typename TCall>
std::string FailureOf(TCall pCall) {
  try {
    pCall();
  } catch (const TError& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(DeferredLibrary, AMissingTransportFailsEachWebCallWithItsName) {
  const auto message = [](auto pCall) { return FailureOf<ENetHTTPClientException>(pCall); };
  for (const std::string& text :
       {message([] { curl_global_init(CURL_GLOBAL_DEFAULT); }), message([] { curl_easy_init(); }),
        message([] { curl_easy_setopt(nullptr, CURLOPT_TIMEOUT_MS, 5L); }),
        message([] { curl_multi_init(); }), message([] { curl_url(); })}) {
    EXPECT_THAT(text, AllOf(HasSubstr("Web lookups need libcurl-absent.so.4, which cannot be "
                                      "loaded: "),
                            HasSubstr("libcurl-absent.so.4")));
  }
}

TEST(DeferredLibrary, AMissingSqliteFailsTheCacheWithItsName) {
  EXPECT_THAT(FailureOf<std::runtime_error>([] { LoadSqlite(); }),
              HasSubstr("The record cache and its commands need libsqlite3-absent.so.0, which "
                        "cannot be loaded: "));
  sqlite3* database = nullptr;
  EXPECT_THAT(FailureOf<std::runtime_error>(
                  [&] { sqlite3_open_v2(":memory:", &database, SQLITE_OPEN_READWRITE, nullptr); }),
              HasSubstr("libsqlite3-absent.so.0"));
  EXPECT_EQ(database, nullptr);
}

TEST(DeferredLibrary, AFunctionMissingFromALibraryIsNamed) {
  void* library = OpenDeferredLibrary("libm.so.6", "Sums");
  double (*function)(double) = nullptr;
  BindDeferred(library, "libm.so.6", "Sums", "cos", function);
  EXPECT_DOUBLE_EQ(function(0.0), 1.0);
  EXPECT_EQ(FailureOf<std::runtime_error>(
                [&] { BindDeferred(library, "libm.so.6", "Sums", "no_such_function", function); }),
            "Sums need libm.so.6, which lacks no_such_function");
}

}  // namespace
}  // namespace orbisto
