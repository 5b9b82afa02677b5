// What a provider adds to the wire beyond the headers every request carries.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "tests/support/fake_service.h"

namespace orbisto::test {

inline bool SameName(std::string_view pLeft, std::string_view pRight) {
  return std::equal(pLeft.begin(), pLeft.end(), pRight.begin(), pRight.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

// The request's headers without Host, User-Agent, Accept and the transport's own ones, in the
// order received.
inline FakeHeaders ProviderHeaders(const RecordedRequest& pRequest) {
  static constexpr std::array<std::string_view, 5> kCommon = {"Host", "User-Agent", "Accept",
                                                              "Accept-Encoding", "Content-Length"};
  FakeHeaders out;
  for (const auto& header : pRequest.headers) {
    const bool common = std::any_of(kCommon.begin(), kCommon.end(), [&](std::string_view name) {
      return SameName(name, header.first);
    });
    if (!common) {
      out.push_back(header);
    }
  }
  return out;
}

}  // namespace orbisto::test
