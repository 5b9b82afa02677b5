// A URL value: parsed from text, query parameters added in order, written back.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/platform/name_value.h"

namespace orbisto {

class EURIException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TURI {
 public:
  // Surrounding characters below code 33 are trimmed; a scheme is required (EURIException).
  explicit TURI(std::string_view pURL);

  const std::string& Scheme() const noexcept { return FScheme; }
  const std::string& Host() const noexcept { return FHost; }
  // Everything between the authority and the query, as written.
  const std::string& Path() const noexcept { return FPath; }
  const std::vector<TNameValuePair>& Params() const noexcept { return FParams; }

  // Name and value are encoded with EncodeQueryComponent, so neither can add a parameter.
  TURI& AddParameter(std::string_view pName, std::string_view pValue);

  std::string ToString() const;

 private:
  std::string FScheme;
  std::string FHost;
  std::string FPrefix;  // scheme, authority and path as written
  std::string FPath;
  std::string FQuery;  // the query the text already had, without "?"
  std::string FFragment;
  std::vector<TNameValuePair> FParams;  // as given, before encoding
};

// One path segment: everything but A-Z a-z 0-9 - . _ ~ : is percent-encoded from its UTF-8
// bytes, and a segment that is exactly "." or ".." is encoded too. IP addresses pass.
std::string EncodePathSegment(std::string_view pText);

// A query name or value: as a path segment, but "," stays too; "%" is always encoded.
std::string EncodeQueryComponent(std::string_view pText);

}  // namespace orbisto
