/*
 * Checks the window's layout, fonts, lists, key names, focus and start-up state against fixed
 * expected values, mostly kept in small tables that one loop walks. Each test starts a window of
 * its own and finds the controls in it by object name. The window opens maximised, so the tests
 * that measure pixels first restore it and wait for the new size. Sizes, focus, message boxes and
 * the web page can change after the call that caused them, so those checks poll with a time limit.
 * Helpers measure how dark text is drawn, name the focused control and examine the focus frame,
 * while the X11 probes tell what the window manager sees.
 */
#include <QAbstractItemDelegate>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionViewItem>
#include <QTableWidget>
#include <QTest>
#include <QWebEngineView>

#include <algorithm>

#include <orbisto/services.h>
#include <orbisto/version.h>

#include "tests/window/window_fixture.h"
#include "tests/window/x11_probe.h"

namespace orbisto::test {
namespace {

using StructureTest = WindowTest;

// One row of the expected layout. A negative width means that only the position is checked, as for
// the labels, whose size depends on their text. A null caption means that the text is not checked.
struct Placement {
  const char* name;
  const char* parent;
  QRect geometry;  // in the parent, at the restored size
  const char* caption;
};

TEST_F(StructureTest, ControlsSitWhereTheFormPutsThem) {
  auto window = Start();
  window->showNormal();
  // The restore may finish only after showNormal() returns, and every position below holds for
  // this size alone, so the test stops here if it is never reached.
  ASSERT_TRUE(WaitUntil([&] { return window->size() == QSize(783, 461); }));

  // The pieces add up to the window: 60 + 5 + 396 = 461 pixels down, and 300 + 5 + 300 + 5 + 173 =
  // 783 across Panel2. A change to one width or height has to be balanced in its neighbours' rows.
  const Placement controls[] = {
      {"Panel1", "frmMain", {0, 0, 783, 60}, nullptr},
      {"Label1", "Panel1", {9, 11, -1, -1}, "IP"},
      {"edtIP", "Panel1", {9, 30, 160, 24}, "8.8.8.8"},
      {"btnIPExterno", "Panel1", {185, 29, 100, 25}, "IP Externo"},
      {"Bevel4", "Panel1", {300, 5, 5, 50}, nullptr},
      {"Label2", "Panel1", {320, 11, -1, -1}, "Provedor"},
      {"cbxProvedor", "Panel1", {320, 30, 160, 24}, nullptr},
      {"btnLocalizacao", "Panel1", {500, 29, 100, 25}, "Localização"},
      {"Bevel1", "frmMain", {0, 60, 783, 5}, nullptr},
      {"Panel2", "frmMain", {0, 65, 783, 396}, nullptr},
      {"Panel3", "Panel2", {0, 0, 300, 396}, nullptr},
      {"mmoJSONGeolocalizacao", "Panel3", {0, 0, 300, 396}, nullptr},
      {"Bevel2", "Panel2", {300, 0, 5, 396}, nullptr},
      {"Panel4", "Panel2", {305, 0, 300, 396}, nullptr},
      {"vleJSON", "Panel4", {0, 0, 300, 396}, nullptr},
      {"Bevel3", "Panel2", {605, 0, 5, 396}, nullptr},
      {"wbrMaps", "Panel2", {610, 0, 173, 396}, nullptr},
  };
  for (const auto& control : controls) {
    SCOPED_TRACE(control.name);
    auto& widget = Control<QWidget>(*window, control.name);
    // pos() is relative to the parent, so the expected coordinates mean something only when the
    // parent is the expected one.
    EXPECT_EQ(widget.parentWidget()->objectName().toStdString(), control.parent);
    EXPECT_EQ(widget.pos(), control.geometry.topLeft());
    if (control.geometry.width() >= 0) {
      EXPECT_EQ(widget.size(), control.geometry.size());
    }
    if (control.caption != nullptr) {
      // Stays empty for a widget that is not a label, button or line edit, so a caption given for
      // another kind of control fails the comparison instead of passing unnoticed.
      QString text;
      if (auto* label = qobject_cast<QLabel*>(&widget)) {
        text = label->text();
      } else if (auto* button = qobject_cast<QPushButton*>(&widget)) {
        text = button->text();
      } else if (auto* edit = qobject_cast<QLineEdit*>(&widget)) {
        text = edit->text();
      }
      EXPECT_EQ(text, QString::fromUtf8(control.caption));
    }
  }
  EXPECT_EQ(window->windowTitle(), "Orbisto");
  EXPECT_EQ(QApplication::applicationName(), "Orbisto");
  EXPECT_EQ(QApplication::applicationDisplayName(), "Orbisto");
  EXPECT_EQ(QApplication::applicationVersion(), ORBISTO_VERSION);
}

// Narrower than designed, the memo and the table give up their width alike and the map keeps
// its designed 173 pixels; the window is never narrower than the input strip needs.
TEST_F(StructureTest, BelowTheDesignedSizeTheMapKeepsItsWidthFirst) {
  auto window = Start();
  window->showNormal();
  ASSERT_TRUE(WaitUntil([&] { return window->size() == QSize(783, 461); }));
  auto& memo = Control<QWidget>(*window, "Panel3");
  auto& table = Control<QWidget>(*window, "Panel4");
  auto& map = Control<QWidget>(*window, "wbrMaps");
  // The map's width is what the two views and the two 5-pixel bevels leave over. At 700 that is
  // 700 - 2 * 258 - 10 = 174: the odd pixel that cannot be shared equally goes to the map. At 1000
  // the views stay at their designed 300 and the map takes the remaining 390.
  const struct {
    QSize asked;
    int view;  // the memo's and the table's width
    int map;
  } cases[] = {{{1000, 600}, 300, 390},
               {{700, 500}, 258, 174},
               {{640, 480}, 228, 174},
               {{300, 200}, 213, 173}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked.width());
    window->resize(c.asked);
    ASSERT_TRUE(WaitUntil(
        [&] {
          // A request below the minimum is raised to it: asking for 300 gives 609, which leaves
          // 609 - 2 * 213 - 10 = 173 for the map. The map's width is awaited too, since the layout
          // may settle after the window has its new size.
          return window->width() == std::max(c.asked.width(), window->minimumSizeHint().width()) &&
                 map.width() == c.map;
        },
        std::chrono::seconds(5)))
        << window->width() << " " << map.width();
    EXPECT_EQ(memo.width(), c.view);
    EXPECT_EQ(table.width(), c.view);
    // The map starts right after both views and both bevels, so no gap or overlap has crept in
    // between them.
    EXPECT_EQ(map.x(), 2 * c.view + 10);
  }
  EXPECT_EQ(window->minimumSizeHint(), QSize(609, 60 + 5 + 173))
      << "the strip's last button and a margin; the map's least height under the strip";
  EXPECT_GE(map.height(), 173);
}

// How dark a sample of text comes out in pFont.
double Ink(const QFont& pFont) {
  // The sample starts white, and each pixel adds 255 minus its grey value: 0 for white, 255 for
  // black. The sum has no meaning by itself; it serves to compare two fonts drawing the same text
  // at the same size.
  QImage sample(240, 32, QImage::Format_Grayscale8);
  sample.fill(255);
  {
    // The inner block ends the painter before the pixels are read.
    QPainter painter(&sample);
    painter.setFont(pFont);
    painter.setPen(Qt::black);
    painter.drawText(sample.rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromUtf8("IP Provedor Localização"));
  }
  double ink = 0;
  for (int y = 0; y < sample.height(); ++y) {
    for (int x = 0; x < sample.width(); ++x) {
      ink += 255 - qGray(sample.pixel(x, y));
    }
  }
  return ink;
}

TEST_F(StructureTest, FontsAreTahomaAtTheirHeights) {
  auto window = Start();
  const struct {
    const char* name;
    int pixels;
    bool bold;
  } fonts[] = {
      {"frmMain", 11, false},        {"Label1", 11, true},
      {"Label2", 11, true},          {"edtIP", 13, true},
      {"cbxProvedor", 13, true},     {"btnIPExterno", 11, false},
      {"btnLocalizacao", 11, false}, {"mmoJSONGeolocalizacao", 11, true},
      {"vleJSON", 11, false},
  };
  for (const auto& font : fonts) {
    SCOPED_TRACE(font.name);
    // frmMain is the window itself and not one of its children, so it is used directly instead of
    // being looked up.
    const QWidget& widget =
        font.name == std::string("frmMain") ? *window : Control<QWidget>(*window, font.name);
    EXPECT_EQ(widget.font().family(), "Tahoma");
    EXPECT_EQ(widget.font().pixelSize(), font.pixels);
    EXPECT_EQ(widget.font().bold(), font.bold);
    // The font drawn with, not only the one asked for.
    const QFontInfo drawn(widget.font());
    EXPECT_EQ(drawn.family(), "Tahoma");
    EXPECT_EQ(drawn.bold(), font.bold);
    // Bold comes out visibly darker than the regular face at the same size, whatever bold
    // face the system has (Wine's draws regular strokes).
    QFont regular(QStringLiteral("Tahoma"));
    regular.setPixelSize(font.pixels);
    if (font.bold) {
      // The factor asks for clearly more ink, so a bold request that is drawn with regular
      // strokes, giving a ratio near 1, fails even though the font reports itself as bold.
      EXPECT_GT(Ink(widget.font()), 1.3 * Ink(regular));
    }
  }
}

TEST_F(StructureTest, EveryKeyNameFitsTheKeyColumn) {
  auto window = Start();
  auto& table = Control<QTableWidget>(*window, "vleJSON");
  ASSERT_EQ(QFontInfo(table.font()).family(), "Tahoma");
  // The item view leaves this much room on each side of a cell's text.
  const int margin = table.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &table) + 1;
  for (int row = 0; row < table.rowCount(); ++row) {
    const QTableWidgetItem& key = *table.item(row, 0);
    SCOPED_TRACE(key.text().toStdString());
    // An item may carry a font of its own, which then replaces the table's when the cell is drawn.
    // The text is measured in whichever font applies, since a bold key would be wider than the
    // table's font suggests.
    const QFontMetrics metrics(
        key.data(Qt::FontRole).isValid() ? key.data(Qt::FontRole).value<QFont>() : table.font());
    EXPECT_LE(metrics.horizontalAdvance(key.text()) + 2 * margin, table.columnWidth(0));
  }
}

