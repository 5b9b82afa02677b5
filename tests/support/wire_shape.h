// What a server acts on in a request target or URL: its path segments and query parameters,
// percent-decoded. Two requests have the same shape when these agree in count, names and
// order; hostile input must never change it. Header-only and free of GoogleTest, so the fuzz
// targets use the same decoder as the tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbisto::test {

struct WireShape {
  std::vector<std::string> Segments;                        // decoded, after each "/"
  std::vector<std::pair<std::string, std::string>> Params;  // decoded, in order
  bool HasQuery = false;                                    // a "?" was present
  bool HasFragment = false;                                 // a "#" was present
  bool Valid = true;  // false when a "%" lacks its two hex digits or the path no "/"
};

inline int HexDigitValue(char pDigit) {
  if (pDigit >= '0' && pDigit <= '9') {
    return pDigit - '0';
  }
  if (pDigit >= 'A' && pDigit <= 'F') {
    return pDigit - 'A' + 10;
  }
  if (pDigit >= 'a' && pDigit <= 'f') {
    return pDigit - 'a' + 10;
  }
  return -1;
}

// "+" stays a plus: Orbisto always encodes it, so a raw one would be a fault worth seeing.
inline std::optional<std::string> PercentDecode(std::string_view pText) {
  std::string out;
  out.reserve(pText.size());
  for (std::size_t i = 0; i < pText.size(); ++i) {
    if (pText[i] != '%') {
      out.push_back(pText[i]);
      continue;
    }
    if (i + 2 >= pText.size()) {
      return std::nullopt;
    }
    const int high = HexDigitValue(pText[i + 1]);
    const int low = HexDigitValue(pText[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// pTarget as on a request line: "/a/b%2Fc?x=1&y=".
inline WireShape ShapeOfTarget(std::string_view pTarget) {
  WireShape shape;
  const auto decode = [&](std::string_view pPart) {
    std::optional<std::string> text = PercentDecode(pPart);
    if (!text) {
      shape.Valid = false;
      return std::string(pPart);
    }
    return *text;
  };
  if (const std::size_t hash = pTarget.find('#'); hash != std::string_view::npos) {
    shape.HasFragment = true;
    pTarget = pTarget.substr(0, hash);
  }
  std::string_view query;
  if (const std::size_t question = pTarget.find('?'); question != std::string_view::npos) {
    shape.HasQuery = true;
    query = pTarget.substr(question + 1);
    pTarget = pTarget.substr(0, question);
  }
  while (!pTarget.empty()) {
    if (pTarget.front() != '/') {
      shape.Valid = false;  // a path that does not start with "/" has no segments to compare
      break;
    }
    pTarget.remove_prefix(1);
    const std::size_t slash = pTarget.find('/');
    shape.Segments.push_back(decode(pTarget.substr(0, slash)));
    pTarget = slash == std::string_view::npos ? std::string_view() : pTarget.substr(slash);
  }
  while (shape.HasQuery && !query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    shape.Params.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos
                                                              ? std::string()
                                                              : decode(pair.substr(eq + 1)));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return shape;
}

// pURL with scheme and authority: "https://host:1/a?x=1". Anything before the path is dropped.
inline WireShape ShapeOfURL(std::string_view pURL) {
  const std::size_t scheme = pURL.find("://");
  if (scheme == std::string_view::npos) {
    WireShape shape;
    shape.Valid = false;
    return shape;
  }
  std::string_view rest = pURL.substr(scheme + 3);
  const std::size_t pathStart = rest.find_first_of("/?#");
  return ShapeOfTarget(pathStart == std::string_view::npos ? std::string_view()
                                                           : rest.substr(pathStart));
}

}  // namespace orbisto::test
