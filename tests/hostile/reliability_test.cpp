// Exchanges that must end on time and say why: the overall deadline against answers that
// keep trickling, cancelling from another thread, a name server that never answers, the CA
// file standing alone, a client used twice at once, and connections kept for every service.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <orbisto/cancel.h>
#include <orbisto/services.h>
#include "lookup/platform/http.h"
#include "tests/support/fake_service.h"
#include "tests/support/private_mounts.h"
#include "tests/support/provider_harness.h"
#include "tests/support/tls_service.h"

namespace orbisto {
namespace {

using test::Lookup;
using test::LookupResult;
using test::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using enum TOrbistoTransportCause;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// What an exchange raised, and when it ended.
struct Outcome {
  bool Raised = false;
  std::string Message;
  TOrbistoTransportCause Cause = None;
  TClock::duration Elapsed{};
};

template <typename F>
Outcome Timed(F pExchange) {
  Outcome outcome;
  const auto start = TClock::now();
  try {
    pExchange();
  } catch (const ENetHTTPClientException& e) {
    outcome = {true, e.what(), e.Cause(), {}};
  }
  outcome.Elapsed = TClock::now() - start;
  return outcome;
}

long Millis(TClock::duration pDuration) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(pDuration).count());
}

// A body of 100 bytes, one byte every 300 ms.
void Drip(RawConnection& pConnection) {
  pConnection.ReadRequest();
  if (!pConnection.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         "Content-Length: 100\r\n\r\n")) {
    return;
  }
  for (int i = 0; i < 100 && pConnection.Sleep(300ms) && pConnection.Write(" "); ++i) {
  }
}

// Interim answers without end, each a complete header block.
void InterimFlood(RawConnection& pConnection) {
  pConnection.ReadRequest();
  while (pConnection.Write("HTTP/1.1 102 Processing\r\n\r\n") && pConnection.Sleep(300ms)) {
  }
}

// Every request, after 700 ms, redirected to the next path.
void SlowRedirects(RawConnection& pConnection) {
  for (int hop = 1;; ++hop) {
    if (pConnection.ReadRequest().empty() || !pConnection.Sleep(700ms)) {
      return;
    }
    pConnection.Write("HTTP/1.1 302 Found\r\nLocation: /hop" + std::to_string(hop) +
                      "\r\nContent-Length: 0\r\n\r\n");
  }
}

TEST(Deadline, EndsAnExchangeThatKeepsTrickling) {
  struct Case {
    const char* Name;
    RawService::THandler Handler;
  };
  const Case cases[] = {
      {"a body dripped byte by byte", &Drip},
      {"a flood of 102 Processing", &InterimFlood},
      {"a chain of slow redirect hops", &SlowRedirects},
  };
  constexpr std::int32_t kTimeoutMs = 1000;  // never reached by any single wait
  constexpr std::int32_t kDeadlineMs = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RawService raw(c.Handler);
    TNetHTTPClient client;
    const Outcome outcome = Timed([&] {
      client.Execute("GET", raw.BaseURL() + "/", {}, nullptr, kTimeoutMs, kTimeoutMs, kDeadlineMs);
    });
    EXPECT_TRUE(outcome.Raised);
    EXPECT_EQ(outcome.Cause, Deadline);
    EXPECT_EQ(outcome.Message, "Operation exceeded the deadline of 2000 ms");
    EXPECT_LT(outcome.Elapsed, std::chrono::milliseconds(kDeadlineMs) + 500ms)
        << Millis(outcome.Elapsed) << " ms";
  }
}

TEST(Deadline, LeavesAnExchangeWithinItAlone) {
  RawService raw([](RawConnection& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{");
    c.Sleep(300ms);
    c.Write("}");
  });
  TNetHTTPClient client;
  EXPECT_EQ(
      client.Execute("GET", raw.BaseURL() + "/", {}, nullptr, 1000, 1000, 5000)->ContentAsString(),
      "{}");
}

// The provider's default deadline is three times its time-out.
TEST(Deadline, ReachesALookupThroughTheProvider) {
  RawService raw(&Drip);
  test::ProviderSettings settings("IPINFO", raw.BaseURL(), "k");
  const auto start = TClock::now();
  const LookupResult result = Lookup(TOrbistoProviderKind::IPInfo, "8.8.8.8",
                                     [](IOrbistoProvider& p, auto&) { p.SetTimeout(500); });
  const auto elapsed = TClock::now() - start;
  ASSERT_TRUE(result.Error) << result;
  EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_HTTP);
  EXPECT_EQ(result.Error->Cause(), Deadline);
  EXPECT_STREQ(result.Error->what(), "Operation exceeded the deadline of 1500 ms");
  EXPECT_LT(elapsed, 1500ms + 500ms) << Millis(elapsed) << " ms";
}

