// What every window test shares: a private settings home, loopback stand-ins for the
// address-echo endpoint and the map page, and a catcher that answers each message box.
#pragma once

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "window/main.h"

namespace orbisto {

// ShowResponse is private; the tests hand it records the library would never produce.
struct TfrmMainTestAccess {
  static void ShowResponse(TfrmMain& pWindow, const std::shared_ptr<IOrbistoResponse>& pResponse) {
    pWindow.ShowResponse(pResponse);
  }
  static bool Busy(const TfrmMain& pWindow) { return pWindow.Busy(); }
};

namespace test {

struct BoxRecord {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  bool windowVisible = false;  // whether the watched window was on screen meanwhile
  std::string titleBar;        // the title the window manager shows for it
  QRect frame;                 // where it stood on the screen, frame included
  QRect windowFrame;           // where the watched window stood meanwhile
};

// Polls for visible message boxes, records each and presses its first button.
class BoxCatcher {
 public:
  BoxCatcher();
  void Watch(QWidget* pWindow) { FWatched = pWindow; }
  const std::vector<BoxRecord>& Boxes() const noexcept { return FBoxes; }
  // The texts of the boxes so far, for short assertions.
  std::vector<std::string> Texts() const;
  void Clear() { FBoxes.clear(); }
  // How each open box is answered from now on: pAnswer is asked at every poll (from within
  // the box's own event loop) and returns true once it has closed the box; an empty function
  // brings back the default, a click on the first button.
  void AnswerWith(std::function<bool(QMessageBox&)> pAnswer) { FAnswer = std::move(pAnswer); }
  // The open box, if any.
  static QMessageBox* OpenBox();

 private:
  void Poll();
  QTimer FTimer;
  QPointer<QWidget> FWatched;
  std::vector<BoxRecord> FBoxes;
  std::function<bool(QMessageBox&)> FAnswer;
  QPointer<QMessageBox> FRecorded;  // the open box, once recorded
};

// Whether the windows live on an X server (else offscreen, with no window manager to ask).
bool UnderX11();
// The title the window manager shows for a top-level widget; empty off X11.
std::string TitleBar(QWidget& pWindow);

// Runs the event loop until pDone holds or the time is up; answers pDone's last result.
bool WaitUntil(const std::function<bool()>& pDone,
               std::chrono::milliseconds pTimeout = std::chrono::seconds(30));

// The file name the window lists itself under in the registry.
std::string ExecutableName();

// pText with libcurl's elapsed time ("after 0 ms") masked, as it differs between attempts.
std::string WithoutElapsedTime(const std::string& pText);

class WindowTest : public ::testing::Test {
 protected:
  WindowTest();

  // A new window, shown, so FormCreate and FormShow have run, once its start-up exchange
  // has ended.
  std::unique_ptr<TfrmMain> Start();
  // The same without waiting for the start-up exchange.
  std::unique_ptr<TfrmMain> Show();
  // Waits until no exchange of pWindow runs (and any box it ended with is answered).
  static bool WaitForExchange(const TfrmMain& pWindow,
                              std::chrono::milliseconds pTimeout = std::chrono::seconds(30));

  template <class T>
  static T& Control(TfrmMain& pWindow, const char* pName) {
    T* control = pWindow.findChild<T*>(QString::fromLatin1(pName));
    if (control == nullptr) {
      throw std::logic_error(std::string("no control ") + pName);
    }
    return *control;
  }

  // The requests the map page has had for "/maps", in order.
  std::vector<RecordedRequest> MapRequests() const;

  TempDir FConfigHome;
  FakeService FGetIP;
  FakeService FMaps;
  ScopedEnv FConfigEnv;
  ScopedEnv FGetIPEnv;
  ScopedEnv FMapsEnv;
  BoxCatcher FBoxes;
};

}  // namespace test
}  // namespace orbisto
