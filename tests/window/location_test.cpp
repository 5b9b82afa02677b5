/*
 * Drives a lookup from the address and the picked service to the JSON memo, the table, the map and
 * the error box. The fixture points one service at a local fake and opens the window; a test sets
 * the fake's answer, runs the lookup and reads the controls. Where no service could give the
 * needed record, a handmade one goes straight to the window's display step. The map tests watch
 * either the requests that reach the fake map address or the points drawn by the local page. The
 * failure tests compare the box line by line, including how a key is masked and when the hint
 * about a missing key appears.
 */
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <fstream>
#include <regex>

#include <orbisto/interfaces.h>
#include <orbisto/map.h>
#include <orbisto/services.h>
#include "lookup/platform/http.h"
#include "tests/support/scoped_env.h"
#include "tests/window/window_fixture.h"

namespace orbisto::test {
namespace {

constexpr const char* kAnswer =
    R"({"ip":"203.0.113.99","hostname":"host.example","city":"São Paulo",
"region":"SP","country":"BR","loc":"-23.5505,-46.6333","org":"AS64500 Ex\"ample",
"postal":"01000-000","timezone":"America/Sao_Paulo"})";

// A record of the test's own making, for JSON texts the library never writes.
class CannedResponse : public IOrbistoResponse {
 public:
  explicit CannedResponse(std::string pJSON) : FJSON(std::move(pJSON)) {}
  std::string GetIP() const override { return {}; }
  std::string GetProvider() const override { return {}; }
  TDateTime GetDateTime() const override { return {}; }
  std::string GetHostName() const override { return {}; }
  std::string GetCountryCode() const override { return {}; }
  std::string GetCountryCode3() const override { return {}; }
  std::string GetCountryName() const override { return {}; }
  std::string GetCountryFlag() const override { return {}; }
  std::string GetState() const override { return {}; }
  std::string GetCity() const override { return {}; }
  std::string GetZipCode() const override { return {}; }
  long double GetLatitude() const override { return 0; }
  long double GetLongitude() const override { return 0; }
  std::string GetTimeZoneName() const override { return {}; }
  std::string GetTimeZoneOffset() const override { return {}; }
  std::string GetISP() const override { return {}; }
  // The only getter here with content. A test that needs the others to agree with this text has to
  // override them.
  std::string ToJSON() const override { return FJSON; }

 private:
  std::string FJSON;
};

class LocationTest : public WindowTest {
 protected:
  // Members are built in the order they are declared, not the order written here, so FIPInfo must
  // stay declared before FIPInfoURL for its address to exist.
  LocationTest() : FIPInfoURL("ORBISTO_IPINFO_URL", FIPInfo.BaseURL()) {}

  // The start makes a request of its own and may show a box for it, so the boxes are cleared only
  // once the window is there.
  void SetUp() override {
    FWindow = Start();
    FBoxes.Clear();
  }

  // Types pText, picks list item pIndex (-1: none) and presses "Localização".
  void Locate(const QString& pText, int pIndex) {
    Control<QLineEdit>(*FWindow, "edtIP").setText(pText);
    Control<QComboBox>(*FWindow, "cbxProvedor").setCurrentIndex(pIndex);
    Control<QPushButton>(*FWindow, "btnLocalizacao").click();
    ASSERT_TRUE(WaitForExchange(*FWindow));
  }

  QString Memo() {
    return Control<QPlainTextEdit>(*FWindow, "mmoJSONGeolocalizacao").toPlainText();
  }
  QTableWidget& Table() { return Control<QTableWidget>(*FWindow, "vleJSON"); }
  QString Value(int pRow) { return Table().item(pRow, 1)->text(); }

  // Declared first so that the zone holds before the window exists; with UTC0 the record's time
  // ends in "Z". FWindow is declared last and so destroyed first, while the fake service and the
  // settings still stand.
  ScopedTimeZone FZone{"UTC0"};
  FakeService FIPInfo;
  ScopedEnv FIPInfoURL;
  std::unique_ptr<TfrmMain> FWindow;
};

