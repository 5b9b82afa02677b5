// orbisto serve's routes, failures, token, proxies, log, reloads and graceful end, over
// loopback.
#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/run_command.h"
#include "tests/cli/serve_support.h"
#include "tests/support/fake_service.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace orbisto::test {
namespace {

struct RouteCase {
  std::string target;
  unsigned status;
  std::string kind;  // the error's kind; empty for an answer
};

TEST(Serve, EachRouteAnswersWithItsStatusAndErrorKind) {
  ServeHarness serve;
  const std::vector<RouteCase> cases = {
      {"/8.8.8.8", 200, ""},
      {"/8.8.8.8/", 200, ""},
      {"/2001:4860::1", 200, ""},
      {"/2001%3A4860%3A%3A1", 200, ""},
      {"/::ffff:8.8.8.8", 200, ""},
      {"/nonsense", 400, "invalid_address"},
      {"/8.8.8.8.8", 400, "invalid_address"},
      {"/10.1.2.3", 422, "reserved_range"},
      {"/", 422, "reserved_range"},  // the caller is on loopback
      {"/json", 422, "reserved_range"},
      {"/9.9.9.9", 404, "not_found"},
      {"/8.8.8.8/nosuch", 404, "unknown_field"},
      {"/8.8.8.8?fields=city,bogus", 400, "unknown_field"},
      {"/8.8.8.8?lang=%22x", 400, "bad_request"},
      {"/8.8.8.8?lang=%zz", 400, "bad_request"},
      {"/%zz", 400, "bad_request"},
      {"/8.8%00.8.8", 400, "bad_request"},
      {"/a/b/c", 404, "no_route"},
      {"http://example.com/8.8.8.8", 404, "no_route"},
  };
  for (const RouteCase& c : cases) {
    const std::string answer = Get(serve.Port(), c.target);
    EXPECT_EQ(StatusOf(answer), c.status) << c.target << "\n" << answer;
    EXPECT_THAT(answer, HasSubstr("Content-Type: application/json")) << c.target;
    const auto body = nlohmann::json::parse(BodyOf(answer), nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.target << ": " << BodyOf(answer);
    if (c.kind.empty()) {
      EXPECT_EQ(body["city"], "Mountain View") << c.target;
      EXPECT_EQ(body.size(), 16u) << c.target;
    } else {
      ASSERT_EQ(body.size(), 1u) << c.target;
      EXPECT_EQ(body["error"]["kind"], c.kind) << c.target;
      EXPECT_EQ(body["error"].size(), 2u) << c.target;
      EXPECT_TRUE(body["error"]["message"].is_string()) << c.target;
    }
  }
}

TEST(Serve, AFieldIsPlainTextAndFieldsPickASubsetInTheirOrder) {
  ServeHarness serve;
  const std::string field = Get(serve.Port(), "/8.8.8.8/city");
  EXPECT_EQ(StatusOf(field), 200u);
  EXPECT_THAT(field, HasSubstr("Content-Type: text/plain; charset=utf-8"));
  EXPECT_EQ(BodyOf(field), "Mountain View\n");
  EXPECT_EQ(BodyOf(Get(serve.Port(), "/1.2.3.4/COUNTRY_CODE")), "AU\n");
  EXPECT_EQ(BodyOf(Get(serve.Port(), "/8.8.8.8?fields=city,ip,latitude")),
            R"({"city":"Mountain View","ip":"8.8.8.8","latitude":37.5})");
  // The whole record is exactly the record's own JSON.
  const std::string whole = BodyOf(Get(serve.Port(), "/8.8.8.8"));
  EXPECT_THAT(whole, HasSubstr(R"("ip":"8.8.8.8","provider":"#MMDB","datetime":")"));
}

TEST(Serve, MethodsOtherThanTheRoutesOwnAreRefusedWithAllow) {
  ServeHarness serve;
  RawClient post(serve.Port());
  post.Send("POST /8.8.8.8 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  const std::string refused = post.ReadAnswer();
  EXPECT_EQ(StatusOf(refused), 405u);
  EXPECT_THAT(refused, HasSubstr("Allow: GET, HEAD"));
  const std::string batch = Get(serve.Port(), "/batch");
  EXPECT_EQ(StatusOf(batch), 405u);
  EXPECT_THAT(batch, HasSubstr("Allow: POST"));

  RawClient head(serve.Port());
  head.Send(
      "HEAD /8.8.8.8 HTTP/1.1\r\nHost: t\r\n\r\nGET /8.8.8.8/city HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string both = head.ReadUntilClosed(std::chrono::milliseconds(300));
  EXPECT_EQ(StatusOf(both), 200u);
  // The length of the body a GET would get, and no body: the next answer follows at once.
  EXPECT_THAT(both, Not(HasSubstr("Content-Length: 0")));
  const std::size_t second = both.find("\r\n\r\n") + 4;
  EXPECT_EQ(both.substr(second, 15), "HTTP/1.1 200 OK") << both;
  EXPECT_TRUE(both.ends_with("Mountain View\n")) << both;
}

std::string Post(unsigned short pPort, const std::string& pTarget, const std::string& pBody,
                 const std::string& pHeaders = {}) {
  RawClient client(pPort);
  client.Send("POST " + pTarget + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
              std::to_string(pBody.size()) + "\r\n" + pHeaders + "\r\n" + pBody);
  return client.ReadAnswer();
}

// The body of a chunked answer, its chunks joined.
std::string Unchunked(const std::string& pBody) {
  std::string joined;
  std::size_t at = 0;
  while (at < pBody.size()) {
    const std::size_t line = pBody.find("\r\n", at);
    const std::size_t size = std::stoul(pBody.substr(at, line - at), nullptr, 16);
    if (size == 0) {
      break;
    }
    joined += pBody.substr(line + 2, size);
    at = line + 2 + size + 2;
  }
  return joined;
}

TEST(Serve, ABatchAnswersEachAddressInOrderAsJSONOrLines) {
  cli::TServeOptions options;
  options.Limits.BatchAddresses = 4;
  ServeHarness serve(options);
  const std::string json = Post(serve.Port(), "/batch", R"(["8.8.8.8","x","1.2.3.4","10.0.0.1"])");
  ASSERT_EQ(StatusOf(json), 200u) << json;
  const auto items = nlohmann::json::parse(BodyOf(json));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["city"], "Mountain View");
  EXPECT_EQ(items[1]["ip"], "x");
  EXPECT_EQ(items[1]["error"]["kind"], "invalid_address");
  EXPECT_EQ(items[2]["city"], "Sydney");
  EXPECT_EQ(items[3]["error"]["kind"], "reserved_range");

  const std::string lines = Post(serve.Port(), "/batch?fields=ip,city", "8.8.8.8\r\n\n 1.2.3.4 \n",
                                 "Accept: application/x-ndjson\r\nContent-Type: text/plain\r\n");
  ASSERT_EQ(StatusOf(lines), 200u) << lines;
  EXPECT_THAT(lines, HasSubstr("Content-Type: application/x-ndjson"));
  EXPECT_EQ(Unchunked(BodyOf(lines)),
            "{\"ip\":\"8.8.8.8\",\"city\":\"Mountain "
            "View\"}\n{\"ip\":\"1.2.3.4\",\"city\":\"Sydney\"}\n");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"(["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4","1.1.1.5"])", "too_many_addresses"},
      {"a\nb\nc\nd\ne\n", "too_many_addresses"},
      {R"(["8.8.8.8",)", "bad_request"},
      {R"(["8.8.8.8",1])", "bad_request"},
      {R"([{"ip":"8.8.8.8"}])", "bad_request"},
  };
  for (const auto& [body, kind] : refused) {
    const std::string answer = Post(serve.Port(), "/batch", body);
    EXPECT_EQ(nlohmann::json::parse(BodyOf(answer))["error"]["kind"], kind) << body;
  }
}

TEST(Serve, ExpectContinueGetsContinueBeforeTheBodyIsSent) {
  ServeHarness serve;
  RawClient client(serve.Port());
  client.Send(
      "POST /batch HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n");
  const std::string interim = client.ReadUntilClosed(std::chrono::milliseconds(300));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send(R"(["8.8.8.8"])");
  EXPECT_THAT(client.ReadAnswer(), HasSubstr("Mountain View"));
}

TEST(Serve, ATokenIsRequiredWhenSetButNotForTheHealthCheck) {
  cli::TServeOptions options;
  options.Token = "s3cret-token-value";
  ServeHarness serve(options);
  for (const std::string& header : {std::string(), std::string("Authorization: Bearer wrong\r\n"),
                                    std::string("Authorization: Basic s3cret-token-value\r\n"),
                                    std::string("Authorization: Bearer s3cret-token-valu\r\n"),
                                    std::string("Authorization: Bearer s3cret-token-values\r\n")}) {
    const std::string answer = Get(serve.Port(), "/8.8.8.8", header);
    EXPECT_EQ(StatusOf(answer), 401u) << header;
    EXPECT_THAT(answer, HasSubstr("WWW-Authenticate: Bearer"));
    EXPECT_THAT(BodyOf(answer), HasSubstr("\"unauthorized\""));
  }
  EXPECT_EQ(StatusOf(Get(serve.Port(), "/8.8.8.8", "Authorization: Bearer s3cret-token-value\r\n")),
            200u);
  EXPECT_EQ(StatusOf(Get(serve.Port(), "/8.8.8.8", "authorization: bearer s3cret-token-value\r\n")),
            200u);
  EXPECT_EQ(StatusOf(Get(serve.Port(), "/metrics")), 401u);
  EXPECT_EQ(StatusOf(Get(serve.Port(), "/healthz")), 200u);

  EXPECT_TRUE(cli::SameSecret("abc", "abc"));
  EXPECT_FALSE(cli::SameSecret("abcabc", "abc"));
  EXPECT_FALSE(cli::SameSecret("", "abc"));
  EXPECT_FALSE(cli::SameSecret("", ""));
}

TEST(Serve, TheClientBehindATrustedProxyIsTheForwardedOne) {
  const std::vector<cli::TServeNetwork> trusted = {cli::TServeNetwork::Parse("10.0.0.0/8"),
                                                   cli::TServeNetwork::Parse("::1")};
  struct Case {
    std::string peer, forwarded, forwardedFor, client;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", "", "8.8.8.8", "192.0.2.1"},  // not a proxy of ours: the header is a lie
      {"10.1.1.1", "", "8.8.8.8", "8.8.8.8"},
      {"10.1.1.1", "", "1.1.1.1, 8.8.8.8", "8.8.8.8"},            // the nearest hop
      {"10.1.1.1", "", "1.1.1.1, 8.8.8.8, 10.2.2.2", "8.8.8.8"},  // past our own proxies
      {"10.1.1.1", "", "8.8.8.8, junk", "10.1.1.1"},              // a hop no proxy wrote
      {"10.1.1.1", "for=1.1.1.1;proto=http, for=\"[2001:db8::5]:80\"", "8.8.8.8", "2001:db8::5"},
      {"::1", "", "8.8.4.4:443", "8.8.4.4"},
      {"::ffff:10.0.0.9", "", "8.8.8.8", "8.8.8.8"},
      {"10.1.1.1", "", "", "10.1.1.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::ClientAddress(c.peer, c.forwarded, c.forwardedFor, trusted), c.client)
        << c.peer << " " << c.forwarded << " " << c.forwardedFor;
  }
  EXPECT_THROW(cli::TServeNetwork::Parse("10.0.0.0/33"), std::invalid_argument);
  EXPECT_THROW(cli::TServeNetwork::Parse("example.com"), std::invalid_argument);

  cli::TServeOptions options;
  options.TrustProxy = {"127.0.0.1"};
  ServeHarness serve(options);
  EXPECT_THAT(BodyOf(Get(serve.Port(), "/json", "X-Forwarded-For: 8.8.8.8\r\n")),
              HasSubstr("Mountain View"));
}

TEST(Serve, AClientOverItsRateIsToldWhenToComeBack) {
  cli::TServeOptions options;
  options.Limits.ClientRate = 1;
  options.Limits.ClientBurst = 2;
  ServeHarness serve(options);
  EXPECT_EQ(StatusOf(Get(serve.Port(), "/8.8.8.8")), 200u);
  EXPECT_EQ(StatusOf(Get(serve.Port(), "/8.8.8.8")), 200u);
  const std::string over = Get(serve.Port(), "/8.8.8.8");
  EXPECT_EQ(StatusOf(over), 429u);
  EXPECT_THAT(over, HasSubstr("Retry-After: 1"));
  EXPECT_THAT(BodyOf(over), HasSubstr("\"rate_limited\""));
  EXPECT_EQ(StatusOf(Get(serve.Port(), "/healthz")), 200u);
}

TEST(Serve, TheAccessLogHasALineARequestWithKeysMasked) {
  TempDir logs;
  ScopedEnv key("ORBISTO_IPINFO_KEY", "ipinfo-secret-0123456789");
  cli::TServeOptions options;
  options.AccessLog = logs.Text() + "/access.log";
  options.Token = "serve-token-0123456789";
  {
    ServeHarness serve(options);
    Get(serve.Port(), "/8.8.8.8?token=ipinfo-secret-0123456789&t=serve-token-0123456789",
        "Authorization: Bearer serve-token-0123456789\r\n");
    Get(serve.Port(), "/\x01\"", "");
  }
  std::ifstream file(options.AccessLog);
  std::stringstream read;
  read << file.rdbuf();
  const std::string text = read.str();
  EXPECT_THAT(text, HasSubstr("127.0.0.1 ["));
  EXPECT_THAT(text, HasSubstr("\"GET /8.8.8.8?token=***&t=*** HTTP/1.1\" 200 "));
  EXPECT_THAT(text, HasSubstr("\"- - HTTP/1.1\" 400 "));
  EXPECT_THAT(text, Not(HasSubstr("0123456789")));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(
      std::filesystem::status(options.AccessLog).permissions() & std::filesystem::perms::others_all,
      std::filesystem::perms::none);

  // A planted link is not followed.
  const std::string link = logs.Text() + "/link.log";
  std::filesystem::create_symlink(logs.Text() + "/elsewhere", link);
  EXPECT_THROW(cli::TServeAccessLog{link}, std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(logs.Text() + "/elsewhere"));
}

TEST(Serve, ADatabaseReplacedByRenameIsReadWithNoFailedRequest) {
  ServeHarness serve;
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::atomic<int> answered{0};
  std::thread client([&] {
    RawClient connection(serve.Port());
    while (!stop) {
      connection.Send("GET /8.8.8.8/city HTTP/1.1\r\nHost: t\r\n\r\n");
      const std::string answer = connection.ReadAnswer();
      ++answered;
      const std::string body = BodyOf(answer);
      if (StatusOf(answer) != 200 || (body != "Mountain View\n" && body != "Renamed\n")) {
        ++failed;
      }
    }
  });
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ReplaceFile(serve.City(), CityDatabase(i % 2 == 0 ? "Renamed" : "Mountain View"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  stop = true;
  client.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(answered, 10);
  EXPECT_EQ(BodyOf(Get(serve.Port(), "/8.8.8.8/city")), "Mountain View\n");
  serve.Lookup().Reopen();  // as on SIGHUP
  EXPECT_THAT(BodyOf(Get(serve.Port(), "/metrics")), HasSubstr("orbisto_database_reloads_total "));
}

TEST(Serve, HealthAndMetricsTellWhetherTheDataIsThere) {
  ServeHarness serve;
  // One connection: a request is counted once its answer is written, before the connection
  // reads its next request, so the counts are complete when the metrics are asked for.
  RawClient client(serve.Port());
  const auto get = [&client](const std::string& pTarget) {
    client.Send("GET " + pTarget + " HTTP/1.1\r\nHost: t\r\n\r\n");
    return client.ReadAnswer();
  };
  EXPECT_EQ(BodyOf(get("/healthz")), R"({"status":"ready","database_build_date":"2023-11-14"})");
  get("/8.8.8.8");
  get("/9.9.9.9");
  const std::string metrics = get("/metrics");
  EXPECT_THAT(metrics, HasSubstr("Content-Type: text/plain; version=0.0.4"));
  for (const char* line :
       {"orbisto_http_requests_total{route=\"lookup\",code=\"200\"} 1\n",
        "orbisto_http_requests_total{route=\"lookup\",code=\"404\"} 1\n",
        "orbisto_http_requests_total{route=\"healthz\",code=\"200\"} 1\n",
        "orbisto_lookups_total{service=\"#MMDB\",outcome=\"found\"} 1\n",
        "orbisto_lookups_total{service=\"#MMDB\",outcome=\"EXCEPTION_NO_CONTENT\"} 1\n",
        "orbisto_http_request_duration_seconds_bucket{le=\"+Inf\"} 3\n",
        "orbisto_database_info{build_date=\"2023-11-14\"} 1\n"}) {
    EXPECT_THAT(metrics, HasSubstr(line));
  }
  std::filesystem::remove(serve.City());
  // A thread trusts what it saw at a path for a millisecond.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  serve.Lookup().Reopen();
  const std::string gone = Get(serve.Port(), "/healthz");
  EXPECT_EQ(StatusOf(gone), 503u);
  EXPECT_THAT(BodyOf(gone), HasSubstr("\"no_database\""));
  const std::string lookup = Get(serve.Port(), "/8.8.8.8");
  EXPECT_EQ(StatusOf(lookup), 503u);
  EXPECT_THAT(BodyOf(lookup), HasSubstr("\"no_database\""));
}

TEST(Serve, StoppingFinishesTheRequestInFlightAndClosesIdleConnections) {
  ServeHarness serve;
  RawClient idle(serve.Port());
  idle.Send("GET /8.8.8.8 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(StatusOf(idle.ReadAnswer()), 200u);
  RawClient busy(serve.Port());
  const std::string body = R"(["8.8.8.8"])";
  busy.Send("POST /batch HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body.substr(0, 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread stopper([&] { serve.Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(idle.ReadUntilClosed(std::chrono::seconds(2)), "");
  EXPECT_TRUE(idle.Closed());
  RawClient late(serve.Port());
  EXPECT_FALSE(late.Connected() && late.Send("GET / HTTP/1.1\r\n\r\n") &&
               !late.ReadAnswer(std::chrono::milliseconds(500)).empty());
  busy.Send(body.substr(4));
  const std::string answer = busy.ReadAnswer();
  EXPECT_EQ(StatusOf(answer), 200u);
  EXPECT_THAT(answer, HasSubstr("Connection: close"));
  EXPECT_THAT(answer, HasSubstr("Mountain View"));
  stopper.join();
}

TEST(Serve, ListensOnSeveralAddressesIPv6Too) {
  cli::TServeOptions options;
  options.Listen = {"127.0.0.1:0", "[::1]:0"};
  ServeHarness serve(options, false);
  try {
    serve.Start();
  } catch (const std::runtime_error& error) {
    GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
  }
  EXPECT_EQ(StatusOf(Get(serve.Port(), "/8.8.8.8")), 200u);
  EXPECT_THROW(
      {
        cli::TServeOptions bad;
        bad.Listen = {"localhost:80"};
        ServeHarness refused(bad);
      },
      std::invalid_argument);
}

// A web chain: the service's answers and failures, each with its status.
TEST(Serve, AWebServicesFailuresHaveTheirOwnStatuses) {
  FakeService ipinfo;
  ScopedEnv url("ORBISTO_IPINFO_URL", ipinfo.BaseURL());
  ScopedEnv key("ORBISTO_IPINFO_KEY", "ipinfo-secret-0123456789");
  cli::TServeOptions options;
  options.Provider = "ipinfo";
  options.Retries = 0;
  options.Timeout = 300;
  ServeHarness serve(options);
  struct Case {
    FakeAnswer answer;
    unsigned status;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {FakeAnswer::JSON(R"({"ip":"8.8.8.8","city":"Web City","country":"US"})"), 200, ""},
      {FakeAnswer::JSON(R"({"error":"no"})", 500), 502, "service_failed"},
      {FakeAnswer::JSON("{}", 429).Header("Retry-After", "7"), 503, "service_rate_limited"},
      {FakeAnswer::JSON("not json"), 502, "service_failed"},
      {FakeAnswer::JSON("{}").Delay(std::chrono::milliseconds(1500)), 504, "service_timeout"},
  };
  for (const Case& c : cases) {
    ipinfo.Answer(c.answer);
    const std::string answer = Get(serve.Port(), "/8.8.4.4");
    EXPECT_EQ(StatusOf(answer), c.status) << answer;
    EXPECT_THAT(answer, Not(HasSubstr("ipinfo-secret-0123456789")));
    if (c.kind.empty()) {
      EXPECT_THAT(BodyOf(answer), HasSubstr("Web City"));
    } else {
      EXPECT_EQ(nlohmann::json::parse(BodyOf(answer))["error"]["kind"], c.kind) << answer;
    }
    if (c.status == 503) {
      EXPECT_THAT(answer, HasSubstr("Retry-After: 7"));
    }
  }
  ipinfo.Answer(FakeAnswer::JSON(R"({"ip":"8.8.8.8","city":"Web City","country":"US"})"));
  const std::string lines =
      Post(serve.Port(), "/batch", "8.8.8.8\n1.2.3.4\nbad\n", "Accept: application/x-ndjson\r\n");
  const std::string joined = Unchunked(BodyOf(lines));
  EXPECT_EQ(std::count(joined.begin(), joined.end(), '\n'), 3) << joined;
  EXPECT_THAT(joined, HasSubstr("Web City"));
  EXPECT_THAT(joined, HasSubstr("\"invalid_address\""));
}

// The command itself: serves what it was asked on the port given, and SIGTERM ends it with 0
// once the request in flight is answered.
TEST(ServeCommand, AnswersUntilSIGTERMThenExitsZero) {
  unsigned short port = 0;
  {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    ::close(fd);
  }
  CommandEnvironment env;
  const std::string city = env.Home() + "/city.mmdb";
  ReplaceFile(city, CityDatabase());
  env.Set("ORBISTO_MMDB_FILE", city);
  std::string answer;
  std::string inFlight;
  std::thread client([&] {
    for (int i = 0; i < 100 && answer.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      answer = Get(port, "/8.8.8.8/city");
    }
    RawClient busy(port);
    busy.Send("POST /batch HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n[\"8.8");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // SIGTERM meanwhile
    busy.Send(".8.8\"]");
    inFlight = busy.ReadAnswer();
  });
  CommandEnvironment::Run run;
  run.args = {"serve", "--listen", "127.0.0.1:" + std::to_string(port), "--access-log", "stderr"};
  run.interruptAfter = std::chrono::milliseconds(1500);
  run.interruptSignal = SIGTERM;
  const CommandResult result = env.Start(run);
  client.join();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(BodyOf(answer), "Mountain View\n");
  EXPECT_THAT(inFlight, HasSubstr("Mountain View"));
  EXPECT_THAT(result.err, HasSubstr("serving on http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_THAT(result.err, HasSubstr("\"POST /batch HTTP/1.1\" 200 "));
  EXPECT_THAT(result.err, HasSubstr("orbisto: stopped"));

  const CommandResult taken = env({"serve", "--listen", "127.0.0.1:99999"});
  EXPECT_EQ(taken.exitCode, 2);
  EXPECT_THAT(taken.err, HasSubstr("no port from 0 to 65535"));
  const CommandResult busy = env({"serve", "--listen", "127.0.0.1:" + std::to_string(port),
                                  "--listen", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(busy.exitCode, 1);
  EXPECT_THAT(busy.err, HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(port)));
}

}  // namespace
}  // namespace orbisto::test
