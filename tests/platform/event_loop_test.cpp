// The event loop on its own: fibers' timers, wake-ups from other fibers and threads, raw
// libcurl transfers on kept connections, and an exchange cancelled while its fiber waits.
#include "lookup/platform/event_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <orbisto/cancel.h>
#include "lookup/platform/http.h"
#include "tests/support/fake_service.h"

namespace orbisto {
namespace {

using namespace std::chrono_literals;
using TClock = TNetEventLoop::TClock;

class EventLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    FMulti = curl_multi_init();
    ASSERT_NE(FMulti, nullptr);
    FLoop = std::make_unique<TNetEventLoop>(FMulti, 4);
  }
  void TearDown() override {
    FLoop.reset();
    curl_multi_cleanup(FMulti);
  }

  // One GET of pURL driven by the loop from the running fiber; libcurl's result.
  CURLcode Get(const std::string& pURL) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, pURL.c_str());
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t pSize, std::size_t pCount, void*) { return pSize * pCount; });
    // Its sockets opened and closed through the loop, which then keeps them between transfers.
    curl_easy_setopt(
        easy, CURLOPT_OPENSOCKETFUNCTION, +[](void*, curlsocktype, curl_sockaddr* pAddress) {
          const curl_socket_t socket =
              ::socket(pAddress->family, pAddress->socktype, pAddress->protocol);
          TNetEventLoop::SocketOpened(socket);
          return socket;
        });
    curl_easy_setopt(
        easy, CURLOPT_CLOSESOCKETFUNCTION, +[](void*, curl_socket_t pSocket) {
          TNetEventLoop::SocketClosing(pSocket);
          return ::close(pSocket);
        });
    FLoop->Watch(easy);
    curl_multi_add_handle(FMulti, easy);
    std::optional<CURLcode> result;
    while (!(result = FLoop->Result(easy))) {
      FLoop->AwaitTransfer(TClock::now() + 5s);
    }
    curl_multi_remove_handle(FMulti, easy);
    FLoop->Unwatch(easy);
    curl_easy_cleanup(easy);
    return *result;
  }

  CURLM* FMulti = nullptr;
  std::unique_ptr<TNetEventLoop> FLoop;
};

TEST_F(EventLoop, SleepingFibersWakeInTheOrderOfTheirTimesAndNotBefore) {
  std::vector<int> woke;
  const auto start = TClock::now();
  for (const int ms : {30, 10, 20}) {
    FLoop->Spawn([this, ms, start, &woke] {
      FLoop->SleepUntil(start + std::chrono::milliseconds(ms));
      EXPECT_GE(TClock::now() - start, std::chrono::milliseconds(ms));
      woke.push_back(ms);
    });
  }
  FLoop->Run();
  EXPECT_THAT(woke, ::testing::ElementsAre(10, 20, 30));
  EXPECT_EQ(TNetEventLoop::InFiber(), nullptr);
}

TEST_F(EventLoop, AFiberWaitingForWorkWakesOnAnotherThreadsNotifyOrAnotherFibersCall) {
  std::vector<TClock::duration> waited;
  const auto wait = [&] {
    const auto start = TClock::now();
    FLoop->WaitForWork(start + 10s);
    waited.push_back(TClock::now() - start);
  };
  FLoop->Spawn(wait);
  std::thread notifier([this] {
    std::this_thread::sleep_for(50ms);
    FLoop->Notify();
  });
  FLoop->Run();
  notifier.join();

  FLoop->Spawn(wait);
  FLoop->Spawn([this] {
    FLoop->SleepUntil(TClock::now() + 20ms);
    FLoop->WakeWorkWaiters();
  });
  FLoop->Run();
  ASSERT_EQ(waited.size(), 2u);
  for (const auto& span : waited) {
    EXPECT_LT(span, 2s);
  }
}

// A service that answers one request per connection and keeps it open for pKeep.
std::unique_ptr<RawService> KeepingService(std::atomic<int>& pConnections,
                                           std::chrono::milliseconds pKeep) {
  return std::make_unique<RawService>([&pConnections, pKeep](RawConnection& pConnection) {
    ++pConnections;
    while (!pConnection.ReadRequest().empty()) {
      if (!pConnection.Write(RawAnswer("HTTP/1.1 200 OK", {}, "ok"))) {
        return;
      }
      if (pKeep < 1h) {
        pConnection.Sleep(pKeep);
        return;  // an orderly close of the idle connection
      }
    }
  });
}

TEST_F(EventLoop, AKeptConnectionCarriesTheNextTransfer) {
  std::atomic<int> connections{0};
  const auto service = KeepingService(connections, 24h);
  FLoop->Spawn([&] {
    EXPECT_EQ(Get(service->BaseURL() + "/a"), CURLE_OK);
    FLoop->SleepUntil(TClock::now() + 50ms);
    EXPECT_EQ(Get(service->BaseURL() + "/b"), CURLE_OK);
  });
  FLoop->Run();
  EXPECT_EQ(connections.load(), 1);
}

TEST_F(EventLoop, AKeptConnectionThePeerClosedLeavesEpollAndIsReplaced) {
  std::atomic<int> connections{0};
  const auto service = KeepingService(connections, 20ms);
  int turns = 0;
  FLoop->SetBeforePoll([&turns] { ++turns; });
  int turnsWhileIdle = 0;
  FLoop->Spawn([&] {
    EXPECT_EQ(Get(service->BaseURL() + "/a"), CURLE_OK);
    // The peer closes the idle connection meanwhile: its socket, readable from then on,
    // must not keep the loop turning.
    const int before = turns;
    FLoop->SleepUntil(TClock::now() + 300ms);
    turnsWhileIdle = turns - before;
    EXPECT_EQ(Get(service->BaseURL() + "/b"), CURLE_OK);
  });
  FLoop->Run();
  EXPECT_LT(turnsWhileIdle, 20);
  EXPECT_EQ(connections.load(), 2);
}

TEST(EventLoopExchange, ACancelledExchangeEndsSoonWhileTheOthersOfItsLoopFinish) {
  FakeService answering;
  answering.Answer(FakeAnswer::JSON(R"({"ok":true})"));
  RawService stalling([](RawConnection& pConnection) {
    pConnection.ReadRequest();
    pConnection.Stall();
  });
  const auto token = std::make_shared<TOrbistoCancelToken>();
  const std::unique_ptr<TNetEventLoop> loop = MakeThreadEventLoop();
  TOrbistoTransportCause cause = TOrbistoTransportCause::None;
  TClock::duration afterCancel{};
  std::atomic<TClock::rep> cancelledAt{0};
  int answered = 0;
  loop->Spawn([&] {
    try {
      FiberHTTPClient()->Execute("GET", stalling.BaseURL() + "/", {}, nullptr, 5000, 60000);
    } catch (const ENetHTTPClientException& e) {
      cause = e.Cause();
      afterCancel = TClock::now() - TClock::time_point(TClock::duration(cancelledAt.load()));
    }
  });
  for (int i = 0; i < 3; ++i) {
    loop->Spawn([&] {
      const auto response =
          FiberHTTPClient()->Execute("GET", answering.BaseURL() + "/", {}, nullptr, 5000, 5000);
      answered += response->StatusCode() == 200 ? 1 : 0;
    });
  }
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelledAt = TClock::now().time_since_epoch().count();
    token->Cancel();
  });
  {
    const TOrbistoCancelScope scope(token);
    loop->Run();
  }
  canceller.join();
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(cause, TOrbistoTransportCause::Cancelled);
  EXPECT_LT(afterCancel, 500ms);
}

}  // namespace
}  // namespace orbisto