TEST_F(LocationTest, ShowsTheRecordAsIndentedJSONInTheTableAndOnTheMap) {
  FIPInfo.Answer(FakeAnswer::JSON(kAnswer));
  // Rows are filled by the name in their first column. With row 9 renamed, the record's city finds
  // no row, and the text put beside it must survive.
  Table().item(9, 0)->setText("cidade");  // a name the record does not hold
  Table().item(9, 1)->setText("kept");

  // The blanks and the tab around the address must not reach the request, whose path is checked
  // below.
  Locate(" \t203.0.113.7  ", 1);

  ASSERT_TRUE(FBoxes.Texts().empty()) << FBoxes.Texts()[0];
  EXPECT_EQ(FIPInfo.LastRequest().path, "/203.0.113.7");

  // The time of the lookup cannot be known in advance, so its form is checked here and the text is
  // then used in the expected memo. This also proves that the memo and the table show the same
  // moment.
  const QString datetime = Value(2);
  EXPECT_TRUE(std::regex_match(datetime.toStdString(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << datetime.toStdString();
  // The memo shows JSON as written, with "\/" and "\"" escaped, while the table below shows the
  // same values decoded, as in "America/Sao_Paulo".
  EXPECT_EQ(Memo(), QString::fromUtf8(R"({
    "ip": "203.0.113.7",
    "provider": "#IPINFO",
    "datetime": ")") + datetime +
                        QString::fromUtf8(R"(",
    "hostname": "host.example",
    "country_code": "BR",
    "country_code3": "",
    "country_name": "",
    "country_flag": "",
    "state": "SP",
    "city": "São Paulo",
    "zip_code": "01000-000",
    "latitude": -23.5505,
    "longitude": -46.6333,
    "timezone_name": "America\/Sao_Paulo",
    "timezone_offset": "",
    "isp": "AS64500 Ex\"ample"
})"));

  // One text for each row, in row order. The loop indexes this list by the table's row count, so a
  // row added to the table needs an entry here.
  const QStringList values = {"203.0.113.7",
                              "#IPINFO",
                              datetime,
                              "host.example",
                              "BR",
                              "",
                              "",
                              "",
                              "SP",
                              "kept",
                              "01000-000",
                              "-23.5505",
                              "-46.6333",
                              "America/Sao_Paulo",
                              "",
                              "AS64500 Ex\"ample"};
  for (int row = 0; row < Table().rowCount(); ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(Value(row), values[row]);
  }
  EXPECT_EQ(Table().item(0, 0)->text(), "ip ");  // the stored name keeps its blank
  EXPECT_EQ(Table().item(9, 0)->text(), "cidade");
  EXPECT_EQ(Table().horizontalHeaderItem(0)->text(), "Key");
  EXPECT_EQ(Table().horizontalHeaderItem(1)->text(), "Value");

  // The page loads on its own after the lookup has ended, so its request has to be waited for.
  ASSERT_TRUE(WaitUntil([&] { return !MapRequests().empty(); }));
  EXPECT_EQ(MapRequests()[0].target, "/maps?q=-23.5505,-46.6333");
  // The map page is asked for in the window's language, whatever the machine's locale.
  EXPECT_EQ(MapRequests()[0].Header("Accept-Language").rfind("pt-BR", 0), 0u)
      << MapRequests()[0].Header("Accept-Language");
}

TEST_F(LocationTest, MapMovesOnlyWhenBothCoordinateTextsAreThere) {
  // Each of these lacks one coordinate, as an empty text or as a missing name. Nothing is checked
  // inside the loop: a request caused by one of them would show up in the count of one further
  // down.
  for (const char* record : {R"({"latitude":"","longitude":1})", R"({"latitude":1,"longitude":""})",
                             R"({"longitude":1})", R"({"latitude":1})"}) {
    SCOPED_TRACE(record);
    TfrmMainTestAccess::ShowResponse(*FWindow, std::make_shared<CannedResponse>(record));
  }
  // Zero is a coordinate like any other.
  FIPInfo.Answer(FakeAnswer::JSON(R"({"loc":"0,0"})"));
  Locate("203.0.113.7", 1);
  ASSERT_TRUE(WaitUntil([&] { return !MapRequests().empty(); }));
  // The condition is never true, so this is a plain pause of 300 ms that gives a surplus request
  // time to arrive before the count is taken.
  WaitUntil([] { return false; }, std::chrono::milliseconds(300));
  ASSERT_EQ(MapRequests().size(), 1u);
  EXPECT_EQ(MapRequests()[0].target, "/maps?q=0,0");
  // An answer without coordinates is no place: nothing is shown at 0,0.
  FIPInfo.Answer(FakeAnswer::JSON(R"({"city":"Nowhere"})"));
  Locate("203.0.113.8", 1);
  WaitUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(MapRequests().size(), 1u);
}

// A record at a place, from the service named.
class PlacedResponse : public CannedResponse {
 public:
  PlacedResponse(std::string pProvider, std::string pJSON)
      : CannedResponse(std::move(pJSON)), FProvider(std::move(pProvider)) {}
  std::string GetIP() const override { return "203.0.113.7"; }
  std::string GetProvider() const override { return FProvider; }
  std::string GetCountryCode() const override { return "BR"; }
  std::string GetCity() const override { return "São Paulo"; }
  long double GetLatitude() const override { return -23.5505L; }
  long double GetLongitude() const override { return -46.6333L; }

 private:
  std::string FProvider;
};

// The same coordinates as the getters of PlacedResponse return, so that the record tells one place
// however it is read.
constexpr const char* kPlacedRecord = R"({"latitude":-23.5505,"longitude":-46.6333})";

class LocalMapTest : public LocationTest {
 protected:
  void SetUp() override {
    // Checked before the base class opens a window. A skip in SetUp also keeps the test body from
    // running, which would otherwise use an FWindow that was never set.
    if (!std::ifstream(OrbistoMapDirectory() + "/leaflet.js").good()) {
      GTEST_SKIP() << "the local map's parts are not installed (scripts/install-data)";
    }
    LocationTest::SetUp();
  }
  // How many single points the map view's page draws; -1 while it is no local map page.
  int PointsShown() {
    // The script's result comes later through the callback, so the wait has to let events run
    // until it is there. A page without a body, or one not marked ready, gives -1, as does no
    // reply within five seconds; callers can therefore poll this while a page is still loading.
    QVariant result;
    bool done = false;
    Control<QWebEngineView>(*FWindow, "wbrMaps")
        .page()
        ->runJavaScript(QStringLiteral("document.body && document.body.getAttribute('data-ready') "
                                       "=== '1' ? document.querySelectorAll('.orbisto-point')"
                                       ".length : -1"),
                        [&](const QVariant& pValue) {
                          result = pValue;
                          done = true;
                        });
    WaitUntil([&] { return done; }, std::chrono::seconds(5));
    return done ? result.toInt() : -1;
  }
};

TEST_F(LocalMapTest, AnUnreachableMapAddressGivesWayToTheLocalPage) {
  // Set when the window is already open, so the test also relies on the address being read each
  // time a record is shown.
  ScopedEnv maps("ORBISTO_MAPS_URL", "http://127.0.0.1:9/maps");
  const auto record = std::make_shared<PlacedResponse>("#IPINFO", kPlacedRecord);
  TfrmMainTestAccess::ShowResponse(*FWindow, record);
  // A navigation asked for while the start-up blank page still loads can be dropped by the
  // engine; no user's lookup comes back that fast, so it is asked for once more.
  if (!WaitUntil([&] { return PointsShown() == 1; }, std::chrono::seconds(5))) {
    TfrmMainTestAccess::ShowResponse(*FWindow, record);
  }
  EXPECT_TRUE(WaitUntil([&] { return PointsShown() == 1; }, std::chrono::seconds(20)));
}

TEST_F(LocalMapTest, TheOfflineServicesRecordIsShownOfflineAndAReachableMapStays) {
  // The fake map address is reachable here, so the absence of requests shows that the service's ID
  // alone chose the local page.
  TfrmMainTestAccess::ShowResponse(*FWindow,
                                   std::make_shared<PlacedResponse>("#MMDB", kPlacedRecord));
  EXPECT_TRUE(WaitUntil([&] { return PointsShown() == 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(MapRequests().empty());

  TfrmMainTestAccess::ShowResponse(*FWindow,
                                   std::make_shared<PlacedResponse>("#IPINFO", kPlacedRecord));
  ASSERT_TRUE(WaitUntil([&] { return !MapRequests().empty(); }));
  EXPECT_EQ(MapRequests()[0].target, "/maps?q=-23.5505,-46.6333");
  // Half a second in which a wrong switch to the local page would become visible. The fake's page
  // carries no ready mark, hence the -1.
  WaitUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(PointsShown(), -1) << "the map address's page stays";
}

struct FailureCase {
  const char* name;
  int index;  // the list item picked
  // Without a value the variable is unset for the case, even if the machine running the tests has
  // it.
  std::optional<std::string> key;
  // Lets a case place the key, plain or percent-encoded, inside the request's URL.
  const char* basePath;            // appended to the fake's base URL
  std::vector<std::string> lines;  // the box's text, line by line; "*" takes the port
};

void PrintTo(const FailureCase& pCase, std::ostream* pOut) {
  *pOut << pCase.name;
}

class LocationFailureTest : public LocationTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LocationFailureTest, ShowsOneAttentionBoxAndLeavesTheViewsAlone) {
  const FailureCase& failure = GetParam();
  FIPInfo.Answer(FakeAnswer::JSON(R"({"error":"busy"})", 503));
  const std::string base = FIPInfo.BaseURL() + failure.basePath;
  // Replaces the address set by the fixture. The window is already open, so the setting has to be
  // read at the lookup.
  ScopedEnv url("ORBISTO_IPINFO_URL", base);
  ScopedEnv key("ORBISTO_IPINFO_KEY", failure.key);
  // Marks the memo and the table's first value, so that a failed lookup which clears or fills them
  // is noticed.
  Control<QPlainTextEdit>(*FWindow, "mmoJSONGeolocalizacao").setPlainText("before");
  Table().item(0, 1)->setText("before");

  Locate("203.0.113.7", failure.index);

  ASSERT_EQ(FBoxes.Boxes().size(), 1u);
  const BoxRecord& box = FBoxes.Boxes()[0];
  std::string expected;
  for (const auto& line : failure.lines) {
    std::string text = line;
    // The cases are built before the fake service has an address, so they carry the six characters
    // "<base>" in its place. Only the service's own address is filled in: the path added by
    // basePath has to be spelled out in the case, masked or not.
    if (const auto at = text.find("<base>"); at != std::string::npos) {
      text.replace(at, 6, FIPInfo.BaseURL());
    }
    expected += (expected.empty() ? "" : "\r\n") + text;
  }
  EXPECT_EQ(box.text.toStdString(), expected);
  EXPECT_EQ(box.title, QString::fromUtf8("A T E N Ç Ã O"));
  EXPECT_EQ(box.icon, QMessageBox::Critical);
  EXPECT_EQ(box.buttons, QMessageBox::Ok);
  EXPECT_EQ(Memo(), "before");
  EXPECT_EQ(Value(0), "before");
}

// Builds the lines expected for a 503 answer. The message is the body as received, and the hint
// about the key follows only when none is set.
std::vector<std::string> kServiceError(const char* pURL, bool pKeySet = true) {
  std::vector<std::string> lines = {"Provider: #IPINFO",
                                    "Kind: EXCEPTION_API",
                                    std::string("URL: ") + pURL,
                                    "Method: GET",
                                    "Status Code: 503",
                                    "Status Text: Service Unavailable",
                                    "Message: {\"error\":\"busy\"}"};
  if (!pKeySet) {
    lines.push_back("Defina a variável de ambiente ORBISTO_IPINFO_KEY com a sua chave.");
  }
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, LocationFailureTest,
    ::testing::Values(
        FailureCase{"NoProviderPicked", -1, {}, "", {"Provider not implemented..."}},
        FailureCase{"EmptyItemPicked", 0, {}, "", {"Provider not implemented..."}},
        FailureCase{
            "ServiceErrorWithoutKey", 1, {}, "", kServiceError("<base>/203.0.113.7", false)},
        FailureCase{"KeyInTheURLIsMasked", 1, "k3y", "/k3y/x/k3y",
                    kServiceError("<base>/***/x/***/203.0.113.7")},
        FailureCase{"EncodedKeyIsMaskedToo", 1, "k y", "/k%20y",
                    kServiceError("<base>/***/203.0.113.7")},
        FailureCase{"KeyNotInTheURL", 1, "other", "/k3y", kServiceError("<base>/k3y/203.0.113.7")}),
    [](const auto& pInfo) { return std::string(pInfo.param.name); });

TEST_F(LocationTest, TransportFailureShowsItsKindAndStatusZero) {
  std::string base;
  {
    FakeService gone;
    base = gone.BaseURL();
  }
  ScopedEnv url("ORBISTO_IPINFO_URL", base);
  std::string transport;
  // Sends the very request the lookup will send, to obtain the transport's wording for this
  // address. No answer arrives, so the box is expected to give status 0 and an empty status text.
  try {
    TNetHTTPClient client;
    TNetHTTPRequest request;
    request.SetClient(&client);
    request.URL = base + "/203.0.113.7";
    request.Execute();
  } catch (const ENetHTTPClientException& e) {
    transport = e.what();
  }
  ASSERT_FALSE(transport.empty());

  Locate("203.0.113.7", 1);

  ASSERT_EQ(FBoxes.Texts().size(), 1u);
  EXPECT_EQ(
      WithoutElapsedTime(FBoxes.Texts()[0]),
      WithoutElapsedTime(
          "Provider: #IPINFO\r\nKind: EXCEPTION_HTTP\r\nURL: " + base +
          "/203.0.113.7\r\nMethod: GET\r\nStatus Code: 0\r\nStatus Text: \r\nMessage: " +
          transport + "\r\nDefina a variável de ambiente ORBISTO_IPINFO_KEY com a sua chave."));
}

// Each web service's failed request, with no key set: a service that takes a key names its
// own setting on one more line; a keyless one ends at the message.
TEST_F(LocationTest, AFailedRequestWithoutAKeyNamesTheServicesKeySetting) {
  FakeService busy;
  busy.Answer(FakeAnswer::JSON(R"({"error":"busy"})", 503));
  for (const TOrbistoService& row : OrbistoServices()) {
    // Offline services send no request, so they have none that could fail here.
    if (row.Offline) {
      continue;
    }
    const std::string setting = "ORBISTO_" + std::string(row.SettingName());
    SCOPED_TRACE(setting);
    // Both settings last for one pass of the loop, so no service sees those of the one before.
    ScopedEnv url(setting + "_URL", busy.BaseURL());
    ScopedEnv key(setting + "_KEY", std::nullopt);
    FBoxes.Clear();

    // The service's kind serves as its position in the list, so the two orders must agree. The
    // check of the "Provider" line below would catch a shift.
    Locate("203.0.113.7", static_cast<int>(row.Kind));

    ASSERT_EQ(FBoxes.Texts().size(), 1u);
    const std::string text = FBoxes.Texts()[0];
    ASSERT_EQ(text.rfind("Provider: " + std::string(row.ID) + "\r\n", 0), 0u) << text;
    const std::string hint =
        "\r\nDefina a variável de ambiente " + setting + "_KEY com a sua chave.";
    if (row.NeedsKey()) {
      EXPECT_TRUE(text.ends_with(hint)) << text;
      // Finds the first occurrence and requires it to be the one at the end: in a text of 200
      // bytes with a hint of 80 it must start at 120. An earlier copy would give a smaller
      // position.
      EXPECT_EQ(text.find(hint), text.size() - hint.size()) << "once, at the end";
    } else {
      EXPECT_EQ(text.find("Defina"), std::string::npos) << text;
    }
  }
}

// The key may come back inside the service's own words: the reason phrase and the body.
TEST_F(LocationTest, TheKeyIsMaskedInEveryLineOfTheBox) {
  FIPInfo.Answer(
      FakeAnswer::JSON(R"({"error":"key k3y-s3cret refused"})", 503).Reason("No k3y-s3cret"));
  ScopedEnv key("ORBISTO_IPINFO_KEY", "k3y-s3cret");
  Locate("203.0.113.7", 1);
  ASSERT_EQ(FBoxes.Texts().size(), 1u);
  const std::string text = FBoxes.Texts()[0];
  EXPECT_EQ(text.find("k3y-s3cret"), std::string::npos) << text;
  // Checks what stands in the key's place, since a box that dropped the whole line would also pass
  // the check above.
  EXPECT_NE(text.find("\r\nStatus Text: No ***\r\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\r\nMessage: {\"error\":\"key *** refused\"}")) << text;
}

// Space on "Localização" runs a lookup; afterwards the focus is back on the button, so the
// next Space or Return runs it again, also after an error box closed with Return.
TEST_F(LocationTest, TheFocusComesBackToTheButtonAfterALookupAndAfterAnErrorBox) {
  // A widget has the keyboard focus only while its window is active, so without this the focus
  // checks below could not succeed.
  FWindow->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(FWindow.get()));
  auto& locate = Control<QPushButton>(*FWindow, "btnLocalizacao");
  Control<QLineEdit>(*FWindow, "edtIP").setText("203.0.113.7");
  Control<QComboBox>(*FWindow, "cbxProvedor").setCurrentIndex(1);
  locate.setFocus();
  ASSERT_TRUE(WaitUntil([&] { return locate.hasFocus(); }));
  // The key goes to whatever has the focus, not to the button by name, so a focus left elsewhere
  // makes the next press run no lookup. The button is disabled during a lookup, which serves as
  // the sign that one has begun.
  const auto press = [&](Qt::Key pKey) {
    QTest::keyClick(QApplication::focusWidget(), pKey);
    EXPECT_FALSE(locate.isEnabled()) << "the key ran no lookup";
    // Meanwhile the focus has not gone on to the JSON memo.
    EXPECT_NE(QApplication::focusWidget(), &Control<QWidget>(*FWindow, "mmoJSONGeolocalizacao"));
    EXPECT_TRUE(WaitUntil([&] { return locate.isEnabled(); }));
  };

  // The delay keeps the lookup running long enough for the disabled button and the focus to be
  // looked at.
  FIPInfo.Answer(FakeAnswer::JSON(kAnswer).Delay(std::chrono::milliseconds(200)));
  press(Qt::Key_Space);
  // The button is enabled before the focus is sure to be back on it, so this is waited for
  // separately; the next key depends on it.
  EXPECT_TRUE(WaitUntil([&] { return locate.hasFocus(); }));
  press(Qt::Key_Return);
  EXPECT_TRUE(WaitUntil([&] { return locate.hasFocus(); }));
  EXPECT_EQ(FIPInfo.RequestCount(), 2u);

  FIPInfo.Answer(FakeAnswer::JSON(R"({"error":"busy"})", 503));
  // Closes the box by key, as a user would, because that Return must not reach the button behind
  // it and start another lookup. The count of three requests at the end shows that it did not.
  FBoxes.AnswerWith([](QMessageBox& pBox) {
    QTest::keyClick(&pBox, Qt::Key_Return);
    return true;
  });
  QTest::keyClick(&locate, Qt::Key_Space);
  // A box is recorded while it is still open, so the count alone would be met too early; the focus
  // can return only once the box has closed.
  ASSERT_TRUE(WaitUntil([&] { return FBoxes.Boxes().size() == 1 && !BoxCatcher::OpenBox(); }));
  EXPECT_TRUE(WaitUntil([&] { return locate.hasFocus(); }))
      << "focus on "
      << (QApplication::focusWidget() != nullptr
              ? QApplication::focusWidget()->objectName().toStdString()
              : std::string("nothing"));
  EXPECT_EQ(FIPInfo.RequestCount(), 3u);
}

TEST_F(LocationTest, AKeySetMeansNoHint) {
  FIPInfo.Answer(FakeAnswer::JSON(R"({"error":"busy"})", 503));
  ScopedEnv key("ORBISTO_IPINFO_KEY", "k3y");
  Locate("203.0.113.7", 1);
  ASSERT_EQ(FBoxes.Texts().size(), 1u);
  // Comparing the end of the text proves that no line follows the message, whatever the hint's
  // wording.
  EXPECT_TRUE(FBoxes.Texts()[0].ends_with("\r\nMessage: {\"error\":\"busy\"}"))
      << FBoxes.Texts()[0];
}

}  // namespace
}  // namespace orbisto::test
