// Hostile clients against orbisto serve on loopback: each meets a limit, and the others keep
// getting answers.
#include <sys/resource.h>

#include <atomic>
#include <random>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/serve_support.h"

using ::testing::HasSubstr;
using namespace std::string_literals;

namespace orbisto::test {
namespace {

// Descriptors for pCount connections on each side, as far as the hard limit goes.
bool RaiseDescriptors(rlim_t pCount) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < pCount) {
    limit.rlim_cur = std::min(pCount, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur >= pCount;
}

// A normal client's requests, one after another, each timed, while the test goes on.
class SteadyClient {
 public:
  explicit SteadyClient(unsigned short pPort) : FPort(pPort) {
    FThread = std::thread([this] {
      RawClient connection(FPort);
      while (!FStop) {
        const auto start = std::chrono::steady_clock::now();
        connection.Send("GET /8.8.8.8/city HTTP/1.1\r\nHost: t\r\n\r\n");
        const std::string answer = connection.ReadAnswer(std::chrono::seconds(2));
        const auto took = std::chrono::steady_clock::now() - start;
        FSlowest = std::max<std::int64_t>(
            FSlowest, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        (StatusOf(answer) == 200 ? FAnswered : FFailed)++;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~SteadyClient() { Stop(); }
  SteadyClient(const SteadyClient&) = delete;
  SteadyClient& operator=(const SteadyClient&) = delete;
  void Stop() {
    FStop = true;
    if (FThread.joinable()) {
      FThread.join();
    }
  }
  int Answered() const { return FAnswered; }
  int Failed() const { return FFailed; }
  std::int64_t SlowestMilliseconds() const { return FSlowest; }

 private:
  unsigned short FPort;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAnswered{0};
  std::atomic<int> FFailed{0};
  std::atomic<std::int64_t> FSlowest{0};
  std::thread FThread;
};

TEST(ServeHostile, SlowlorisConnectionsAreCutWhileANormalClientIsAnswered) {
  constexpr int kConnections = 1000;
  if (!RaiseDescriptors(2 * kConnections + 256)) {
    GTEST_SKIP() << "too few descriptors for " << kConnections << " connections";
  }
  cli::TServeOptions options;
  options.Limits.HeaderTimeout = std::chrono::milliseconds(1500);
  ServeHarness serve(options);
  SteadyClient normal(serve.Port());
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kConnections; ++i) {
    slow.push_back(std::make_unique<RawClient>(serve.Port()));
    ASSERT_TRUE(slow.back()->Connected());
  }
  // A byte at a time, each connection a byte every 100 ms: none ever finishes its header.
  const std::string request = "GET /8.8.8.8 HTTP/1.1\r\nHost: t\r\nX-Padding: ";
  const auto start = std::chrono::steady_clock::now();
  std::vector<bool> cut(kConnections, false);
  int open = kConnections;
  for (std::size_t round = 0;
       open > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(6); ++round) {
    for (int i = 0; i < kConnections; ++i) {
      if (cut[i]) {
        continue;
      }
      const char byte = round < request.size() ? request[round] : 'x';
      if (!slow[i]->Send(std::string(1, byte))) {
        cut[i] = true;
        --open;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  normal.Stop();
  EXPECT_EQ(open, 0) << "connections still open after " << 6 << " s";
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(normal.Failed(), 0);
  EXPECT_GT(normal.Answered(), 50);
  EXPECT_LT(normal.SlowestMilliseconds(), 500);
  // One that stops half-way is told why before it is cut.
  RawClient stalled(serve.Port());
  stalled.Send("GET /8.8.8.8 HTTP/1.1\r\nHost:");
  EXPECT_THAT(stalled.ReadUntilClosed(std::chrono::seconds(3)), HasSubstr("408 Request Timeout"));
}

// Requests broken in one of many ways, each on its own connection, the writing side closed
// after it: every one gets an answer or a close, soon, and the server stays well.
std::string Malformed(std::mt19937& pRandom) {
  static const std::vector<std::string> kBases = {
      "GET /8.8.8.8 HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST /batch HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n[\"8.8.8.8\"]",
      "POST /batch HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "b\r\n[\"8.8.8.8\"]\r\n0\r\n\r\n",
  };
  static const std::vector<std::string> kBroken = {
      "GET /8.8.8.8 HTTP/9.9\r\n\r\n",
      "GET /8.8.8.8 HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n",
      "GET /8.8.8.8 HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
      "POST /batch HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /batch HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
      "GET /8.8.8.8 HTTP/1.1\r\n folded: header\r\n\r\n",
      "GET /8.8.8.8 HTTP/1.1\r\nBad Header: x\r\n\r\n",
      "GET\t/8.8.8.8 HTTP/1.1\r\n\r\n",
      "G\x01T /8.8.8.8 HTTP/1.1\r\n\r\n",
      "GET /8.8.8.8\x00 HTTP/1.1\r\n\r\n"s,
      "GET /8.8.8.8 HTTP/1.1\nHost: t\n\n",
      "\r\n\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s,
      "GET " + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n",
      "GET /8.8.8.8 HTTP/1.1\r\nX: " + std::string(9000, 'b') + "\r\n\r\n",
  };
  std::uniform_int_distribution<int> pick(0, 99);
  const int how = pick(pRandom);
  if (how < 30) {
    return kBroken[static_cast<std::size_t>(pick(pRandom)) % kBroken.size()];
  }
  std::string request = kBases[static_cast<std::size_t>(pick(pRandom)) % kBases.size()];
  std::uniform_int_distribution<std::size_t> at(0, request.size() - 1);
  const int edits = 1 + pick(pRandom) % 4;
  for (int e = 0; e < edits; ++e) {
    switch (pick(pRandom) % 4) {
      case 0:  // a random byte in place of another
        request[at(pRandom)] = static_cast<char>(pick(pRandom) * 2 + pick(pRandom) % 3);
        break;
      case 1:  // cut short
        request.resize(at(pRandom));
        break;
      case 2:  // a byte more
        request.insert(at(pRandom), 1, static_cast<char>(pick(pRandom) + 20));
        break;
      default:  // a piece repeated
        request.insert(at(pRandom), request.substr(0, at(pRandom) % 40));
        break;
    }
    if (request.empty()) {
      request = "x";
    }
    at = std::uniform_int_distribution<std::size_t>(0, request.size() - 1);
  }
  return request;
}

TEST(ServeHostile, TenThousandMalformedRequestsAreAnsweredOrClosedCleanly) {
  cli::TServeOptions options;
  options.Limits.HeaderTimeout = std::chrono::milliseconds(1000);
  options.Limits.BodyTimeout = std::chrono::milliseconds(1000);
  options.Threads = 4;
  ServeHarness serve(options);
  constexpr int kThreads = 8;
  constexpr int kEach = 1250;
  std::atomic<int> hung{0};
  std::atomic<int> notHTTP{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(1234 + t));
      for (int i = 0; i < kEach; ++i) {
        const std::string request = Malformed(random);
        RawClient client(serve.Port());
        client.Send(request);
        ::shutdown(client.Fd(), SHUT_WR);
        const std::string reply = client.ReadUntilClosed(std::chrono::seconds(3));
        if (!client.Closed()) {
          ++hung;
        } else if (!reply.empty()) {
          ++answered;
          if (!reply.starts_with("HTTP/1.")) {
            ++notHTTP;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(notHTTP, 0);
  EXPECT_GT(answered, 5000);
  EXPECT_EQ(StatusOf(Get(serve.Port(), "/8.8.8.8")), 200u);
}

TEST(ServeHostile, AGigabyteBodyIsRefusedBeforeItIsSent) {
  ServeHarness serve;
  for (const std::string& expect : {std::string(), std::string("Expect: 100-continue\r\n")}) {
    RawClient client(serve.Port());
    const auto start = std::chrono::steady_clock::now();
    client.Send("POST /batch HTTP/1.1\r\nHost: t\r\nContent-Length: 1073741824\r\n" + expect +
                "\r\n");
    const std::string answer = client.ReadAnswer(std::chrono::seconds(2));
    EXPECT_EQ(StatusOf(answer), 413u) << answer;
    EXPECT_THAT(answer, HasSubstr("\"body_too_large\""));
    EXPECT_THAT(answer, HasSubstr("Connection: close"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // What it then sends is taken for a moment, then the connection goes.
    std::size_t sent = 0;
    const std::string block(65536, 'x');
    while (sent < (64u << 20) && client.Send(block)) {
      sent += block.size();
    }
    EXPECT_LT(sent, 16u << 20);
  }
  // Chunked, no length announced: cut once past the limit.
  RawClient chunked(serve.Port());
  chunked.Send("POST /batch HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::size_t sent = 0;
  const std::string chunk = "10000\r\n" + std::string(65536, 'y') + "\r\n";
  while (sent < (64u << 20) && chunked.Send(chunk)) {
    sent += chunk.size();
  }
  EXPECT_LT(sent, 16u << 20);
}

TEST(ServeHostile, PipelinedRequestsAreAnsweredInOrderAndABrokenOneEndsTheConnection) {
  ServeHarness serve;
  RawClient client(serve.Port());
  client.Send(
      "GET /8.8.8.8/city HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /1.2.3.4/city HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /8.8.8.8/country_code HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /x HTTP/1.1\r\nBroken\r\n\r\n"
      "GET /8.8.8.8/city HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(BodyOf(client.ReadAnswer()), "Mountain View\n");
  EXPECT_EQ(BodyOf(client.ReadAnswer()), "Sydney\n");
  EXPECT_EQ(BodyOf(client.ReadAnswer()), "US\n");
  const std::string broken = client.ReadAnswer();
  EXPECT_EQ(StatusOf(broken), 400u);
  EXPECT_THAT(broken, HasSubstr("Connection: close"));
  EXPECT_EQ(client.ReadUntilClosed(std::chrono::seconds(2)), "");
  EXPECT_TRUE(client.Closed());
}

TEST(ServeHostile, OversizedHeadersAndTargetsGetTheirOwnStatus) {
  ServeHarness serve;
  EXPECT_EQ(StatusOf(Get(serve.Port(), "/8.8.8.8?" + std::string(3000, 'q'))), 414u);
  EXPECT_EQ(StatusOf(Get(serve.Port(), "/8.8.8.8", "X: " + std::string(9000, 'h') + "\r\n")), 431u);
  std::string many;
  for (int i = 0; i < 2000; ++i) {
    many += "X-" + std::to_string(i) + ": y\r\n";
  }
  EXPECT_EQ(StatusOf(Get(serve.Port(), "/8.8.8.8", many)), 431u);
}

TEST(ServeHostile, KeepAliveFloodsAreServedAndAReaderThatStopsIsCut) {
  if (!RaiseDescriptors(4096)) {
    GTEST_SKIP() << "too few descriptors";
  }
  cli::TServeOptions options;
  options.Limits.WriteTimeout = std::chrono::milliseconds(1000);
  options.Limits.Connections = 300;
  options.Threads = 4;
  ServeHarness serve(options);
  SteadyClient normal(serve.Port());

  // 32 connections, each 500 keep-alive requests sent at once, every answer read.
  std::atomic<int> wrong{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 32; ++t) {
    flood.emplace_back([&] {
      RawClient client(serve.Port());
      std::string burst;
      for (int i = 0; i < 500; ++i) {
        burst += "GET /8.8.8.8/city HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\n\r\n";
      }
      client.Send(burst);
      for (int i = 0; i < 500; ++i) {
        if (BodyOf(client.ReadAnswer()) != "Mountain View\n") {
          ++wrong;
          break;
        }
      }
    });
  }
  // One that sends a great many and reads nothing: the server's writes stall, and it goes.
  RawClient deaf(serve.Port());
  std::string burst;
  for (int i = 0; i < 4000; ++i) {
    burst += "GET /8.8.8.8 HTTP/1.1\r\nHost: t\r\n\r\n";
  }
  // Cut once the socket buffers are full and a write has waited its second: well within the
  // bound, also in a sanitizer build.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20) && deaf.Send(burst)) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  for (std::thread& thread : flood) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);

  // Past the connection cap, a connection is closed at once; the ones inside keep working.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 400; ++i) {
    held.push_back(std::make_unique<RawClient>(serve.Port()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int closed = 0;
  for (auto& client : held) {
    closed += client->ReadUntilClosed(std::chrono::milliseconds(1)).empty() && client->Closed();
  }
  EXPECT_GE(closed, 90);
  normal.Stop();
  EXPECT_EQ(normal.Failed(), 0);
}

}  // namespace
}  // namespace orbisto::test