TEST_F(StructureTest, ProviderListHoldsEveryServiceAtItsKindWithNoneSelected) {
  auto window = Start();
  auto& list = Control<QComboBox>(*window, "cbxProvedor");
  // One more than the services, because index 0 is an empty entry. Each service then sits at the
  // index equal to its Kind, so code may turn a Kind into a list index and back by a plain cast.
  ASSERT_EQ(list.count(), static_cast<int>(OrbistoServices().size()) + 1);
  EXPECT_EQ(list.itemText(0), "");
  for (const TOrbistoService& row : OrbistoServices()) {
    const int index = static_cast<int>(row.Kind);
    SCOPED_TRACE(index);
    EXPECT_EQ(list.itemText(index).toStdString(), row.Caption);
    // The offline entry says in Portuguese what it is, then gives the data's credit.
    const QVariant tip = list.itemData(index, Qt::ToolTipRole);
    if (row.Offline) {
      EXPECT_EQ(tip.toString().toStdString(),
                "Consulta o banco de dados instalado neste computador, sem rede.\n" +
                    std::string(row.Attribution));
    } else {
      // An invalid variant means that no tip was ever set, which is stricter than an empty text.
      EXPECT_FALSE(tip.isValid());
    }
  }
  // The twelve web services keep the captions users know them by.
  const QStringList web = {"",         "IP Info", "GeolocationIO",  "IP2Location", "IP API",
                           "IP Stack", "IP Ify",  "GeolocationAPI", "IPData",      "IPWhois",
                           "IPDig",    "IPTwist", "IPLabstack"};
  for (int i = 0; i < web.size(); ++i) {
    EXPECT_EQ(list.itemText(i), web[i]);
  }
  // Nothing is selected at the start, which is not the same as having the empty entry at index 0
  // selected.
  EXPECT_EQ(list.currentIndex(), -1);
  EXPECT_FALSE(list.isEditable());
  EXPECT_EQ(list.maxVisibleItems(), list.count());  // all of them without scrolling
}

