/*
 * Splits a URL into its parts and writes it back with query parameters added. The constructor cuts
 * off the scheme, then the fragment, then the query, and reads host and path from the rest.
 * ToString joins FPrefix, FQuery, FParams and FFragment, so the scheme, host and path fields serve
 * readers only. Parameters are kept raw and encoded on output; a path segment has to go through
 * EncodePathSegment before it is joined into the text.
 */
#include "lookup/platform/uri.h"

#include "lookup/platform/text.h"

namespace orbisto {

namespace {

bool IsSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (first) {
    return alpha;
  }
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

TURI::TURI(std::string_view pURL) {
  const std::string_view text = TrimView(pURL);
  const std::size_t colon = text.find(':');
  // A colon in first place leaves no scheme, so "://host" is refused.
  bool valid = colon != std::string_view::npos && colon > 0;
  for (std::size_t i = 0; valid && i < colon; ++i) {
    valid = IsSchemeChar(text[i], i == 0);
  }
  if (!valid) {
    throw EURIException("Invalid URL: \"" + std::string(text) + "\" has no scheme");
  }
  FScheme = std::string(text.substr(0, colon));

  std::string_view rest = text.substr(colon + 1);
  // The fragment goes first because a "?" after "#" belongs to it.
  const std::size_t hashPos = rest.find('#');
  if (hashPos != std::string_view::npos) {
    FFragment = std::string(rest.substr(hashPos + 1));
    rest = rest.substr(0, hashPos);
  }
  const std::size_t queryPos = rest.find('?');
  if (queryPos != std::string_view::npos) {
    FQuery = std::string(rest.substr(queryPos + 1));
    rest = rest.substr(0, queryPos);
  }
  FPrefix = std::string(text.substr(0, colon + 1)) + std::string(rest);

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    FPath = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    // User information ends at the last "@". It is left out of FHost but stays in FPrefix, and so
    // in ToString.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    // The colons of a bracketed IPv6 address do not start a port: "[::1]:8080" gives the host
    // "::1". Without a closing bracket the rest of the authority is taken.
    if (!authority.empty() && authority.front() == '[') {
      const std::size_t close = authority.find(']');
      FHost = std::string(
          authority.substr(1, close == std::string_view::npos ? authority.npos : close - 1));
    } else {
      FHost = std::string(authority.substr(0, authority.find(':')));
    }
  } else {
    FPath = std::string(rest);
  }
}

TURI& TURI::AddParameter(std::string_view pName, std::string_view pValue) {
  FParams.push_back({std::string(pName), std::string(pValue)});
  return *this;
}

std::string TURI::ToString() const {
  std::string out = FPrefix;
  if (!FQuery.empty() || !FParams.empty()) {
    out += '?';
    out += FQuery;
    // After a query the text already had, even the first parameter needs "&".
    bool first = FQuery.empty();
    for (const auto& param : FParams) {
      if (!first) {
        out += '&';
      }
      first = false;
      out += EncodeQueryComponent(param.Name);
      out += '=';
      out += EncodeQueryComponent(param.Value);
    }
  }
  if (!FFragment.empty()) {
    out += '#';
    out += FFragment;
  }
  return out;
}

std::string EncodePathSegment(std::string_view pText) {
  // A bare "." or ".." would be collapsed by the server and climb the path.
  if (pText == ".") {
    return "%2E";
  }
  if (pText == "..") {
    return "%2E%2E";
  }
  return PercentEncode(pText, ":");
}

std::string EncodeQueryComponent(std::string_view pText) {
  return PercentEncode(pText, ",:");
}

}  // namespace orbisto
