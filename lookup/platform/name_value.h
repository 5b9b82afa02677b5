// A name with its value, in the order given: a header, a query parameter.
#pragma once

#include <string>

namespace orbisto {

struct TNameValuePair {
  std::string Name;
  std::string Value;
};

}  // namespace orbisto
