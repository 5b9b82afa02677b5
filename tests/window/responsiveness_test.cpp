// The window stays live while an exchange waits on a slow service: it repaints, keeps what
// the user types, refuses a second command, and closes at once.
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <vector>

#include <QLabel>
#include <QTableWidget>

#include <orbisto/services.h>

#include "tests/support/mmdb_writer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/window/window_fixture.h"
#include "tests/window/x11_probe.h"

namespace orbisto::test {
namespace {

using namespace std::chrono_literals;

// Asks the window to repaint every 20 ms and records when it did.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(QWidget& pWidget) : FWidget(pWidget) {
    FWidget.installEventFilter(this);
    connect(&FTimer, &QTimer::timeout, this, [this] { FWidget.update(); });
    FTimer.start(20);
    FClock.start();
  }
  ~PaintWatch() override { FWidget.removeEventFilter(this); }

  // The gaps between paints, longest last.
  std::vector<qint64> Gaps() const {
    std::vector<qint64> gaps;
    for (std::size_t i = 1; i < FPaints.size(); ++i) {
      gaps.push_back(FPaints[i] - FPaints[i - 1]);
    }
    std::sort(gaps.begin(), gaps.end());
    return gaps;
  }

 protected:
  bool eventFilter(QObject* pObject, QEvent* pEvent) override {
    if (pObject == &FWidget && pEvent->type() == QEvent::Paint) {
      FPaints.push_back(FClock.elapsed());
    }
    return false;
  }

 private:
  QWidget& FWidget;
  QTimer FTimer;
  QElapsedTimer FClock;
  std::vector<qint64> FPaints;
};

class ResponsivenessTest : public WindowTest {
 protected:
  ResponsivenessTest() : FIPInfoURL("ORBISTO_IPINFO_URL", FIPInfo.BaseURL()) {}

  FakeService FIPInfo;
  ScopedEnv FIPInfoURL;
};

