// Prints what the library adds to one exchange: complete IPInfo lookups through the facade
// against a loopback fake, next to bare libcurl GETs of the same URL on one kept handle. The
// two take turns within rounds; each round gives the ratio of its two medians, and the median
// of those ratios, printed last, is the figure to read.
//
//   orbisto_bench [N]    N exchanges per side (default 2000)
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

// Exchanges of each side per round: enough for a steady median, few enough that load
// from elsewhere on the machine tends to hit a whole round, and so both sides alike.
constexpr int kRound = 50;

double Median(std::vector<double> pSamples) {
  std::sort(pSamples.begin(), pSamples.end());
  return pSamples[pSamples.size() / 2];
}

template <class TExchange>
double Micros(TExchange&& pExchange) {
  const auto start = Clock::now();
  pExchange();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::size_t Collect(char* pData, std::size_t pSize, std::size_t pCount, void* pTarget) {
  static_cast<std::string*>(pTarget)->append(pData, pSize * pCount);
  return pSize * pCount;
}

// One GET with the same request headers as a lookup, so both sides put the same bytes on
// the wire. Kept out of line, as Lookup is, so a profile shows each side as one function.
[[gnu::noinline]] void BareGet(CURL* pCurl, const std::string& pURL) {
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, "User-Agent: Orbisto");
  headers = curl_slist_append(headers, "Authorization: Bearer 0123456789abcd");
  curl_easy_setopt(pCurl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(pCurl, CURLOPT_URL, pURL.c_str());
  curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(pCurl) != CURLE_OK || body.empty()) {
    std::fprintf(stderr, "bare GET failed\n");
    std::exit(1);
  }
  curl_slist_free_all(headers);
}

[[gnu::noinline]] void FreshGet(const std::string& pURL) {
  CURL* curl = curl_easy_init();
  BareGet(curl, pURL);
  curl_easy_cleanup(curl);
}

[[gnu::noinline]] void Lookup() {
  using namespace orbisto;
  auto response = TOrbisto::New()
                      ->SetIP("8.8.8.8")
                      ->SelectProvider(TOrbistoProviderKind::IPInfo)
                      ->GetRequest()
                      ->Execute();
  if (!response || response->GetCity() != "Mountain View") {
    std::fprintf(stderr, "lookup failed\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orbisto;
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int rounds = std::max(1, (count + kRound - 1) / kRound);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  FakeService service;
  service.Answer({.status = 200, .body = kAnswer});
  test::ScopedEnv url("ORBISTO_IPINFO_URL", service.BaseURL());
  test::ScopedEnv key("ORBISTO_IPINFO_KEY", std::string("0123456789abcd"));
  const std::string target = service.BaseURL() + "/8.8.8.8";

  // Lookups on one thread share a connection cache, so the like-for-like bare figure is the
  // one that keeps its handle, and with it its connection.
  CURL* kept = curl_easy_init();
  const auto keptGet = [&] { BareGet(kept, target); };
  for (int i = 0; i < kRound; ++i) {
    Lookup();
    keptGet();
  }
  std::vector<double> library;
  std::vector<double> bare;
  std::vector<double> ratios;
  std::vector<double> added;  // microseconds the library adds to a bare GET, per round
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> roundLibrary;
    std::vector<double> roundBare;
    for (int i = 0; i < kRound; ++i) {
      // Who goes first alternates, so neither side always follows the other.
      if (i % 2 == 0) {
        roundLibrary.push_back(Micros(Lookup));
        roundBare.push_back(Micros(keptGet));
      } else {
        roundBare.push_back(Micros(keptGet));
        roundLibrary.push_back(Micros(Lookup));
      }
    }
    ratios.push_back(Median(roundLibrary) / Median(roundBare));
    added.push_back(Median(roundLibrary) - Median(roundBare));
    library.insert(library.end(), roundLibrary.begin(), roundLibrary.end());
    bare.insert(bare.end(), roundBare.begin(), roundBare.end());
  }
  curl_easy_cleanup(kept);

  // What the connection cache saves: a new handle, and so a new connection, each time.
  std::vector<double> fresh;
  for (int i = 0; i < std::min(count, 200); ++i) {
    fresh.push_back(Micros([&] { FreshGet(target); }));
  }

  const double libraryMedian = Median(library);
  std::printf("exchanges per side:                    %zu in %d rounds\n", library.size(), rounds);
  std::printf("library lookup, median:                %.1f us\n", libraryMedian);
  std::printf("bare GET, one kept handle, median:     %.1f us\n", Median(bare));
  std::printf("bare GET, fresh handle each, median:   %.1f us (%zu)\n", Median(fresh),
              fresh.size());
  std::printf("ratio of medians, all rounds pooled:   %.3f\n", libraryMedian / Median(bare));
  std::printf("goal: a lookup costs at most 1.05 times a bare GET on one kept handle\n");
  std::printf("added by the library, median of rounds: %.1f us per lookup (%.1f to %.1f)\n",
              Median(added), *std::min_element(added.begin(), added.end()),
              *std::max_element(added.begin(), added.end()));
  std::printf("ratio library / bare (kept handle), median of rounds: %.3f\n", Median(ratios));
  return 0;
}
