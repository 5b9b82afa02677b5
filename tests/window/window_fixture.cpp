/*
 * Lets tests drive a real main window with nobody at the screen. A 20 ms timer looks for an open
 * message box, notes what it shows and answers it, while the test waits by running the event loop.
 * The timer fires only while events are processed, be it by WaitUntil or a box's own loop. The
 * fixture points the environment at its fakes before a test creates a window.
 */
#include "tests/window/window_fixture.h"

#include "tests/window/x11_probe.h"

#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QThread>
#include <regex>
#include <stdexcept>

namespace orbisto::test {

bool UnderX11() {
  return QGuiApplication::platformName() == QStringLiteral("xcb");
}

std::string TitleBar(QWidget& pWindow) {
  return UnderX11() ? WindowTitle(pWindow.winId()) : std::string();
}

BoxCatcher::BoxCatcher() {
  QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
  FTimer.start(20);
}

std::vector<std::string> BoxCatcher::Texts() const {
  std::vector<std::string> texts;
  for (const auto& box : FBoxes) {
    texts.push_back(box.text.toStdString());
  }
  return texts;
}

QMessageBox* BoxCatcher::OpenBox() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->isVisible() && !box->buttons().isEmpty()) {
      return box;
    }
  }
  return nullptr;
}

void BoxCatcher::Poll() {
  QMessageBox* box = OpenBox();
  if (box == nullptr) {
    return;
  }
  // A box that FAnswer leaves open is met again at the next poll; this check keeps it to one
  // record.
  if (FRecorded != box) {
    FRecorded = box;
    FBoxes.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                      FWatched && FWatched->isVisible(), TitleBar(*box), box->frameGeometry(),
                      FWatched ? FWatched->frameGeometry() : QRect()});
  }
  if (!FAnswer) {
    box->buttons().first()->click();
  } else if (!FAnswer(*box)) {
    return;
  }
  // Forgetting the box lets the same object count as new if it is shown again.
  FRecorded = nullptr;
}

bool WaitUntil(const std::function<bool()>& pDone, std::chrono::milliseconds pTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + pTimeout;
  while (!pDone()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Asked once more, as the condition may have come true since the check above.
      return pDone();
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

std::string ExecutableName() {
  return QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString();
}

std::string WithoutElapsedTime(const std::string& pText) {
  // Both "after 0 ms" and "after 37 ms" become "after * ms".
  static const std::regex elapsed(R"(after \d+ ms)");
  return std::regex_replace(pText, elapsed, "after * ms");
}

// The fakes and the temporary folder are declared ahead of the ScopedEnv fields, so they exist
// when their URLs and path are read here; keep that order.
WindowTest::WindowTest()
    : FConfigEnv("XDG_CONFIG_HOME", FConfigHome.Path().string()),
      FGetIPEnv("ORBISTO_GETIP_URL", FGetIP.BaseURL() + "/getip"),
      FMapsEnv("ORBISTO_MAPS_URL", FMaps.BaseURL() + "/maps") {
  // Left alone, start-up finds no address and changes nothing.
  FGetIP.Answer(FakeAnswer::JSON(R"({"error":"none here"})", 404));
  FMaps.Answer(FakeAnswer().Body("<html><body>map</body></html>").ContentType("text/html"));
}

std::unique_ptr<TfrmMain> WindowTest::Show() {
  auto window = std::make_unique<TfrmMain>();
  // Comes before show(), so a box opened during it is recorded with this window's state.
  FBoxes.Watch(window.get());
  window->show();
  return window;
}

std::unique_ptr<TfrmMain> WindowTest::Start() {
  auto window = Show();
  if (!WaitForExchange(*window)) {
    ADD_FAILURE() << "the start-up exchange did not end";
  }
  return window;
}

bool WindowTest::WaitForExchange(const TfrmMain& pWindow, std::chrono::milliseconds pTimeout) {
  return WaitUntil([&] { return !TfrmMainTestAccess::Busy(pWindow); }, pTimeout);
}

std::vector<RecordedRequest> WindowTest::MapRequests() const {
  std::vector<RecordedRequest> maps;
  for (auto& request : FMaps.Requests()) {
    if (request.path == "/maps") {
      maps.push_back(request);
    }
  }
  return maps;
}

}  // namespace orbisto::test