TEST_F(StructureTest, TableHoldsTheSixteenStoredNamesUnderKeyAndValue) {
  auto window = Start();
  auto& table = Control<QTableWidget>(*window, "vleJSON");
  ASSERT_EQ(table.columnCount(), 2);
  EXPECT_EQ(table.horizontalHeaderItem(0)->text(), "Key");
  EXPECT_EQ(table.horizontalHeaderItem(1)->text(), "Value");
  EXPECT_EQ(table.columnWidth(0), 89);
  EXPECT_EQ(table.columnWidth(1), 209);
  // Some names end in a blank and some do not. They are compared exactly, so trimming them in the
  // table would fail here.
  const QStringList names = {"ip ",           "provider ",      "datetime ",       "hostname ",
                             "country_code ", "country_code3 ", "country_name ",   "country_flag ",
                             "state",         "city ",          "zip_code ",       "latitude ",
                             "longitude",     "timezone_name",  "timezone_offset", "isp"};
  // Stops the test on a different row count, so that names[row] below stays within the list.
  ASSERT_EQ(table.rowCount(), names.size());
  for (int row = 0; row < table.rowCount(); ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(table.item(row, 0)->text(), names[row]);
    EXPECT_EQ(table.item(row, 1)->text(), "");
    EXPECT_TRUE(table.item(row, 0)->flags() & Qt::ItemIsEditable);
    EXPECT_TRUE(table.item(row, 1)->flags() & Qt::ItemIsEditable);
  }
}

