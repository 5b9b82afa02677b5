// An "orbisto serve" in the test's process on a loopback port the system picks, over a small
// city database of the test's own, and a raw HTTP client that sends exactly the bytes given.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "cli/serve.h"
#include "cli/serve_http.h"
#include "cli/serve_lookup.h"
#include "cli/serve_metrics.h"
#include "cli/serve_routes.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace orbisto::test {

// A city file: 8.0.0.0/8 in Mountain View, 1.0.0.0/8 in Sydney; pCity names 8/8's city.
inline std::string CityDatabase(const std::string& pCity = "Mountain View") {
  TMMDBWriter writer(6, "GeoLite2-City");
  const auto place = [](const char* pCountry, const std::string& pName, double pLat, double pLon) {
    return MMDBMap({{"country", MMDBMap({{"iso_code", MMDBText(pCountry)}})},
                    {"city", MMDBMap({{"names", MMDBMap({{"en", MMDBText(pName)}})}})},
                    {"location", MMDBMap({{"latitude", MMDBDouble(pLat)},
                                          {"longitude", MMDBDouble(pLon)},
                                          {"time_zone", MMDBText("UTC")}})}});
  };
  writer.Insert("8.0.0.0/8", place("US", pCity, 37.5, -122.25));
  writer.Insert("1.0.0.0/8", place("AU", "Sydney", -33.875, 151.25));
  writer.Insert("2001:4860::/32", place("US", pCity, 37.5, -122.25));
  return writer.Build();
}

class ServeHarness {
 public:
  explicit ServeHarness(cli::TServeOptions pOptions = {}, bool pStart = true)
      : FOptions(std::move(pOptions)) {
    FCity = FDir.Text() + "/city.mmdb";
    ReplaceFile(FCity, CityDatabase());
    FCityEnv = std::make_unique<ScopedEnv>("ORBISTO_MMDB_FILE", FCity);
    FASNEnv = std::make_unique<ScopedEnv>("ORBISTO_MMDB_ASN_FILE", std::nullopt);
    if (FOptions.Listen.empty()) {
      FOptions.Listen = {"127.0.0.1:0"};
    }
    if (FOptions.Threads == 0) {
      FOptions.Threads = 2;
    }
    if (pStart) {
      Start();
    }
  }
  ~ServeHarness() { Stop(); }
  ServeHarness(const ServeHarness&) = delete;
  ServeHarness& operator=(const ServeHarness&) = delete;

  void Start() {
    TOrbistoBatchOptions lookup;
    lookup.Chain = cli::ResolveChain(FOptions.Provider);
    lookup.Retries = FOptions.Retries;
    lookup.Timeout = FOptions.Timeout;
    FLookup = std::make_unique<cli::TServeLookup>(lookup);
    FRouter = std::make_unique<cli::TServeRouter>(*FLookup, FMetrics, FOptions);
    FLog = std::make_unique<cli::TServeAccessLog>(FOptions.AccessLog);
    FServer = std::make_unique<cli::TServeServer>(FOptions, *FRouter, FMetrics, *FLog);
    FServer->Bind();
    const std::string endpoint = FServer->Endpoints().front();
    FPort = static_cast<unsigned short>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    FThread = std::thread([this] { FServer->Run(false); });
  }

  // Returns once the server has drained and its loop ended.
  void Stop() {
    if (FThread.joinable()) {
      FServer->Stop();
      FThread.join();
      FLookup->Stop();  // what a web service still owes is failed while the server exists
    }
  }

  unsigned short Port() const noexcept { return FPort; }
  const std::string& City() const noexcept { return FCity; }
  const TempDir& Dir() const noexcept { return FDir; }
  cli::TServeOptions& Options() noexcept { return FOptions; }
  cli::TServeLookup& Lookup() noexcept { return *FLookup; }

