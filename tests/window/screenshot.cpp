// Draws the window, everything served by loopback fakes, into a PNG:
//   orbisto_window_screenshot [--scene NAME] docs/screenshot.png
// NAME: lookup (the default), menu, offline-startup, error-box, map-menu or small.
// Run it under a display with a window manager (scripts/screenshot uses run_under_wm), so the
// window opens maximised as on a desktop.
#include <stdlib.h>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>
#include <iostream>
#include <memory>
#include <string>

#include <orbisto/map.h>
#include <orbisto/services.h>

#include "tests/support/fake_service.h"
#include "tests/support/mmdb_writer.h"
#include "tests/window/window_fixture.h"
#include "window/application.h"
#include "window/main.h"

namespace {

// A drawn stand-in for a map page: the real one is out of reach here.
constexpr const char* kMapPage = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>
  html, body { margin: 0; height: 100%; overflow: hidden; font: 12px sans-serif; }
  svg { width: 100%; height: 100%; display: block; }
  #where { position: absolute; left: 10px; top: 10px; background: #fff; padding: 6px 10px;
           border-radius: 4px; box-shadow: 0 1px 4px rgba(0,0,0,.3); color: #333; }
</style></head><body>
<div id="where"></div>
<svg viewBox="0 0 400 500" preserveAspectRatio="xMidYMid slice">
  <rect width="400" height="500" fill="#aad3df"/>
  <path d="M0 0 H260 C240 80 300 120 250 190 C210 250 280 300 230 360 C200 420 240 460 220 500
           H0 Z" fill="#f2efe9"/>
  <path d="M300 140 C330 120 370 150 360 200 C350 250 310 260 295 220 C285 190 280 160 300 140Z"
        fill="#f2efe9"/>
  <path d="M40 60 C90 90 120 60 170 110 S230 200 200 260" stroke="#fff" stroke-width="6"
        fill="none"/>
  <path d="M20 300 C80 280 140 330 215 300" stroke="#f9d99a" stroke-width="5" fill="none"/>
  <rect x="60" y="150" width="70" height="50" fill="#d8e8c8"/>
  <rect x="110" y="380" width="60" height="60" fill="#d8e8c8"/>
  <g transform="translate(200 250)">
    <path d="M0 0 C-4 -10 -14 -16 -14 -28 A14 14 0 1 1 14 -28 C14 -16 4 -10 0 0Z" fill="#d93025"/>
    <circle cy="-28" r="5" fill="#7a1a14"/>
  </g>
</svg>
<script>
  document.getElementById('where').textContent =
      decodeURIComponent(location.search.replace(/^\?q=/, ''));
</script>
</body></html>)html";

// The two numbers in "loc" end up in the map request's query, and the page above prints them in
// its corner label.
constexpr const char* kIPInfoAnswer = R"({"ip":"203.0.113.7","hostname":"203-0-113-7.example.net",
"city":"Florianópolis","region":"Santa Catarina","country":"BR","loc":"-27.5954,-48.5480",
"org":"AS64500 Example Telecom","postal":"88010-000","timezone":"America/Sao_Paulo"})";

// What a picture shows.
enum class TScene : std::uint8_t {
  Lookup,          // the window after one web lookup: the README's picture
  Menu,            // the address box's context menu, in Portuguese, over the window
  OfflineStartUp,  // an offline lookup done while the start-up address has not come yet
  ErrorBox,        // a service's long answer in a box that fits, its details open
  MapMenu,         // the local map's context menu: no way back to a blank page
  Small,           // the window restored to 700 x 500 after an offline lookup
};

struct TSceneName {
  const char* Name;
  TScene Scene;
};
constexpr TSceneName kScenes[] = {
    {"lookup", TScene::Lookup},
    {"menu", TScene::Menu},
    {"offline-startup", TScene::OfflineStartUp},
    {"error-box", TScene::ErrorBox},
    {"map-menu", TScene::MapMenu},
    {"small", TScene::Small},
};

bool Offline(TScene pScene) {
  return pScene == TScene::OfflineStartUp || pScene == TScene::MapMenu || pScene == TScene::Small;
}