TEST(Cancel, EndsAStalledExchangeSoonAfterTheTokenIsCancelled) {
  RawService raw([](RawConnection& c) { c.Stall(); });
  auto token = std::make_shared<TOrbistoCancelToken>();
  std::atomic<TClock::rep> cancelledAt{0};
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancelledAt = TClock::now().time_since_epoch().count();
    token->Cancel();
  });
  TNetHTTPClient client;
  Outcome outcome;
  {
    TOrbistoCancelScope scope(token);
    outcome = Timed([&] { client.Execute("GET", raw.BaseURL() + "/", {}, nullptr, 5000, 5000); });
  }
  const auto endedAt = TClock::now();
  canceller.join();
  EXPECT_EQ(outcome.Cause, Cancelled);
  EXPECT_EQ(outcome.Message, "Operation cancelled");
  const auto late = endedAt - TClock::time_point(TClock::duration(cancelledAt.load()));
  EXPECT_LT(late, 100ms + 150ms) << Millis(late) << " ms after the cancel";
  EXPECT_EQ(TOrbistoCancelScope::Current(), nullptr);
}

TEST(Cancel, ACancelledTokenSendsNothing) {
  RawService raw([](RawConnection& c) { c.Stall(); });
  auto token = std::make_shared<TOrbistoCancelToken>();
  token->Cancel();
  TOrbistoCancelScope scope(token);
  TNetHTTPClient client;
  const Outcome outcome =
      Timed([&] { client.Execute("GET", raw.BaseURL() + "/", {}, nullptr, 5000, 5000); });
  EXPECT_EQ(outcome.Cause, Cancelled);
  EXPECT_EQ(raw.Connections(), 0u);
}

TEST(Cancel, ReachesALookupAsATransportCause) {
  RawService raw([](RawConnection& c) { c.Stall(); });
  test::ProviderSettings settings("IPINFO", raw.BaseURL(), "k");
  auto token = std::make_shared<TOrbistoCancelToken>();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    token->Cancel();
  });
  TOrbistoCancelScope scope(token);
  const LookupResult result = Lookup(TOrbistoProviderKind::IPInfo, "8.8.8.8");
  canceller.join();
  ASSERT_TRUE(result.Error) << result;
  EXPECT_EQ(result.Error->Kind(), orbEXCEPTION_HTTP);
  EXPECT_EQ(result.Error->Cause(), Cancelled);
  EXPECT_STREQ(result.Error->what(), "Operation cancelled");
}

// A UDP socket on 127.0.0.1:53 that takes queries and never answers them.
class SilentNameServer {
 public:
  SilentNameServer() : FFd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind 127.0.0.1:53");
    }
  }
  ~SilentNameServer() { ::close(FFd); }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

 private:
  int FFd;
};

