// orbisto serve: the lookups as a local HTTP service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace orbisto::cli {

// What a hostile or careless client is allowed; everything past it is refused or cut.
struct TServeLimits {
  std::size_t HeaderBytes = 8192;  // request line and header fields together
  std::size_t TargetBytes = 2048;  // the request target (path and query)
  std::size_t BodyBytes = 1 << 20;
  std::size_t BatchAddresses = 10000;
  // The whole header must arrive within this (a client sending a byte a second is cut).
  std::chrono::milliseconds HeaderTimeout{10000};
  std::chrono::milliseconds BodyTimeout{30000};
  // A kept-alive connection with no request started for this long is closed.
  std::chrono::milliseconds IdleTimeout{60000};
  // An answer the client does not read within this is abandoned.
  std::chrono::milliseconds WriteTimeout{30000};
  std::size_t Connections = 10000;
  double ClientRate = 0;   // requests a second per client address; 0: no limit
  double ClientBurst = 0;  // 0: one second's worth
};

struct TServeOptions {
  std::vector<std::string> Listen;  // empty: 127.0.0.1:8080
  std::string Provider;             // the chain, as -p; empty: the offline database
  std::string Database;             // --db
  int Concurrency = 8;
  double Rate = 0;
  int Retries = 2;
  std::int32_t Timeout = 10000;
  std::string Language;
  bool NoCache = false;
  std::string CacheTTL = "24h";
  std::vector<std::string> TrustProxy;  // CIDR blocks whose X-Forwarded-For is believed
  std::string AccessLog = "off";        // off, stderr, or a file
  int Threads = 0;                      // 0: one per core
  std::chrono::milliseconds DrainTimeout{10000};
  TServeLimits Limits;
  std::string Token;  // from ORBISTO_SERVE_TOKEN; empty: no token asked for
};

// The environment variable whose value every request must present as a bearer token.
inline constexpr const char* kServeTokenSetting = "ORBISTO_SERVE_TOKEN";

// Registers "serve"; the returned command is parsed when "serve" was named.
CLI::App* AddServe(CLI::App& pApp, TServeOptions& pOptions);
int RunServe(TServeOptions pOptions);

}  // namespace orbisto::cli