TEST_F(StructureTest, KeysMayBeRenamedButNotToANameAnotherRowHasEvenWithBlanks) {
  auto window = Start();
  auto& table = Control<QTableWidget>(*window, "vleJSON");
  QAbstractItemDelegate* keys = table.itemDelegateForColumn(0);
  ASSERT_NE(keys, nullptr);
  // Goes through the delegate's own steps as the view does for a user's edit: create the editor,
  // fill it, change the text, hand it to the model, destroy it. Setting the item's text directly
  // would bypass the delegate under test.
  const auto rename = [&](int pRow, const QString& pName) {
    const QModelIndex index = table.model()->index(pRow, 0);
    QWidget* editor = keys->createEditor(table.viewport(), QStyleOptionViewItem(), index);
    keys->setEditorData(editor, index);
    qobject_cast<QLineEdit*>(editor)->setText(pName);
    keys->setModelData(editor, table.model(), index);
    keys->destroyEditor(editor, index);
  };
  // Row 9 is "city "; row 0 is "ip " and row 8 "state".
  const struct {
    const char* name;
    const char* stored;  // the row's name afterwards
    const char* box;     // nullptr: accepted without a word
  } renames[] = {
      {"cidade", "cidade", nullptr},
      {"ip ", "cidade", "A chave \"ip\" já existe em outra linha. O nome \"cidade\" foi mantido."},
      {"ip", "cidade", "A chave \"ip\" já existe em outra linha. O nome \"cidade\" foi mantido."},
      {" state\t", "cidade",
       "A chave \"state\" já existe em outra linha. O nome \"cidade\" foi mantido."},
      {"cidade ", "cidade ", nullptr},  // its own name, with a blank
      {"city", "city", nullptr},
  };
  for (const auto& attempt : renames) {
    SCOPED_TRACE(attempt.name);
    // Empties the record so that the count below covers this attempt alone.
    FBoxes.Clear();
    rename(9, QString::fromUtf8(attempt.name));
    EXPECT_EQ(table.item(9, 0)->text(), QString::fromUtf8(attempt.stored));
    if (attempt.box == nullptr) {
      // The condition is never true, so this simply waits out the 100 ms, giving an unwanted box
      // time to appear before its absence is checked.
      WaitUntil([] { return false; }, std::chrono::milliseconds(100));
      EXPECT_TRUE(FBoxes.Boxes().empty());
    } else {
      ASSERT_TRUE(WaitUntil([&] { return !FBoxes.Boxes().empty(); }));
      ASSERT_EQ(FBoxes.Boxes().size(), 1u);
      EXPECT_EQ(FBoxes.Boxes()[0].text, QString::fromUtf8(attempt.box));
      EXPECT_EQ(FBoxes.Boxes()[0].title, QString::fromUtf8("A T E N Ç Ã O"));
    }
  }
}