TEST(NameResolution, ASilentNameServerFailsWithinTheConnectTimeoutOrDeadline) {
  test::TempDir dir;
  // The resolver would wait 15 s for the one try it makes.
  const std::string conf =
      dir.Write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:15 attempts:1\n");
  struct Case {
    const char* Name;
    std::string URL;
    std::optional<std::string> Proxy;
    std::int32_t Deadline;
    TOrbistoTransportCause Cause;
    std::string Message;
  };
  const Case cases[] = {
      {"the service's name", "http://orbisto-silent.test:9/", std::nullopt, 0, NameResolution,
       "Resolving the host name failed: no answer after 1000 ms"},
      {"the proxy's name", "http://127.0.0.1:9/", "http://user:pa55word@orbisto-proxy.test:3128", 0,
       NameResolution, "Resolving the proxy's name failed: no answer after 1000 ms"},
      {"a deadline shorter than the time-out", "http://orbisto-silent.test:9/", std::nullopt, 600,
       Deadline, "Operation exceeded the deadline of 600 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const ScopedEnv noProxy("no_proxy", std::nullopt);
    const ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
    const ScopedEnv viaProxy("http_proxy", c.Proxy);
    const test::ChildRun run = test::RunWithMounts({{conf, "/etc/resolv.conf"}}, [&] {
      SilentNameServer silent;
      TNetHTTPClient client;
      const Outcome outcome =
          Timed([&] { client.Execute("GET", c.URL, {}, nullptr, 1000, 1000, c.Deadline); });
      return std::to_string(Millis(outcome.Elapsed)) + "\n" + TransportCauseText(outcome.Cause) +
             "\n" + outcome.Message;
    });
    if (run.Skipped) {
      GTEST_SKIP() << run.Reason;
    }
    ASSERT_TRUE(run.Completed) << run.Reason;
    const std::size_t first = run.Output.find('\n');
    const std::size_t second = run.Output.find('\n', first + 1);
    const long elapsedMs = std::stol(run.Output.substr(0, first));
    EXPECT_EQ(run.Output.substr(first + 1, second - first - 1), TransportCauseText(c.Cause));
    EXPECT_EQ(run.Output.substr(second + 1), c.Message);
    EXPECT_LT(elapsedMs, 1000 + 500);
  }
}

struct CAStore {
  std::string Directory;  // pTrusted, hashed for libcurl's built-in CA path
  std::string OtherFile;  // another authority's certificate, also the default bundle there
};

// A CA directory laid out as libcurl's built-in CA path, trusting pTrusted, and an
// authority of another name: one of the same name would shadow the directory's look-up.
CAStore MakeCAStore(const test::TempDir& pDir, const SelfSignedCertificate& pTrusted) {
  CAStore store{pDir.Text() + "/certs", pDir.Text() + "/other.pem"};
  const std::string command =
      "mkdir -p '" + store.Directory + "' && cp '" + pTrusted.CertFile() + "' '" + store.Directory +
      "/trusted.pem' && openssl rehash '" + store.Directory +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=orbisto-other-authority -keyout '" +
      pDir.Text() + "/other.key' -out '" + store.OtherFile + "' && cp '" + store.OtherFile + "' '" +
      store.Directory + "/ca-certificates.crt'";
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("openssl could not make the CA directory");
  }
  return store;
}

TEST(CAFile, ReplacesTheBuiltInCADirectory) {
  const SelfSignedCertificate server;  // trusted only through the directory
  test::TempDir dir;
  const CAStore store = MakeCAStore(dir, server);
  const test::ChildRun run = test::RunWithMounts({{store.Directory, "/etc/ssl/certs"}}, [&] {
    TLSService secure(server, FakeAnswer::JSON("{}"));
    const auto status = [&] {
      TNetHTTPClient client;
      const Outcome outcome =
          Timed([&] { client.Execute("GET", secure.BaseURL() + "/", {}, nullptr, 5000, 5000); });
      return outcome.Raised ? TransportCauseText(outcome.Cause) + " (" + outcome.Message + ")"
                            : std::string("passed");
    };
    ::unsetenv("ORBISTO_CA_FILE");
    std::string report = status();
    ::setenv("ORBISTO_CA_FILE", store.OtherFile.c_str(), 1);
    report += " " + status();
    return report;
  });
  if (run.Skipped) {
    GTEST_SKIP() << run.Reason;
  }
  ASSERT_TRUE(run.Completed) << run.Reason;
  // Without the setting the directory is trusted; with it, only the file is.
  EXPECT_THAT(run.Output, StartsWith("passed " + TransportCauseText(TLSVerification) + " ("));
}

TEST(Misuse, ASecondExchangeOnARunningClientIsRefusedAtOnce) {
  RawService raw([](RawConnection& c) {
    c.ReadRequest();
    c.Sleep(800ms);
    c.Write(RawAnswer("HTTP/1.1 200 OK", {}, "{}"));
  });
  TNetHTTPClient client;
  std::atomic<bool> firstPassed{false};
  std::thread first([&] {
    firstPassed =
        client.Execute("GET", raw.BaseURL() + "/", {}, nullptr, 5000, 5000)->StatusCode() == 200;
  });
  while (raw.Connections() == 0) {
    std::this_thread::sleep_for(5ms);
  }
  const auto start = TClock::now();
  try {
    client.Execute("GET", raw.BaseURL() + "/", {}, nullptr, 5000, 5000);
    ADD_FAILURE() << "a second exchange ran";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "The HTTP client is already executing an exchange");
  }
  EXPECT_LT(TClock::now() - start, 100ms);
  first.join();
  EXPECT_TRUE(firstPassed);
  // Once the first has ended, the client serves again.
  FakeService svc;
  EXPECT_EQ(client.Execute("GET", svc.BaseURL() + "/", {}, nullptr, 5000, 5000)->StatusCode(), 200);
}

