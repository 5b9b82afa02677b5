// The final answer of an exchange and the decoding of its body from the charset it names.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lookup/platform/http_internal.h"
#include "lookup/platform/text.h"

namespace orbisto {

namespace {

// The charset parameter of a Content-Type value, lower case; empty when none.
std::string CharsetOf(std::string_view pContentType) {
  std::size_t pos = pContentType.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = pContentType.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = TrimView(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && SameText(TrimView(param.substr(0, eq)), "charset")) {
      std::string_view value = TrimView(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return LowerASCII(TrimView(value));
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

bool IsUTF8(const std::string& pCharset) {
  return pCharset.empty() || pCharset == "utf-8" || pCharset == "utf8";
}

// iconv reads suffixes such as "//TRANSLIT" from the name: only plain names are passed on.
bool IsPlainCharsetName(const std::string& pCharset) {
  return pCharset.size() <= 40 && std::all_of(pCharset.begin(), pCharset.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.' || c == ':';
         });
}

struct TIconvCloser {
  iconv_t Handle;
  ~TIconvCloser() { iconv_close(Handle); }
};

ENetHTTPClientException DecodedTooLarge() {
  return NetFailure("The answer's text exceeds " + AnswerLimitText(AnswerLimit()) +
                        " once decoded from its charset",
                    TOrbistoTransportCause::TooLarge);
}

// Converts pBytes from pCharset to UTF-8; bytes invalid in pCharset become U+FFFD.
// std::nullopt when iconv does not know the charset. Stops, raising TooLarge, once the text
// would pass the answer limit: a single-byte charset can triple in size.
std::optional<std::string> ConvertToUTF8(const std::string& pBytes, const std::string& pCharset) {
  if (!IsPlainCharsetName(pCharset)) {
    return std::nullopt;
  }
  iconv_t cd = iconv_open("UTF-8", pCharset.c_str());
  // (iconv_t)-1 is how iconv_open reports failure.
  if (cd == reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr)
    return std::nullopt;
  }
  TIconvCloser closer{cd};
  std::string out;
  out.reserve(std::min(pBytes.size(), AnswerLimit()));
  const auto emit = [&](const char* pData, std::size_t pSize) {
    if (!AppendWithinCap(out, std::string_view(pData, pSize))) {
      throw DecodedTooLarge();
    }
  };
  // iconv is handed a slice at a time: each call costs in proportion to what it is offered
  // under some checkers, and an invalid byte ends a call.
  constexpr std::size_t kSlice = 4096;
  char buffer[4 * kSlice];
  char* in = const_cast<char*>(pBytes.data());
  std::size_t left = pBytes.size();
  while (left > 0) {
    std::size_t slice = std::min(left, kSlice);
    const std::size_t offered = slice;
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &slice, &outPtr, &outLeft);
    const int error = errno;
    left -= offered - slice;
    emit(buffer, static_cast<std::size_t>(outPtr - buffer));
    if (rc != static_cast<std::size_t>(-1) || error == E2BIG) {
      continue;
    }
    if (error == EINVAL && slice < left) {
      continue;  // a sequence cut by the slice's end: the next slice holds it whole
    }
    // An invalid sequence, or one cut by the end of the body: mark it, go on after its byte.
    emit("\xEF\xBF\xBD", 3);
    ++in;
    --left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // A null input flushes the shift state of stateful encodings.
  char* outPtr = buffer;
  std::size_t outLeft = sizeof buffer;
  iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
  emit(buffer, static_cast<std::size_t>(outPtr - buffer));
  return out;
}

class TResponse final : public IHTTPResponse {
 public:
  TResponse(std::int32_t pStatusCode, std::string pStatusText, std::string pVersion,
            TNetHeaders pHeaders, std::string pBody)
      : FStatusCode(pStatusCode),
        FStatusText(std::move(pStatusText)),
        FVersion(std::move(pVersion)),
        FHeaders(std::move(pHeaders)),
        FBody(std::move(pBody)) {
    const std::string charset = CharsetOf(Find("Content-Type"));
    if (!IsUTF8(charset)) {
      // An unknown charset leaves the bytes as they came; a JSON parse then judges them.
      FDecoded = ConvertToUTF8(FBody, charset);
    }
  }

  std::int32_t StatusCode() const override { return FStatusCode; }
  std::string StatusText() const override { return FStatusText; }
  std::string Version() const override { return FVersion; }

  std::string HeaderValue(const std::string& pName) const override {
    return std::string(Find(pName));
  }

  // UTF-8 bodies, the usual case, are their own text: no second copy is made.
  const std::string& ContentAsString() const override { return FDecoded ? *FDecoded : FBody; }
  const std::string& ContentAsBytes() const override { return FBody; }

 private:
  std::string_view Find(std::string_view pName) const noexcept {
    for (const auto& header : FHeaders) {
      if (SameText(header.Name, pName)) {
        return header.Value;
      }
    }
    return {};
  }

  std::int32_t FStatusCode;
  std::string FStatusText;
  std::string FVersion;
  TNetHeaders FHeaders;
  std::string FBody;
  std::optional<std::string> FDecoded;
};

}  // namespace

namespace {
thread_local std::size_t tAnswerLimit = kMaxResponseBytes;
}  // namespace

std::size_t AnswerLimit() noexcept {
  return tAnswerLimit;
}

std::string AnswerLimitText(std::size_t pBytes) {
  constexpr std::size_t kMiB = 1024u * 1024u;
  return pBytes % kMiB == 0 ? std::to_string(pBytes / kMiB) + " MiB"
                            : std::to_string(pBytes / 1024u) + " KiB";
}

TAnswerLimitScope::TAnswerLimitScope(std::size_t pBytes) noexcept : FPrevious(tAnswerLimit) {
  tAnswerLimit = std::min(pBytes, kMaxResponseBytes);
}

TAnswerLimitScope::~TAnswerLimitScope() {
  tAnswerLimit = FPrevious;
}

bool AppendWithinCap(std::string& pBuffer, std::string_view pBytes) {
  const std::size_t limit = AnswerLimit();
  if (pBuffer.size() > limit || pBytes.size() > limit - pBuffer.size()) {
    return false;
  }
  const std::size_t needed = pBuffer.size() + pBytes.size();
  if (needed > pBuffer.capacity()) {
    pBuffer.reserve(std::min(std::max(needed, 2 * pBuffer.capacity()), limit));
  }
  pBuffer.append(pBytes);
  return true;
}

std::shared_ptr<IHTTPResponse> MakeNetResponse(std::int32_t pStatusCode, std::string pStatusText,
                                               std::string pVersion, TNetHeaders pHeaders,
                                               std::string pBody) {
  return std::make_shared<TResponse>(pStatusCode, std::move(pStatusText), std::move(pVersion),
                                     std::move(pHeaders), std::move(pBody));
}

}  // namespace orbisto