// The control that holds the focus, by name; a widget inside a named control (the web
// view's own child) counts as that control.
QString FocusedControl(TfrmMain& pWindow) {
  // Climbs from the focused widget towards the window and stops at the first one with a name. It
  // ends before the window itself, so focus on the window, on nothing, or outside any named
  // control gives an empty string.
  for (QWidget* widget = QApplication::focusWidget(); widget != nullptr && widget != &pWindow;
       widget = widget->parentWidget()) {
    if (!widget->objectName().isEmpty()) {
      return widget->objectName();
    }
  }
  return {};
}

// Whether the focus frame stands over pName alone, drawn in the highlight colour.
::testing::AssertionResult FocusFrameOver(TfrmMain& pWindow, const QString& pName) {
  // The result carries its own explanation, so a caller can poll it as a condition and then print
  // the message of a last call. An empty pName asks for the opposite: the frame must exist but be
  // hidden.
  auto* ring = pWindow.findChild<QWidget*>(QStringLiteral("FocusRing"));
  if (ring == nullptr) {
    return ::testing::AssertionFailure() << "no focus frame";
  }
  if (pName.isEmpty()) {
    return ring->isVisible() ? ::testing::AssertionFailure() << "a focus frame over nothing"
                             : ::testing::AssertionSuccess();
  }
  auto* control = pWindow.findChild<QWidget*>(pName);
  // The control may be nested several panels deep, so its corner is mapped to the window's
  // coordinates, in which the frame's geometry is expected to match it exactly.
  const QRect where(control->mapTo(&pWindow, QPoint(0, 0)), control->size());
  if (!ring->isVisible() || ring->geometry() != where) {
    return ::testing::AssertionFailure() << "no focus frame over " << pName.toStdString();
  }
  const QImage drawn = pWindow.grab(where).toImage();
  const QColor highlight = pWindow.palette().color(QPalette::Highlight);
  // Samples the middle of the left, top and right sides, one pixel in from the edge. A frame that
  // is visible and well placed but drawn in another colour, or hidden behind the control, fails
  // here.
  for (const QPoint edge : {QPoint(1, drawn.height() / 2), QPoint(drawn.width() / 2, 1),
                            QPoint(drawn.width() - 2, drawn.height() / 2)}) {
    if (drawn.pixelColor(edge) != highlight) {
      return ::testing::AssertionFailure()
             << pName.toStdString() << " at " << edge.x() << "," << edge.y() << " is "
             << drawn.pixelColor(edge).name().toStdString();
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(StructureTest, TabAndShiftTabCycleThroughEveryControl) {
  auto window = Start();
  // A widget receives the keyboard focus only while its window is active, so activation has to
  // come before setFocus().
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  auto& edit = Control<QWidget>(*window, "edtIP");
  edit.setFocus();
  ASSERT_TRUE(WaitUntil([&] { return edit.hasFocus(); }));

  // This is the tab order, not the order on screen: btnIPExterno stands left of cbxProvedor but
  // comes after btnLocalizacao.
  const QStringList order = {"edtIP",        "cbxProvedor",           "btnLocalizacao",
                             "btnIPExterno", "mmoJSONGeolocalizacao", "vleJSON",
                             "wbrMaps"};
  // Shift+Tab arrives as X11 gives it: Backtab with Shift held.
  const auto walk = [&](Qt::Key pKey, Qt::KeyboardModifiers pModifiers, int pStep) {
    int at = 0;
    for (int press = 0; press < order.size(); ++press) {
      // Adding the size keeps the index from going negative: one step back from 0 is (0 - 1 + 7) %
      // 7 = 6, which is wbrMaps.
      at = static_cast<int>((at + pStep + order.size()) % order.size());
      // The key goes to whatever widget holds the focus at that moment, which for the web view may
      // be an inner child and not the named control.
      QTest::keyClick(QApplication::focusWidget(), pKey, pModifiers);
      // The web view takes and gives back the focus through its page.
      EXPECT_TRUE(
          WaitUntil([&] { return FocusedControl(*window) == order[at]; }, std::chrono::seconds(5)))
          << "press " << press << ": at " << FocusedControl(*window).toStdString() << " instead of "
          << order[at].toStdString();
      // A frameless table and a web page show the focus by a frame of the window's own.
      const bool framed = order[at] == "vleJSON" || order[at] == "wbrMaps";
      // For every other control the name passed is empty, so the frame must also disappear once
      // the focus moves on.
      EXPECT_TRUE(WaitUntil([&] { return FocusFrameOver(*window, framed ? order[at] : QString()); },
                            std::chrono::seconds(2)))
          << FocusFrameOver(*window, framed ? order[at] : QString()).message();
    }
  };
  walk(Qt::Key_Tab, Qt::NoModifier, 1);
  EXPECT_EQ(FocusedControl(*window), "edtIP");
  walk(Qt::Key_Backtab, Qt::ShiftModifier, -1);
  EXPECT_EQ(FocusedControl(*window), "edtIP");
}

TEST_F(StructureTest, OpensMaximisedAsTheWindowManagerSeesItAndRestoresTo783By461) {
  auto window = Start();
  EXPECT_TRUE(window->windowState() & Qt::WindowMaximized);
  if (UnderX11()) {
    ASSERT_TRUE(WindowManagerRunning());
    const auto maximised = [&] {
      const std::vector<std::string> state = NetWMState(window->winId());
      // Maximised means both directions at once; a window stretched only one way does not count.
      return std::count(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_VERT") == 1 &&
             std::count(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_HORZ") == 1;
    };
    EXPECT_TRUE(WaitUntil(maximised, std::chrono::seconds(5)));
    int width = 0;
    int height = 0;
    ASSERT_TRUE(WindowSize(window->winId(), width, height));
    EXPECT_EQ(width, window->screen()->availableGeometry().width());
    // Only the width must match the available area exactly; the height just has to exceed the
    // restored 461.
    EXPECT_GT(height, 461);
    window->showNormal();
    EXPECT_TRUE(WaitUntil([&] { return !maximised(); }, std::chrono::seconds(5)));
    // Each poll reads the size afresh into width and height, so the failure message shows the last
    // size measured and not the maximised one from above.
    EXPECT_TRUE(WaitUntil(
        [&] { return WindowSize(window->winId(), width, height) && width == 783 && height == 461; },
        std::chrono::seconds(5)))
        << width << "x" << height;
  } else {
    window->showNormal();
  }
  // Qt's own idea of the size must agree as well, and without X11 this is the only check of the
  // restored size.
  EXPECT_TRUE(WaitUntil([&] { return window->size() == QSize(783, 461); }));
  EXPECT_FALSE(window->windowState() & Qt::WindowMaximized);
}

TEST_F(StructureTest, TitleBarsReadTheirCaptionsAlone) {
  if (!UnderX11()) {
    GTEST_SKIP() << "no window manager offscreen";
  }
  // Set before the window starts, so that the start-up request for the address fails and brings up
  // the one message box whose title bar is read below.
  FGetIP.Answer(FakeAnswer::JSON("", 503));
  auto window = Start();
  EXPECT_EQ(TitleBar(*window), "Orbisto");
  ASSERT_EQ(FBoxes.Boxes().size(), 1u);
  EXPECT_EQ(FBoxes.Boxes()[0].titleBar, "A T E N Ç Ã O");
}

TEST_F(StructureTest, StartsWithEmptyViewsAndABlankPage) {
  auto window = Start();
  auto& memo = Control<QPlainTextEdit>(*window, "mmoJSONGeolocalizacao");
  EXPECT_EQ(memo.toPlainText(), "");
  // An empty text document still has one block, so 1 is the count for no text at all.
  EXPECT_EQ(memo.document()->blockCount(), 1);
  EXPECT_FALSE(memo.isReadOnly());
  EXPECT_EQ(memo.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  auto& browser = Control<QWebEngineView>(*window, "wbrMaps");
  // The page loads in the background, so the address is awaited and not read at once.
  EXPECT_TRUE(WaitUntil([&] { return browser.url() == QUrl("about:blank"); }));
  // A start-up that succeeds reports nothing to the user.
  EXPECT_TRUE(FBoxes.Boxes().empty());
}

}  // namespace
}  // namespace orbisto::test
