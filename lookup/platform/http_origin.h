// The scheme, host and port a URL is sent to, and the cache of those a client has parsed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbisto {

struct TOrigin {
  std::string Scheme;
  std::string Host;
  std::string Port;
  bool operator==(const TOrigin&) const = default;
};

// Parses with libcurl's own parser, so what is checked here is what libcurl sends to.
std::optional<TOrigin> ParseOrigin(const std::string& pURL);

// Remembers the origins of URLs parsed before, by their text up to the first "/" after
// "http://" or "https://". libcurl's parser reads scheme, host and port from that text
// alone; what follows can only make it fail by holding a byte it refuses anywhere (a
// control, a space) or by its length, and such URLs are parsed in full each time.
class TOriginCache {
 public:
  std::optional<TOrigin> Parse(const std::string& pURL) {
    const std::string_view prefix = CacheablePrefix(pURL);
    if (prefix.empty()) {
      return ParseOrigin(pURL);
    }
    for (const TEntry& entry : FEntries) {
      if (entry.Prefix == prefix) {
        return entry.Origin;
      }
    }
    std::optional<TOrigin> origin = ParseOrigin(pURL);
    if (origin) {
      TEntry entry{std::string(prefix), *origin};
      if (FEntries.size() < kEntries) {
        FEntries.push_back(std::move(entry));
      } else {
        FEntries[FNext] = std::move(entry);
        FNext = (FNext + 1) % kEntries;
      }
    }
    return origin;
  }

 private:
  // Enough for every service a thread's client talks to.
  static constexpr std::size_t kEntries = 16;
  static constexpr std::size_t kMaxURLBytes = 64 * 1024;

  struct TEntry {
    std::string Prefix;
    TOrigin Origin;
  };

  static std::string_view CacheablePrefix(std::string_view pURL) noexcept {
    std::size_t start = 0;
    if (pURL.starts_with("http://")) {
      start = 7;
    } else if (pURL.starts_with("https://")) {
      start = 8;
    } else {
      return {};
    }
    const bool refused = std::any_of(pURL.begin(), pURL.end(), [](char c) {
      return static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
    });
    const std::size_t slash = pURL.find('/', start);
    if (refused || pURL.size() > kMaxURLBytes || slash == std::string_view::npos) {
      return {};
    }
    return pURL.substr(0, slash + 1);
  }

  std::vector<TEntry> FEntries;
  std::size_t FNext = 0;
};

}  // namespace orbisto
