// Prints how long the window takes to its first paint next to a bare QWebEngineView window
// under the same display, each a fresh process, and the ratio of the medians:
//
//   tests/window/run_under_wm build/bench/orbisto_window_bench [rounds]
//
// Each child times from its main() to the first paint of its top-level window. The window's
// start-up exchange goes to a loopback fake that answers at once.
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/window/window_fixture.h"
#include "window/application.h"
#include "window/main.h"

namespace {

using Clock = std::chrono::steady_clock;

// Notes the first paint of any widget in a top-level window (the web view paints through a
// child of its own), prints the time since pStart and ends the process.
class FirstPaint : public QObject {
 public:
  FirstPaint(QWidget& pWindow, Clock::time_point pStart) : FWidget(pWindow), FStart(pStart) {
    QCoreApplication::instance()->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* pObject, QEvent* pEvent) override {
    const auto* widget = qobject_cast<const QWidget*>(pObject);
    if (pEvent->type() == QEvent::Paint && widget != nullptr && widget->window() == &FWidget &&
        !FSeen) {
      FSeen = true;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - FStart).count();
      std::printf("first-paint-ms %.1f\n", ms);
      std::fflush(stdout);
      // Whatever still runs (the web engine's start, an exchange) need not finish.
      QTimer::singleShot(0, [] { std::_Exit(0); });
    }
    return false;
  }

 private:
  QWidget& FWidget;
  Clock::time_point FStart;
  bool FSeen = false;
};

int Child(int argc, char* argv[], bool pWindow, Clock::time_point pStart) {
  orbisto::PrepareProcess();
  QApplication application(argc, argv);
  if (pWindow) {
    orbisto::SetUpApplication(application);
    orbisto::TfrmMain window;
    const FirstPaint watch(window, pStart);
    window.show();
    return QApplication::exec();
  }
  QWebEngineView view;
  const FirstPaint watch(view, pStart);
  view.load(QUrl(QStringLiteral("about:blank")));
  view.showMaximized();
  return QApplication::exec();
}

// One child run: its first-paint time, or a negative value when it printed none.
double RunChild(const std::string& pSelf, const char* pMode) {
  const std::string command = "'" + pSelf + "' " + pMode + " 2>/dev/null";
  const std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command.c_str(), "r"), &pclose);
  if (!out) {
    return -1;
  }
  std::array<char, 256> line{};
  double ms = -1;
  // Only up to the figure: the engine's helper processes may hold the pipe open a while
  // after the child itself has gone.
  while (ms < 0 && std::fgets(line.data(), static_cast<int>(line.size()), out.get()) != nullptr) {
    if (std::sscanf(line.data(), "first-paint-ms %lf", &ms) != 1) {
      ms = -1;
    }
  }
  return ms;
}

double Median(std::vector<double> pSamples) {
  std::sort(pSamples.begin(), pSamples.end());
  return pSamples[pSamples.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
  const Clock::time_point start = Clock::now();
  if (argc == 2 && (std::string(argv[1]) == "bare" || std::string(argv[1]) == "window")) {
    return Child(argc, argv, std::string(argv[1]) == "window", start);
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs an X display: tests/window/run_under_wm %s\n", argv[0]);
    return 2;
  }

  orbisto::FakeService getIP;
  getIP.Answer(orbisto::FakeAnswer::JSON(R"({"ip":"203.0.113.7"})"));
  const orbisto::test::TempDir config;
  setenv("ORBISTO_GETIP_URL", (getIP.BaseURL() + "/getip").c_str(), 1);
  setenv("ORBISTO_MAPS_URL", (getIP.BaseURL() + "/maps").c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
  setenv("no_proxy", "127.0.0.1", 1);

  char self[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    std::perror("readlink");
    return 1;
  }
  std::vector<double> bare;
  std::vector<double> window;
  // Alternating keeps a machine's drift from favouring either side.
  for (int i = 0; i < rounds; ++i) {
    for (auto* samples : {&bare, &window}) {
      const double ms = RunChild(self, samples == &bare ? "bare" : "window");
      if (ms < 0) {
        std::fprintf(stderr, "a child printed no first paint\n");
        return 1;
      }
      samples->push_back(ms);
    }
  }
  const double bareMedian = Median(bare);
  const double windowMedian = Median(window);
  std::printf("first paint, median of %d fresh processes each:\n", rounds);
  std::printf("  bare QWebEngineView window  %8.1f ms\n", bareMedian);
  std::printf("  Orbisto window              %8.1f ms\n", windowMedian);
  std::printf("  ratio                       %8.2f\n", windowMedian / bareMedian);
  return 0;
}
