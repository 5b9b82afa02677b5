/*
 * Follows the external address from the endpoint's answer into the edit box, or into an error box
 * when the request fails. The parameterised test starts the window, then swaps the endpoint's
 * answer, puts a known text in the edit box and presses the button, so what is seen comes from the
 * press and not from the start. The remaining tests look at the request made during start-up
 * itself, and so set up the endpoint before they start the window.
 */
#include <QLineEdit>
#include <QPushButton>

#include "lookup/platform/http.h"
#include "tests/window/window_fixture.h"

namespace orbisto::test {
namespace {

// Differs from every address the cases answer with, so finding it afterwards proves that the edit
// box was not written.
constexpr const char* kUnchanged = "old text";

struct AnswerCase {
  const char* name;
  FakeAnswer answer;
  const char* edit;  // the edit box afterwards
  const char* box;   // nullptr: no box
};

// GoogleTest finds this by argument lookup and prints the case's name in failure messages instead
// of its raw bytes.
void PrintTo(const AnswerCase& pCase, std::ostream* pOut) {
  *pOut << pCase.name;
}

class ExternalAddressTest : public WindowTest, public ::testing::WithParamInterface<AnswerCase> {
 protected:
  void Press(TfrmMain& pWindow) {
    Control<QPushButton>(pWindow, "btnIPExterno").click();
    // A failed assertion here ends this helper only; the test goes on to its own checks.
    ASSERT_TRUE(WaitForExchange(pWindow));
  }
  QString Edit(TfrmMain& pWindow) { return Control<QLineEdit>(pWindow, "edtIP").text(); }
};

TEST_P(ExternalAddressTest, PutsTheAnswerInTheEditBoxOrLeavesItAlone) {
  const AnswerCase& outcome = GetParam();
  auto window = Start();
  // Set after the start, whose own request would otherwise receive the case's answer too. Clearing
  // the boxes below likewise drops whatever the start has shown.
  FGetIP.Answer(outcome.answer);
  FGetIP.AnswerPath("/elsewhere", FakeAnswer::JSON(R"({"ip":"198.51.100.1"})"));
  FBoxes.Clear();
  Control<QLineEdit>(*window, "edtIP").setText(kUnchanged);

  Press(*window);

  EXPECT_EQ(Edit(*window).toStdString(), outcome.edit);
  if (outcome.box == nullptr) {
    EXPECT_TRUE(FBoxes.Boxes().empty());
  } else {
    ASSERT_EQ(FBoxes.Boxes().size(), 1u);
    EXPECT_EQ(FBoxes.Boxes()[0].text.toStdString(), outcome.box);
    EXPECT_EQ(FBoxes.Boxes()[0].title, QString::fromUtf8("A T E N Ç Ã O"));
    EXPECT_EQ(FBoxes.Boxes()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(FBoxes.Boxes()[0].buttons, QMessageBox::Ok);
    if (UnderX11()) {
      EXPECT_EQ(FBoxes.Boxes()[0].titleBar, "A T E N Ç Ã O");
    }
  }
}

// An object without "ip" empties the edit box, while a body that is no object leaves it alone. A
// 404 is passed over in silence even though its body holds an address; 500 and 503 bring up a box
// with the status line, in the server's own wording if it sends one.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ExternalAddressTest,
    ::testing::Values(
        AnswerCase{"Address", FakeAnswer::JSON(R"({"ip":"203.0.113.7"})"), "203.0.113.7", nullptr},
        AnswerCase{"NumberAsText", FakeAnswer::JSON(R"({"ip":12})"), "12", nullptr},
        AnswerCase{"EmptyObject", FakeAnswer::JSON("{}"), "", nullptr},
        AnswerCase{"EmptyBody", FakeAnswer::JSON(""), kUnchanged, nullptr},
        AnswerCase{"Null", FakeAnswer::JSON("null"), kUnchanged, nullptr},
        AnswerCase{"Array", FakeAnswer::JSON(R"(["203.0.113.7"])"), kUnchanged, nullptr},
        AnswerCase{"NotJSON", FakeAnswer::JSON("203.0.113.7").ContentType("text/plain"), kUnchanged,
                   nullptr},
        AnswerCase{"NoContent", FakeAnswer().Status(204), kUnchanged, nullptr},
        AnswerCase{"Redirected", FakeAnswer::Redirect(302, "/elsewhere"), "198.51.100.1", nullptr},
        AnswerCase{"NotFound", FakeAnswer::JSON(R"({"ip":"203.0.113.7"})", 404), kUnchanged,
                   nullptr},
        AnswerCase{"ServerError", FakeAnswer::JSON(R"({"ip":"203.0.113.7"})", 503), kUnchanged,
                   "IP Externo: HTTP/1.1 503 Service Unavailable"},
        AnswerCase{"ServerErrorOwnPhrase", FakeAnswer::JSON("", 500).Reason("Busy Now"), kUnchanged,
                   "IP Externo: HTTP/1.1 500 Busy Now"}),
    [](const auto& pInfo) { return std::string(pInfo.param.name); });

TEST_F(WindowTest, AsksTheEndpointWithTheRESTDefaults) {
  auto window = Start();
  ASSERT_EQ(FGetIP.RequestCount(), 1u);  // start-up asks once
  const RecordedRequest request = FGetIP.LastRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/getip");
  EXPECT_EQ(request.Header("Accept"), "application/json, text/plain; q=0.9, text/html;q=0.8,");
  EXPECT_EQ(request.Header("Accept-Charset"), "utf-8, *;q=0.8");
  EXPECT_EQ(request.body, "");
}

// The window shows first and the box comes over it once the exchange has failed.
TEST_F(WindowTest, StartUpWithoutTheEndpointShowsTheBoxCentredOverTheWindow) {
  std::string base;
  {
    // The service ends with this block, so its address is a real one at which it no longer
    // answers.
    FakeService gone;
    base = gone.BaseURL();
  }
  ScopedEnv url("ORBISTO_GETIP_URL", base + "/getip");
  std::string transport;
  // The wording of a refused connection belongs to the transport, so the same request is made
  // directly to learn it. The two attempts may take different times, which is why both texts are
  // compared without the elapsed time.
  try {
    TNetHTTPClient client;
    TNetHTTPRequest request;
    request.SetClient(&client);
    request.URL = base + "/getip";
    request.Execute();
  } catch (const ENetHTTPClientException& e) {
    transport = e.what();
  }
  ASSERT_FALSE(transport.empty());

  // The box stands centred over the window, also once the window manager has maximised it.
  std::string where;
  bool centred = false;
  const auto since = std::chrono::steady_clock::now();
  FBoxes.AnswerWith([&](QMessageBox& pBox) {
    QWidget& window = *pBox.parentWidget()->window();
    const QRect box = pBox.frameGeometry();
    const QRect over = window.frameGeometry();
    where = std::to_string(box.x()) + "," + std::to_string(box.y()) + " " +
            std::to_string(box.width()) + "x" + std::to_string(box.height()) +
            (window.isMaximized() ? "" : " (not maximised)") + " over a window at " +
            std::to_string(over.x()) + "," + std::to_string(over.y()) + " " +
            std::to_string(over.width()) + "x" + std::to_string(over.height());
    // The distance is the sum of both offsets: one pixel off in x and one in y still passes, two
    // and one do not. That leaves room for rounding when a size is odd.
    centred = window.isMaximized() && (box.center() - over.center()).manhattanLength() <= 2;
    // False leaves the box open to be looked at again, as the window may not be maximised yet.
    // After ten seconds it is closed in any case, so that the test fails with the last position
    // instead of hanging.
    if (!centred && std::chrono::steady_clock::now() - since < std::chrono::seconds(10)) {
      return false;
    }
    pBox.buttons().first()->click();
    return true;
  });
  auto window = Start();
  EXPECT_TRUE(centred) << "box at " << where;

  ASSERT_EQ(FBoxes.Boxes().size(), 1u);
  EXPECT_EQ(WithoutElapsedTime(FBoxes.Boxes()[0].text.toStdString()),
            WithoutElapsedTime("IP Externo: REST request failed: " + transport));
  EXPECT_TRUE(FBoxes.Boxes()[0].windowVisible);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(Control<QLineEdit>(*window, "edtIP").text(), "8.8.8.8");
}

TEST_F(WindowTest, StartUpPutsTheMachinesAddressInTheEditBox) {
  // Must come before the start, because no button is pressed here and the start-up request is the
  // one that fetches the address.
  FGetIP.Answer(FakeAnswer::JSON(R"({"ip":"203.0.113.7"})"));
  auto window = Start();
  EXPECT_EQ(Control<QLineEdit>(*window, "edtIP").text(), "203.0.113.7");
  EXPECT_TRUE(FBoxes.Boxes().empty());
}

}  // namespace
}  // namespace orbisto::test
