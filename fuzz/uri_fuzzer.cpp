// The URL builder and its encoders on fuzzed texts: an encoded path segment or query component
// always decodes back to exactly the text it came from and can never end the segment, start a
// query, add a parameter or start a fragment; so every provider's URL keeps the path segments
// and parameter names of a plain lookup, whatever the address, key and language hold.
//
// Input (FuzzedDataProvider): a base URL choice, a text for a path segment and the address,
// up to four name/value texts (the first pair doubles as key and language), then the rest as
// a URL for TURI to parse.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/offline_request.h"
#include "lookup/platform/text.h"
#include "lookup/platform/uri.h"
#include "tests/support/wire_shape.h"

namespace orbisto::fuzz {
namespace {

using test::ShapeOfURL;
using test::WireShape;

constexpr const char* kPlainAddress = "8.8.8.8";
constexpr const char* kPlainKey = "K3YMARK";
constexpr const char* kPlainLanguage = "LANGMARK";

const char* const kBases[] = {"http://127.0.0.1:9", "https://127.0.0.1:9/api", "http://[::1]:9/a/b",
                              "HTTPS://127.0.0.1"};

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool UpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Only pKeep and unreserved characters stand as they are; every "%" starts an uppercase escape.
void CheckEncoded(std::string_view pText, std::string_view pEncoded, std::string_view pKeep) {
  for (std::size_t i = 0; i < pEncoded.size(); ++i) {
    const char c = pEncoded[i];
    if (c == '%') {
      ORBISTO_FUZZ_CHECK(i + 2 < pEncoded.size() && UpperHex(pEncoded[i + 1]) &&
                         UpperHex(pEncoded[i + 2]));
      i += 2;
    } else {
      ORBISTO_FUZZ_CHECK(Unreserved(c) || pKeep.find(c) != std::string_view::npos);
    }
  }
  const auto decoded = test::PercentDecode(pEncoded);
  ORBISTO_FUZZ_CHECK(decoded && *decoded == pText);
}

struct TPlain {
  WireShape Shape;
  std::vector<std::string> HeaderNames;
};

TExchange& SharedExchange() {
  static TExchange sExchange;
  return sExchange;
}

// One lookup through the provider's own request; the exchange shows what it would send.
const TExchange& Build(const TOrbistoService& pCase, const std::string& pAddress,
                       const std::string& pKey, const std::string& pLanguage) {
  TExchange& exchange = SharedExchange();
  exchange.Answer = std::make_shared<TCannedAnswer>(200, "OK", "{}");
  const auto provider = NewProvider(pCase, pAddress);
  provider->SetAPIKey(pKey);
  const auto request = provider->GetRequest();
  request->SetResponseLanguage(pLanguage);
  try {
    ExecuteOffline(*request, exchange);
  } catch (const EOrbistoRequestException& e) {
    // "{}" passes every check; only URL building could fail, and it must not.
    std::fprintf(stderr, "%s failed: %s\n", std::string(pCase.ID).c_str(), e.what());
    ORBISTO_FUZZ_CHECK(false);
  }
  return exchange;
}

std::vector<std::string> HeaderNames(const TNetHeaders& pHeaders) {
  std::vector<std::string> names;
  for (const auto& header : pHeaders) {
    names.push_back(header.Name);
  }
  return names;
}

std::vector<TPlain>& Plains() {
  static std::vector<TPlain> sPlains = [] {
    std::vector<TPlain> plains;
    for (const TOrbistoService* c : Providers()) {
      TPlain plain;
      const TExchange& sent = Build(*c, kPlainAddress, kPlainKey, kPlainLanguage);
      plain.Shape = ShapeOfURL(sent.URL);
      ORBISTO_FUZZ_CHECK(plain.Shape.Valid && !plain.Shape.HasFragment);
      plain.HeaderNames = HeaderNames(sent.Headers);
      plains.push_back(std::move(plain));
    }
    return plains;
  }();
  return sPlains;
}

// The plain text in a decoded part replaced by what the fuzzed lookup put there.
std::string Substitute(const std::string& pPart, const std::string& pAddress,
                       const std::string& pKey, const std::string& pLanguage) {
  if (pPart == kPlainAddress) {
    return pAddress;
  }
  if (pPart == kPlainKey) {
    return pKey;
  }
  if (pPart == kPlainLanguage) {
    return pLanguage;
  }
  return pPart;
}

void CheckProviders(const std::string& pAddress, const std::string& pKey,
                    const std::string& pLanguage) {
  const std::vector<const TOrbistoService*>& cases = Providers();
  std::vector<TPlain>& plains = Plains();
  // The provider keeps the key trimmed, as SetAPIKey does.
  const std::string storedKey = Trim(pKey);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TExchange& sent = Build(*cases[i], pAddress, pKey, pLanguage);
    const WireShape shape = ShapeOfURL(sent.URL);
    ORBISTO_FUZZ_CHECK(shape.Valid && !shape.HasFragment);
    const WireShape& plain = plains[i].Shape;
    ORBISTO_FUZZ_CHECK(shape.HasQuery == plain.HasQuery);
    ORBISTO_FUZZ_CHECK(shape.Segments.size() == plain.Segments.size());
    for (std::size_t s = 0; s < shape.Segments.size(); ++s) {
      ORBISTO_FUZZ_CHECK(shape.Segments[s] ==
                         Substitute(plain.Segments[s], pAddress, storedKey, pLanguage));
    }
    ORBISTO_FUZZ_CHECK(shape.Params.size() == plain.Params.size());
    for (std::size_t p = 0; p < shape.Params.size(); ++p) {
      ORBISTO_FUZZ_CHECK(shape.Params[p].first == plain.Params[p].first);
      ORBISTO_FUZZ_CHECK(shape.Params[p].second ==
                         Substitute(plain.Params[p].second, pAddress, storedKey, pLanguage));
    }
    ORBISTO_FUZZ_CHECK(HeaderNames(sent.Headers) == plains[i].HeaderNames);
    // Nothing after the base that a server or libcurl would read as anything but data.
    for (const char c : std::string_view(sent.URL).substr(std::string_view("http://").size())) {
      ORBISTO_FUZZ_CHECK(Unreserved(c) ||
                         std::string_view(":,%/?&=[]").find(c) != std::string_view::npos);
    }
  }
}

}  // namespace
}  // namespace orbisto::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t pSize) {
  using namespace orbisto;
  using namespace orbisto::fuzz;
  FuzzedDataProvider data(pData, pSize);
  const std::string base =
      kBases[data.ConsumeIntegralInRange<std::size_t>(0, std::size(kBases) - 1)];
  const std::string segment = data.ConsumeRandomLengthString(4096);
  std::vector<std::pair<std::string, std::string>> params(
      data.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (auto& [name, value] : params) {
    name = data.ConsumeRandomLengthString(1024);
    value = data.ConsumeRandomLengthString(1024);
  }
  const std::string raw = data.ConsumeRemainingBytesAsString();

  // The encoders alone.
  const std::string encodedSegment = EncodePathSegment(segment);
  CheckEncoded(segment, encodedSegment, ":");
  ORBISTO_FUZZ_CHECK(encodedSegment != "." && encodedSegment != "..");
  for (const auto& [name, value] : params) {
    CheckEncoded(name, EncodeQueryComponent(name), ",:");
    CheckEncoded(value, EncodeQueryComponent(value), ",:");
  }

  // A URL built the way providers build theirs parses back to the same segments and pairs.
  TURI uri(base + "/" + encodedSegment);
  for (const auto& [name, value] : params) {
    uri.AddParameter(name, value);
  }
  const WireShape shape = ShapeOfURL(uri.ToString());
  std::vector<std::string> segments = ShapeOfURL(base).Segments;
  segments.push_back(segment);
  ORBISTO_FUZZ_CHECK(shape.Valid && !shape.HasFragment);
  ORBISTO_FUZZ_CHECK(shape.Segments == segments);
  ORBISTO_FUZZ_CHECK(shape.HasQuery == !params.empty());
  ORBISTO_FUZZ_CHECK(shape.Params == params);

  // Every provider, with the segment text as address and the first pair as key and language.
  CheckProviders(segment, params.empty() ? std::string() : params[0].first,
                 params.empty() ? std::string() : params[0].second);

  // Any text: TURI either refuses it with its own error or writes it back; parameters added
  // to it come last in its query, whatever the text held.
  try {
    TURI parsed(raw);
    parsed.AddParameter(segment, raw);
    const std::string text = parsed.ToString();
    // Where the text has an authority, the decoder finds the query where TURI put it.
    const std::size_t authority = text.find("://");
    if (authority != std::string::npos && authority < text.find_first_of("?#")) {
      const WireShape parsedShape = ShapeOfURL(text);
      ORBISTO_FUZZ_CHECK(parsedShape.HasQuery && !parsedShape.Params.empty());
      ORBISTO_FUZZ_CHECK(parsedShape.Params.back().first == segment);
      ORBISTO_FUZZ_CHECK(parsedShape.Params.back().second == raw);
    }
  } catch (const EURIException&) {
  }
  return 0;
}