// A long complaint of a service: many lines, one word far wider than any screen.
std::string LongAnswer() {
  std::string body = R"({"error":{"code":503,"trace":")" + std::string(600, 'f') + R"("}})";
  for (int i = 1; i <= 120; ++i) {
    body += "\nupstream " + std::to_string(i) + ": the service is busy, try again later";
  }
  return body;
}

// Waits for the map page, then lets it paint.
bool MapLoaded(const bool& pLoaded) {
  if (!orbisto::test::WaitUntil([&] { return pLoaded; })) {
    return false;
  }
  orbisto::test::WaitUntil([] { return false; }, std::chrono::milliseconds(1500));
  return true;
}

// The screen, where a popup menu lives as a window of its own, cut to the main window.
QPixmap GrabScreen(QWidget& pWindow) {
  QScreen* screen = pWindow.screen();
  return screen->grabWindow(0).copy(pWindow.frameGeometry());
}

int Save(const QPixmap& pPicture, const std::string& pOutput) {
  if (pPicture.isNull() || !pPicture.save(QString::fromStdString(pOutput), "PNG")) {
    std::cerr << "cannot write " << pOutput << '\n';
    return 1;
  }
  std::cout << "wrote " << pOutput << '\n';
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  using namespace orbisto;
  TScene scene = TScene::Lookup;
  int first = 1;
  if (argc == 4 && std::string(argv[1]) == "--scene") {
    const std::string name = argv[2];
    bool known = false;
    for (const TSceneName& entry : kScenes) {
      if (name == entry.Name) {
        scene = entry.Scene;
        known = true;
      }
    }
    argc = known ? argc : 0;
    first = 3;
  }
  if (argc != first + 1) {
    std::cerr << "usage: orbisto_window_screenshot [--scene lookup|menu|offline-startup|"
                 "error-box|map-menu|small] <file.png>\n";
    return 2;
  }
  const std::string output = argv[first];

  FakeService getIP;
  getIP.Answer(FakeAnswer::JSON(R"({"ip":"203.0.113.7"})")
                   .Delay(scene == TScene::OfflineStartUp ? std::chrono::seconds(60)
                                                          : std::chrono::seconds(0)));
  FakeService ipInfo;
  ipInfo.Answer(scene == TScene::ErrorBox ? FakeAnswer::JSON(LongAnswer(), 503)
                                          : FakeAnswer::JSON(kIPInfoAnswer));
  FakeService maps;
  maps.Answer(FakeAnswer().Body(kMapPage).ContentType("text/html; charset=utf-8"));
  test::TempDir config;
  // The local map's parts as installed for this user; a web lookup's map is the fake page.
  setenv("ORBISTO_MAP_DIR", OrbistoMapDirectory().c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
  setenv("XDG_DATA_HOME", config.Path().c_str(), 1);
  setenv("ORBISTO_GETIP_URL", (getIP.BaseURL() + "/getip").c_str(), 1);
  setenv("ORBISTO_MAPS_URL", (maps.BaseURL() + "/maps").c_str(), 1);
  setenv("ORBISTO_IPINFO_URL", ipInfo.BaseURL().c_str(), 1);
  unsetenv("ORBISTO_IPINFO_KEY");
  setenv("no_proxy", "127.0.0.1", 1);
  // A small offline database of the picture's own, so it looks the same on every machine.
  const std::string city = (config.Path() / "city.mmdb").string();
  test::TMMDBWriter database(6, "DBIP-City-Lite");
  database.Insert("1.1.1.0/24", test::MMDBMap({{"city", test::MMDBText("Sydney")},
                                               {"country_code", test::MMDBText("AU")},
                                               {"state1", test::MMDBText("New South Wales")},
                                               {"latitude", test::MMDBFloat(-33.8688f)},
                                               {"longitude", test::MMDBFloat(151.209f)}}));
  test::ReplaceFile(city, database.Build());
  setenv("ORBISTO_MMDB_FILE", city.c_str(), 1);
  const std::string owners = (config.Path() / "asn.mmdb").string();
  test::TMMDBWriter asn(6, "Orbisto-ASN");
  asn.Insert(
      "1.1.1.0/24",
      test::MMDBMap({{"autonomous_system_number", test::MMDBUInt32(13335)},
                     {"autonomous_system_organization", test::MMDBText("Cloudflare, Inc.")}}));
  test::ReplaceFile(owners, asn.Build());
  setenv("ORBISTO_MMDB_ASN_FILE", owners.c_str(), 1);

  PrepareProcess();
  QApplication application(argc, argv);
  SetUpApplication(application);

  TfrmMain window;
  window.show();
  const auto ready = [&] {
    return window.isMaximized() &&
           (scene == TScene::OfflineStartUp || !TfrmMainTestAccess::Busy(window));
  };
  if (!test::WaitUntil(ready)) {
    std::cerr << "the window did not open maximised\n";
    return 1;
  }

  auto& browser = *window.findChild<QWebEngineView*>(QStringLiteral("wbrMaps"));
  bool loaded = false;
  QObject::connect(&browser, &QWebEngineView::loadFinished, [&](bool pOk) {
    loaded = pOk && (browser.url().path() == QStringLiteral("/maps") ||
                     browser.url().scheme() == QStringLiteral("data"));
  });
  auto& edit = *window.findChild<QLineEdit*>(QStringLiteral("edtIP"));
  auto& list = *window.findChild<QComboBox*>(QStringLiteral("cbxProvedor"));
  if (Offline(scene)) {
    edit.selectAll();
    QTest::keyClicks(&edit, "1.1.1.1");
    for (const TOrbistoService& row : OrbistoServices()) {
      if (row.Offline) {
        list.setCurrentIndex(static_cast<int>(row.Kind));
      }
    }
  } else {
    list.setCurrentIndex(1);
  }
  QPixmap picture;
  if (scene == TScene::ErrorBox) {
    // The box opens inside the click's exchange; it is drawn with its details open.
    QTimer poll;
    int stage = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QMessageBox* box = test::BoxCatcher::OpenBox();
      if (box == nullptr || stage > 20) {
        return;
      }
      if (stage++ == 0) {
        for (QAbstractButton* button : box->buttons()) {
          if (box->buttonRole(button) == QMessageBox::ActionRole) {
            button->click();
          }
        }
      } else if (stage == 20) {
        picture = GrabScreen(window);
        box->button(QMessageBox::Ok)->click();
      }
    });
    poll.start(50);
    window.findChild<QPushButton*>(QStringLiteral("btnLocalizacao"))->click();
    test::WaitUntil([&] { return !picture.isNull(); });
    return Save(picture, output);
  }
  window.findChild<QPushButton*>(QStringLiteral("btnLocalizacao"))->click();
  if (!MapLoaded(loaded)) {
    std::cerr << "the map page did not load\n";
    return 1;
  }

  if (scene == TScene::Small) {
    window.showNormal();
    test::WaitUntil([&] { return !window.isMaximized(); });
    window.resize(700, 500);
    test::WaitUntil([] { return false; }, std::chrono::milliseconds(1500));
    picture = window.grab();
  } else if (scene == TScene::MapMenu) {
    QTimer poll;
    bool taking = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (menu != nullptr && !taking) {
        taking = true;
        test::WaitUntil([] { return false; }, std::chrono::milliseconds(500));
        picture = GrabScreen(window);
        menu->close();
      }
    });
    poll.start(50);
    QWidget* page = browser.focusProxy();
    QTest::mouseClick(page, Qt::RightButton, Qt::NoModifier,
                      QPoint(page->width() / 3, page->height() / 3));
    test::WaitUntil([&] { return !picture.isNull(); });
  } else if (scene == TScene::Menu) {
    QTimer poll;
    bool taking = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (menu != nullptr && !taking) {
        taking = true;
        test::WaitUntil([] { return false; }, std::chrono::milliseconds(500));  // drawn
        picture = GrabScreen(window);
        menu->close();
      }
    });
    poll.start(50);
    const QPoint at(edit.width() / 2, edit.height() / 2);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, edit.mapToGlobal(at));
    QApplication::sendEvent(&edit, &event);
    test::WaitUntil([&] { return !picture.isNull(); });
  } else {
    picture = window.grab();
  }

  return Save(picture, output);
}
