// What a provider adds to the wire beyond the headers every request carries.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "lookup/platform/text.h"
#include "tests/support/fake_service.h"

namespace orbisto::test {

// The request's headers without Host, User-Agent, Accept and the transport's own ones, in the
// order received.
inline FakeHeaders ProviderHeaders(const RecordedRequest& pRequest) {
  static constexpr std::array<std::string_view, 5> kCommon = {"Host", "User-Agent", "Accept",
                                                              "Accept-Encoding", "Content-Length"};
  FakeHeaders out;
  for (const auto& header : pRequest.headers) {
    const bool common = std::any_of(kCommon.begin(), kCommon.end(), [&](std::string_view name) {
      return SameText(name, header.first);
    });
    if (!common) {
      out.push_back(header);
    }
  }
  return out;
}

}  // namespace orbisto::test
