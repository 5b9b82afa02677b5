// Prints what the library adds to one exchange: N complete IPInfo lookups through the facade
// against a loopback fake, and N bare libcurl GETs of the same URL, median time of each.
//
//   orbisto_bench [N]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <orbisto/orbisto.h>
#include "tests/support/fake_service.h"
#include "tests/support/scoped_env.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAnswer = R"({"ip":"8.8.8.8","hostname":"dns.google","city":"Mountain View",
"region":"California","country":"US","loc":"37.4056,-122.0775","org":"AS15169 Google LLC",
"postal":"94043","timezone":"America/Los_Angeles","anycast":true})";

double MedianMicros(std::vector<double> pSamples) {
  std::sort(pSamples.begin(), pSamples.end());
  return pSamples[pSamples.size() / 2];
}

template <class TExchange>
std::vector<double> Measure(int pCount, TExchange&& pExchange) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(pCount));
  for (int i = 0; i < pCount; ++i) {
    const auto start = Clock::now();
    pExchange();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return samples;
}

std::size_t Collect(char* pData, std::size_t pSize, std::size_t pCount, void* pTarget) {
  static_cast<std::string*>(pTarget)->append(pData, pSize * pCount);
  return pSize * pCount;
}

// One GET with the same request headers as a lookup, so both sides put the same bytes on
// the wire. pReused keeps one handle, and so its connection, for every call.
void BareGet(const std::string& pURL, CURL* pReused = nullptr) {
  CURL* curl = pReused != nullptr ? pReused : curl_easy_init();
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, "User-Agent: Orbisto");
  headers = curl_slist_append(headers, "Authorization: Bearer 0123456789abcd");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_URL, pURL.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl) != CURLE_OK || body.empty()) {
    std::fprintf(stderr, "bare GET failed\n");
    std::exit(1);
  }
  curl_slist_free_all(headers);
  if (pReused == nullptr) {
    curl_easy_cleanup(curl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orbisto;
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  FakeService service;
  service.Answer({.status = 200, .body = kAnswer});
  test::ScopedEnv url("ORBISTO_IPINFO_URL", service.BaseURL());
  test::ScopedEnv key("ORBISTO_IPINFO_KEY", std::string("0123456789abcd"));
  const std::string target = service.BaseURL() + "/8.8.8.8";

  auto lookup = [] {
    auto response = TOrbisto::New()
                        ->SetIP("8.8.8.8")
                        ->SelectProvider(TOrbistoProviderKind::IPInfo)
                        ->GetRequest()
                        ->Execute();
    if (!response || response->GetCity() != "Mountain View") {
      std::fprintf(stderr, "lookup failed\n");
      std::exit(1);
    }
  };
  // Warm every path up, then alternate one exchange of each, so drift on the machine hits
  // all alike.
  CURL* reused = curl_easy_init();
  Measure(50, lookup);
  Measure(50, [&] { BareGet(target); });
  Measure(50, [&] { BareGet(target, reused); });
  std::vector<double> library;
  std::vector<double> fresh;
  std::vector<double> kept;
  for (int i = 0; i < count; ++i) {
    library.push_back(Measure(1, lookup).front());
    fresh.push_back(Measure(1, [&] { BareGet(target); }).front());
    kept.push_back(Measure(1, [&] { BareGet(target, reused); }).front());
  }
  curl_easy_cleanup(reused);

  // Lookups on one thread share a connection cache, so the like-for-like bare figure is the
  // one that keeps its handle; the fresh-handle figure shows what that cache saves.
  const double libraryMedian = MedianMicros(library);
  const double freshMedian = MedianMicros(fresh);
  const double keptMedian = MedianMicros(kept);
  std::printf("exchanges per side:                    %zu\n", library.size());
  std::printf("library lookup, median:                %.1f us\n", libraryMedian);
  std::printf("bare GET, fresh handle each, median:   %.1f us\n", freshMedian);
  std::printf("bare GET, one kept handle, median:     %.1f us\n", keptMedian);
  std::printf("goal: a lookup costs at most 1.05 times a bare GET\n");
  // Adjacent exchanges share the machine's load of that moment; the median of their ratios
  // moves less with other work on the machine than the ratio of the medians does.
  std::vector<double> paired;
  paired.reserve(library.size());
  for (std::size_t i = 0; i < library.size(); ++i) {
    paired.push_back(library[i] / kept[i]);
  }
  std::printf("ratio of adjacent pairs (kept), median: %.3f\n", MedianMicros(paired));
  std::printf("ratio library / bare (fresh handle):   %.3f\n", libraryMedian / freshMedian);
  std::printf("ratio library / bare (kept handle):    %.3f\n", libraryMedian / keptMedian);
  return 0;
}