TEST_F(ResponsivenessTest, ASlowServiceLeavesTheWindowLiveAndTheTypedTextAlone) {
  FIPInfo.Answer(FakeAnswer::JSON(R"({"error":"busy"})", 503).Delay(2500ms));
  auto window = Start();
  auto& edit = Control<QLineEdit>(*window, "edtIP");
  auto& locate = Control<QPushButton>(*window, "btnLocalizacao");
  auto& external = Control<QPushButton>(*window, "btnIPExterno");
  edit.setText("203.0.113.7");
  Control<QComboBox>(*window, "cbxProvedor").setCurrentIndex(1);
  FBoxes.Clear();

  locate.click();
  ASSERT_TRUE(FIPInfo.WaitForRequests(1));
  PaintWatch paints(*window);
  EXPECT_FALSE(locate.isEnabled());
  EXPECT_FALSE(external.isEnabled());
  EXPECT_EQ(window->cursor().shape(), Qt::BusyCursor);
  QTest::keyClicks(&edit, " typed");
  locate.click();    // refused while the first runs
  external.click();  // likewise
  ASSERT_TRUE(WaitForExchange(*window));

  // A frozen window would show one gap as long as the wait; a loaded machine may stretch a
  // few of them, so the bound holds for nine gaps in ten and the rest get a margin.
  const std::vector<qint64> gaps = paints.Gaps();
  ASSERT_GE(gaps.size(), 10u);
  EXPECT_LE(gaps[gaps.size() * 9 / 10], 100) << "typical gap, ms";
  EXPECT_LE(gaps.back(), 500) << "longest gap, ms";

  ASSERT_EQ(FBoxes.Boxes().size(), 1u);
  EXPECT_TRUE(FBoxes.Boxes()[0].windowVisible);
  EXPECT_EQ(FIPInfo.RequestCount(), 1u);
  EXPECT_EQ(FGetIP.RequestCount(), 1u);  // the start-up one only
  EXPECT_EQ(edit.text(), "203.0.113.7 typed");
  EXPECT_TRUE(locate.isEnabled());
  EXPECT_TRUE(external.isEnabled());
  EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(ResponsivenessTest, ASilentAddressEndpointDoesNotHoldTheWindowBack) {
  FGetIP.Answer(FakeAnswer::JSON(R"({"ip":"203.0.113.7"})").Delay(60s));
  QElapsedTimer clock;
  clock.start();
  auto window = Show();
  ASSERT_TRUE(WaitUntil(
      [&] { return window->windowHandle() != nullptr && window->windowHandle()->isExposed(); },
      5s));
  EXPECT_LT(clock.elapsed(), 1000) << "ms until the window was on screen";
  ASSERT_TRUE(FGetIP.WaitForRequests(1));
  EXPECT_TRUE(TfrmMainTestAccess::Busy(*window));
  EXPECT_EQ(Control<QLineEdit>(*window, "edtIP").text(), "8.8.8.8");
  EXPECT_FALSE(Control<QPushButton>(*window, "btnIPExterno").isEnabled());

  // Closing does not wait for the answer.
  clock.restart();
  window->close();
  window.reset();
  EXPECT_LT(clock.elapsed(), 1000) << "ms to close";
  EXPECT_TRUE(FBoxes.Boxes().empty());
}

TEST_F(ResponsivenessTest, AFailureThatComesAfterTheCloseShowsNothing) {
  FIPInfo.Answer(FakeAnswer::JSON(R"({"error":"busy"})", 503).Delay(1000ms));
  auto window = Start();
  Control<QComboBox>(*window, "cbxProvedor").setCurrentIndex(1);
  FBoxes.Clear();
  Control<QPushButton>(*window, "btnLocalizacao").click();
  ASSERT_TRUE(FIPInfo.WaitForRequests(1));
  window->close();
  EXPECT_FALSE(window->isVisible());
  ASSERT_TRUE(WaitForExchange(*window));
  WaitUntil([] { return false; }, 200ms);
  EXPECT_TRUE(FBoxes.Boxes().empty());
}

// The start-up address is asked for as the window appears; when it comes late, it takes the
// edit box only if the user has not typed there meanwhile.
TEST_F(ResponsivenessTest, ALateStartUpAddressNeverReplacesWhatTheUserTyped) {
  const struct {
    const char* name;
    std::function<void(QLineEdit&)> meanwhile;
    const char* edit;  // afterwards
  } cases[] = {
      {"untouched", [](QLineEdit&) {}, "203.0.113.7"},
      {"typed", [](QLineEdit& pEdit) { QTest::keyClicks(&pEdit, "1.1.1.1"); }, "8.8.8.81.1.1.1"},
      {"typed and undone",
       [](QLineEdit& pEdit) {
         QTest::keyClick(&pEdit, Qt::Key_Backspace);
         QTest::keyClicks(&pEdit, "8");
       },
       "8.8.8.8"},
  };
  for (const auto& user : cases) {
    SCOPED_TRACE(user.name);
    FGetIP.Answer(FakeAnswer::JSON(R"({"ip":"203.0.113.7"})").Delay(800ms));
    auto window = Show();
    auto& edit = Control<QLineEdit>(*window, "edtIP");
    EXPECT_EQ(edit.text(), "8.8.8.8");
    edit.end(false);
    user.meanwhile(edit);
    ASSERT_TRUE(TfrmMainTestAccess::Busy(*window)) << "the answer came too soon";
    ASSERT_TRUE(WaitForExchange(*window));
    EXPECT_EQ(edit.text(), user.edit);
    EXPECT_TRUE(FBoxes.Boxes().empty());
  }
}

// "IP Externo" may be pressed again once the window is up: its answer always fills the edit.
TEST_F(ResponsivenessTest, APressedIPExternoFillsTheAddressOverTypedText) {
  auto window = Start();
  FGetIP.Answer(FakeAnswer::JSON(R"({"ip":"203.0.113.7"})").Delay(300ms));
  auto& edit = Control<QLineEdit>(*window, "edtIP");
  QTest::keyClicks(&edit, "1");
  Control<QPushButton>(*window, "btnIPExterno").click();
  ASSERT_TRUE(WaitForExchange(*window));
  EXPECT_EQ(edit.text(), "203.0.113.7");
}

// With an address endpoint that never answers, only "IP Externo" waits: the user looks an
// address up in the offline database meanwhile, and sees the data's credit beside it.
TEST_F(ResponsivenessTest, ASilentStartUpHoldsBackOnlyIPExterno) {
  const TOrbistoService* offline = nullptr;
  for (const TOrbistoService& row : OrbistoServices()) {
    if (row.Offline) {
      offline = &row;
    }
  }
  ASSERT_NE(offline, nullptr);
  TempDir data;
  TMMDBWriter city(6, "DBIP-City-Lite");
  city.Insert("1.1.1.0/24", MMDBMap({{"city", MMDBText("Sydney")},
                                     {"country_code", MMDBText("AU")},
                                     {"latitude", MMDBFloat(-33.9f)},
                                     {"longitude", MMDBFloat(151.2f)}}));
  ReplaceFile((data.Path() / "city.mmdb").string(), city.Build());
  // The network owners' data: its credit is shown too.
  TMMDBWriter owners(6, "Orbisto-ASN");
  owners.Insert("1.1.1.0/24", MMDBMap({{"autonomous_system_number", MMDBUInt32(13335)}}));
  ReplaceFile((data.Path() / "asn.mmdb").string(), owners.Build());
  ScopedEnv home("XDG_DATA_HOME", data.Path().string());
  ScopedEnv file("ORBISTO_MMDB_FILE", (data.Path() / "city.mmdb").string());
  ScopedEnv asn("ORBISTO_MMDB_ASN_FILE", (data.Path() / "asn.mmdb").string());
  FGetIP.Answer(FakeAnswer::JSON(R"({"ip":"203.0.113.7"})").Delay(60s));

  auto window = Show();
  ASSERT_TRUE(FGetIP.WaitForRequests(1));
  auto& external = Control<QPushButton>(*window, "btnIPExterno");
  auto& locate = Control<QPushButton>(*window, "btnLocalizacao");
  auto& credit = Control<QLabel>(*window, "lblAtribuicao");
  EXPECT_FALSE(external.isEnabled());
  EXPECT_TRUE(locate.isEnabled());
  EXPECT_FALSE(credit.isVisible());
  // Only the waiting button looks busy.
  EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(external.cursor().shape(), Qt::BusyCursor);

  auto& edit = Control<QLineEdit>(*window, "edtIP");
  edit.selectAll();
  QTest::keyClicks(&edit, "1.1.1.1");
  Control<QComboBox>(*window, "cbxProvedor").setCurrentIndex(static_cast<int>(offline->Kind));
  locate.click();
  auto& table = Control<QTableWidget>(*window, "vleJSON");
  ASSERT_TRUE(
      WaitUntil([&] { return locate.isEnabled() && !table.item(9, 1)->text().isEmpty(); }, 10s));

  EXPECT_EQ(table.item(9, 1)->text(), "Sydney");
  EXPECT_TRUE(credit.isVisible());
  EXPECT_EQ(credit.text().toStdString(),
            std::string(offline->Attribution) +
                "; Dados de AS: Route Views (https://www.routeviews.org), DB-IP "
                "(https://db-ip.com) e NRO (https://www.nro.net)");
  EXPECT_FALSE(external.isEnabled()) << "the start-up exchange still runs";
  EXPECT_TRUE(TfrmMainTestAccess::Busy(*window));
  EXPECT_EQ(edit.text(), "1.1.1.1");
  EXPECT_TRUE(FBoxes.Boxes().empty());

  // A web service's answer carries no such credit.
  FIPInfo.Answer(FakeAnswer::JSON(R"({"city":"Elsewhere","loc":"1,2"})"));
  Control<QComboBox>(*window, "cbxProvedor").setCurrentIndex(1);
  locate.click();
  ASSERT_TRUE(WaitUntil([&] { return table.item(9, 1)->text() == "Elsewhere"; }, 10s));
  EXPECT_FALSE(credit.isVisible());
  window->close();
}

// The program itself, against an endpoint that never answers: closing its window ends the
// process at once, with exit code 0.
TEST_F(ResponsivenessTest, ClosingDuringASlowExchangeEndsTheProgramWithinOneSecond) {
  if (!UnderX11() || !WindowManagerRunning()) {
    GTEST_SKIP() << "needs an X display with a window manager";
  }
  FGetIP.Answer(FakeAnswer::JSON(R"({"ip":"203.0.113.7"})").Delay(60s));
  QProcess program;
  program.setProgram(QStringLiteral(ORBISTO_WINDOW_PROGRAM));
  program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  program.start();
  ASSERT_TRUE(program.waitForStarted());
  ASSERT_TRUE(FGetIP.WaitForRequests(1, 30s));
  std::vector<XWindowID> windows;
  ASSERT_TRUE(WaitUntil(
      [&] {
        windows = WindowsOf(program.processId(), "Orbisto");
        return !windows.empty();
      },
      30s));

  QElapsedTimer clock;
  clock.start();
  AskToClose(windows.front());
  ASSERT_TRUE(program.waitForFinished(10000));
  EXPECT_LT(clock.elapsed(), 1000) << "ms from the close to the end of the process";
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
}

}  // namespace
}  // namespace orbisto::test