TEST(ConnectionCache, KeepsOneConnectionPerServiceAcrossAllServices) {
  std::vector<const TOrbistoService*> services;
  for (const TOrbistoService& service : OrbistoServices()) {
    if (!service.Offline) {
      services.push_back(&service);
    }
  }
  ASSERT_GE(services.size(), 12u);
  std::map<const TOrbistoService*, std::unique_ptr<FakeService>> fakes;
  std::vector<std::unique_ptr<test::ProviderSettings>> settings;
  for (const TOrbistoService* service : services) {
    fakes[service] = std::make_unique<FakeService>();
    settings.push_back(std::make_unique<test::ProviderSettings>(service->SettingName(),
                                                                fakes[service]->BaseURL(), "k"));
  }
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    for (const TOrbistoService* service : services) {
      Lookup(service->Kind, "8.8.8.8");
    }
  }
  for (const TOrbistoService* service : services) {
    SCOPED_TRACE(std::string(service->Name));
    const auto requests = fakes[service]->Requests();
    std::set<int> connections;
    for (const RecordedRequest& request : requests) {
      connections.insert(request.clientPort);
    }
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(connections.size(), 1u);
  }
}

TEST(ConnectionCache, AnOwnCacheServesTheClientsGivenIt) {
  FakeService svc;
  TNetConnectionCache cache;
  TNetHTTPClient first;
  TNetHTTPClient second;
  first.SetConnectionCache(&cache);
  second.SetConnectionCache(&cache);
  first.Execute("GET", svc.BaseURL() + "/1", {}, nullptr, 5000, 5000);
  second.Execute("GET", svc.BaseURL() + "/2", {}, nullptr, 5000, 5000);
  TNetHTTPClient own;  // the thread's cache: a connection of its own
  own.Execute("GET", svc.BaseURL() + "/3", {}, nullptr, 5000, 5000);
  const auto requests = svc.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].clientPort, requests[1].clientPort);
  EXPECT_NE(requests[2].clientPort, requests[0].clientPort);
}

TEST(RetryAfter, ReachesTheErrorOfARefusedLookup) {
  FakeService svc;
  svc.Answer(FakeAnswer::JSON(R"({"error":"slow down"})", 429).Header("Retry-After", "7"));
  test::ProviderSettings settings("IPINFO", svc.BaseURL(), "k");
  const LookupResult result = Lookup(TOrbistoProviderKind::IPInfo, "8.8.8.8");
  ASSERT_TRUE(result.Error) << result;
  EXPECT_EQ(result.Error->StatusCode(), 429);
  EXPECT_EQ(result.Error->ResponseHeader("Retry-After"), "7");
}

// A bound port that never listens.
class RefusedPort {
 public:
  RefusedPort() : FFd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    FPort = ntohs(addr.sin_port);
  }
  ~RefusedPort() { ::close(FFd); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  std::string Authority() const { return "127.0.0.1:" + std::to_string(FPort); }

 private:
  int FFd;
  int FPort = 0;
};

TEST(Proxy, AFailureNamesTheProxyAndNeverItsPassword) {
  RefusedPort proxy;
  FakeService svc;
  struct Case {
    const char* Name;
    std::string Proxy;
    TOrbistoTransportCause Cause;
  };
  const Case cases[] = {
      {"a proxy nobody listens on", "http://user:pa55word@" + proxy.Authority(), ConnectionRefused},
      {"a proxy scheme libcurl does not know", "socks9://user:pa55word@" + proxy.Authority(),
       ConnectionRefused},
  };
  const ScopedEnv noProxy("no_proxy", std::nullopt);
  const ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const ScopedEnv viaProxy("http_proxy", c.Proxy);
    TNetHTTPClient client;
    const Outcome outcome =
        Timed([&] { client.Execute("GET", svc.BaseURL() + "/", {}, nullptr, 2000, 2000); });
    EXPECT_EQ(outcome.Cause, c.Cause) << outcome.Message;
    EXPECT_THAT(outcome.Message, StartsWith("Could not connect to the proxy"));
    EXPECT_THAT(outcome.Message, Not(HasSubstr("pa55word")));
    EXPECT_THAT(outcome.Message, Not(HasSubstr("user")));
  }
  EXPECT_EQ(svc.RequestCount(), 0u);
}

}  // namespace
}  // namespace orbisto
