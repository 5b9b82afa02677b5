// The window speaks Portuguese in Qt's own menus and the web view's, whatever the locale.
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>
#include <QWebEngineView>

#include "tests/window/window_fixture.h"

namespace orbisto::test {
namespace {

using MenusTest = WindowTest;

// The visible items of the next context menu that pOpen brings up, which is then closed;
// without their mnemonics and shortcuts, which the platform's key bindings decide.
QStringList MenuItems(const std::function<void()>& pOpen) {
  QStringList items;
  bool seen = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr || seen) {
      return;
    }
    for (const QAction* action : menu->actions()) {
      if (action->isVisible() && !action->isSeparator()) {
        items << action->text().section(QLatin1Char('\t'), 0, 0).remove(QLatin1Char('&'));
      }
    }
    seen = true;
    menu->close();
  });
  poll.start(20);
  pOpen();
  WaitUntil([&] { return seen; }, std::chrono::seconds(10));
  return items;
}

// A right click as the window system sends it to a plain widget.
void RightClick(QWidget& pWidget) {
  const QPoint at(pWidget.width() / 2, pWidget.height() / 2);
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, pWidget.mapToGlobal(at));
  QApplication::sendEvent(&pWidget, &event);
}

TEST_F(MenusTest, EditMenusArePortuguese) {
  auto window = Start();
  for (const char* name : {"edtIP", "mmoJSONGeolocalizacao"}) {
    SCOPED_TRACE(name);
    QWidget& control = Control<QWidget>(*window, name);
    QWidget& target = qobject_cast<QPlainTextEdit*>(&control) != nullptr
                          ? *qobject_cast<QPlainTextEdit*>(&control)->viewport()
                          : control;
    EXPECT_EQ(MenuItems([&] { RightClick(target); }),
              QStringList({"Desfazer", "Refazer", "Recortar", "Copiar", "Colar", "Excluir",
                           "Selecionar tudo"}));
  }
}

TEST_F(MenusTest, TheMapMenuIsPortugueseAndOffersOnlyWhatWorks) {
  auto window = Start();
  auto& map = Control<QWebEngineView>(*window, "wbrMaps");
  ASSERT_TRUE(WaitUntil([&] { return map.url() == QUrl("about:blank") && map.focusProxy(); }));
  const QStringList items = MenuItems([&] {
    QWidget* page = map.focusProxy();
    QTest::mouseClick(page, Qt::RightButton, Qt::NoModifier,
                      QPoint(page->width() / 2, page->height() / 2));
  });
  // "Save page" and "View page source" would do nothing here: the window keeps no downloads
  // and opens no second window.
  EXPECT_EQ(items, QStringList({"Voltar", QString::fromUtf8("Avançar"), "Recarregar"}));
}

}  // namespace
}  // namespace orbisto::test
