// Test entry for the window: settings that keep every exchange on this machine, then one
// QApplication for all tests of the executable.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "window/application.h"
#include "window/main.h"

namespace {

// A test stuck inside the web engine would sit silent until ctest's time-out. This one
// prints every thread's stack (gdb, where there is one) and fails the executable first.
class HangWatch final : public testing::EmptyTestEventListener {
 public:
  explicit HangWatch(std::chrono::seconds pLimit) : FLimit(pLimit) {
    FThread = std::thread([this] { Watch(); });
  }
  ~HangWatch() override {
    {
      std::lock_guard lock(FMutex);
      FDone = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

  void OnTestStart(const testing::TestInfo& pInfo) override {
    std::lock_guard lock(FMutex);
    FName = std::string(pInfo.test_suite_name()) + "." + pInfo.name();
    FStarted = std::chrono::steady_clock::now();
    FRunning = true;
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard lock(FMutex);
    FRunning = false;
  }

 private:
  void Watch() {
    std::unique_lock lock(FMutex);
    while (!FDone) {
      FChanged.wait_for(lock, std::chrono::seconds(1));
      if (FRunning && std::chrono::steady_clock::now() - FStarted > FLimit) {
        std::fprintf(stderr, "\n%s has run for over %lld s; the stacks of all threads:\n",
                     FName.c_str(), static_cast<long long>(FLimit.count()));
        std::fflush(stderr);
        // Lets a non-root gdb attach to this process where ptrace is restricted.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        const std::string dump =
            "command -v gdb >/dev/null && gdb -p " + std::to_string(getpid()) +
            " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' 1>&2";
        if (std::system(dump.c_str()) != 0) {
          std::fprintf(stderr, "(no stacks: gdb is missing or could not attach)\n");
        }
        std::fflush(nullptr);
        std::_Exit(3);
      }
    }
  }

  const std::chrono::seconds FLimit;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::string FName;
  std::chrono::steady_clock::time_point FStarted;
  bool FRunning = false;
  bool FDone = false;
  std::thread FThread;
};

}  // namespace

int main(int argc, char* argv[]) {
  // Nothing listens on port 9 of the loopback: a test that forgets a fake fails here, on
  // this machine, instead of reaching a real service. Tests point these at their fakes.
  const std::string nowhere = "http://127.0.0.1:9";
  setenv("ORBISTO_GETIP_URL", (nowhere + "/getip").c_str(), 1);
  setenv("ORBISTO_MAPS_URL", (nowhere + "/maps").c_str(), 1);
  constexpr std::array kProviders = {"IPINFO",  "GEOLOCATIONIO", "IP2LOCATION",    "IPAPI",
                                     "IPSTACK", "IPIFY",         "GEOLOCATIONAPI", "IPDATA",
                                     "IPWHOIS", "IPDIG",         "IPTWIST",        "IPLABSTACK"};
  for (const char* name : kProviders) {
    setenv(("ORBISTO_" + std::string(name) + "_URL").c_str(), nowhere.c_str(), 1);
    unsetenv(("ORBISTO_" + std::string(name) + "_KEY").c_str());
  }
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  setenv("XDG_CONFIG_HOME", "/nonexistent/orbisto-tests", 1);
  // The tests check what the window does, not how a GL driver draws it: rendering in
  // software keeps them off whatever GL stack (or none) the machine has.
  setenv("QT_QUICK_BACKEND", "software", 1);
  const char* flags = getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  setenv("QTWEBENGINE_CHROMIUM_FLAGS",
         (std::string(flags != nullptr ? flags : "") + " --disable-gpu").c_str(), 1);

  testing::InitGoogleTest(&argc, argv);
  HangWatch watch(std::chrono::seconds(120));
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  listeners.Append(&watch);
  orbisto::PrepareProcess();
  int result = 0;
  {
    QApplication application(argc, argv);
    orbisto::SetUpApplication(application);
    result = RUN_ALL_TESTS();
    // A window closed mid-exchange left its worker running until its fake went away; let
    // it finish before the process takes down what it may still touch.
    for (int i = 0; i < 1000 && orbisto::TfrmMain::ExchangesRunning(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  listeners.Release(&watch);
  return result;
}