 private:
  TempDir FDir;
  std::string FCity;
  std::unique_ptr<ScopedEnv> FCityEnv;
  std::unique_ptr<ScopedEnv> FASNEnv;
  cli::TServeOptions FOptions;
  std::unique_ptr<cli::TServeLookup> FLookup;
  cli::TServeMetrics FMetrics;
  std::unique_ptr<cli::TServeRouter> FRouter;
  std::unique_ptr<cli::TServeAccessLog> FLog;
  std::unique_ptr<cli::TServeServer> FServer;
  std::thread FThread;
  unsigned short FPort = 0;
};

// One TCP connection to the server, byte by byte as the test says.
class RawClient {
 public:
  explicit RawClient(unsigned short pPort) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(pPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FConnected = ::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (FFd >= 0) {
      ::close(FFd);
    }
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const noexcept { return FConnected; }
  // False once the server has closed (or reset) the connection.
  bool Send(const std::string& pBytes) {
    std::size_t done = 0;
    while (done < pBytes.size()) {
      const ssize_t sent = ::send(FFd, pBytes.data() + done, pBytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }
  // What arrives until the server closes, or pFor passes.
  std::string ReadUntilClosed(std::chrono::milliseconds pFor = std::chrono::seconds(5)) {
    std::string all;
    const auto until = std::chrono::steady_clock::now() + pFor;
    while (std::chrono::steady_clock::now() < until) {
      if (!Wait(until)) {
        break;
      }
      char buffer[65536];
      const ssize_t got = ::recv(FFd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        FClosed = true;
        break;
      }
      all.append(buffer, static_cast<std::size_t>(got));
    }
    return all;
  }
  // One whole answer with a Content-Length (or a chunked one), status line to body's end.
  std::string ReadAnswer(std::chrono::milliseconds pFor = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + pFor;
    while (true) {
      const std::size_t end = FPending.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string head = FPending.substr(0, end + 4);
        std::size_t total = end + 4;
        const std::size_t length = Lowered(head).find("content-length:");
        if (length != std::string::npos) {
          total += std::stoul(head.substr(length + 15));
        } else if (Lowered(head).find("transfer-encoding: chunked") != std::string::npos) {
          const std::size_t last = FPending.find("\r\n0\r\n\r\n", end);
          total = last == std::string::npos ? std::string::npos : last + 7;
        }
        if (total != std::string::npos && FPending.size() >= total) {
          std::string answer = FPending.substr(0, total);
          FPending.erase(0, total);
          return answer;
        }
      }
      if (std::chrono::steady_clock::now() >= until || !Wait(until)) {
        return {};
      }
      char buffer[65536];
      const ssize_t got = ::recv(FFd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        FClosed = true;
        return {};
      }
      FPending.append(buffer, static_cast<std::size_t>(got));
    }
  }
  bool Closed() const noexcept { return FClosed; }
  int Fd() const noexcept { return FFd; }

 private:
  static std::string Lowered(std::string pText) {
    for (char& c : pText) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return pText;
  }
  bool Wait(std::chrono::steady_clock::time_point pUntil) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        pUntil - std::chrono::steady_clock::now());
    pollfd watch{FFd, POLLIN, 0};
    return ::poll(&watch, 1, static_cast<int>(std::max<long long>(0, left.count()))) > 0;
  }

  int FFd = -1;
  bool FConnected = false;
  bool FClosed = false;
  std::string FPending;
};

// "GET pTarget" with the given extra header lines, on a connection of its own.
inline std::string Get(unsigned short pPort, const std::string& pTarget,
                       const std::string& pHeaders = {}) {
  RawClient client(pPort);
  client.Send("GET " + pTarget + " HTTP/1.1\r\nHost: t\r\n" + pHeaders + "\r\n");
  return client.ReadAnswer();
}

inline unsigned StatusOf(const std::string& pAnswer) {
  return pAnswer.size() > 12 && pAnswer.starts_with("HTTP/1.")
             ? static_cast<unsigned>(std::stoul(pAnswer.substr(9, 3)))
             : 0;
}

inline std::string BodyOf(const std::string& pAnswer) {
  const std::size_t end = pAnswer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : pAnswer.substr(end + 4);
}

}  // namespace orbisto::test
