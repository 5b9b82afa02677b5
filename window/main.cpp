/*
 * Runs the window's two commands, the location lookup and the external address query, on detached
 * worker threads and shows their answers. A click goes through RunExchange, which marks the window
 * busy and starts a worker; the worker does the network part and returns a closure, which TLink
 * posts to the window's thread to fill widgets or show an error. FCancel is both busy flag and
 * cancel handle, so a closure has to reach EndExchange before another command can start. Window
 * and worker share the link and the token, so either may end first.
 */
#include "window/main.h"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QStringList>
#include <QUrl>
#include <QWindow>
#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <orbisto/jsontext.h>
#include <orbisto/masking.h>
#include <orbisto/orbisto.h>
#include <orbisto/services.h>
#include "window/registry.h"

namespace orbisto {

namespace {

// Lines of vleJSON as name=value; the names keep their uneven trailing blanks.
const std::array<const char*, 16> kTableLines = {
    "ip =",           "provider =",      "datetime =",       "hostname =",
    "country_code =", "country_code3 =", "country_name =",   "country_flag =",
    "state=",         "city =",          "zip_code =",       "latitude =",
    "longitude=",     "timezone_name=",  "timezone_offset=", "isp=",
};

// Exchanges whose worker has not finished yet, over all windows.
std::atomic<int> sRunningExchanges{0};

QString AttentionCaption() {
  return QStringLiteral("A T E N Ç Ã O");
}

// A pixel size, unlike a point size, does not vary with the screen's logical DPI, so the text
// keeps fitting the fixed geometry of the input strip.
QFont Tahoma(int pPixelSize, bool pBold) {
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(pPixelSize);
  font.setBold(pBold);
  return font;
}

// The explicit length keeps text that follows an embedded NUL; bytes that are not valid UTF-8
// become replacement characters instead of raising an error.
QString FromUTF8(const std::string& pText) {
  return QString::fromUtf8(pText.data(), static_cast<qsizetype>(pText.size()));
}

std::string ToUTF8(const QString& pText) {
  return pText.toUtf8().toStdString();
}

// Leading and trailing characters with codes 0 to 32 go.
std::string Trim(const std::string& pText) {
  // Without the unsigned cast, bytes of 0x80 and above would be negative where char is signed, and
  // accented UTF-8 text would be cut as if blank.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) < 33; };
  std::size_t first = 0;
  std::size_t last = pText.size();
  while (first < last && blank(pText[first])) {
    ++first;
  }
  while (last > first && blank(pText[last - 1])) {
    --last;
  }
  return pText.substr(first, last - first);
}

std::string Setting(const char* pName, std::string_view pDefault) {
  const char* value = std::getenv(pName);
  // A variable that is set but empty counts as unset, so clearing it brings the default back.
  return value == nullptr || *value == '\0' ? std::string(pDefault) : std::string(value);
}

// Blocks in a nested event loop until the box is closed, so a caller should have finished its own
// state changes before it gets here.
void ShowBox(QWidget* pParent, const QString& pCaption, const QString& pText) {
  QMessageBox box(QMessageBox::Critical, pCaption, pText, QMessageBox::Ok, pParent);
  // Messages may carry text from a server; without this Qt would guess the format and could render
  // anything resembling tags as rich text.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void ShowAttention(QWidget* pParent, const std::string& pText) {
  ShowBox(pParent, AttentionCaption(), FromUTF8(pText));
}

// What the application does with an error nobody else caught: its message, in a box
// titled with the application's name.
void ShowApplicationError(QWidget* pParent, const std::exception& pError) {
  ShowBox(pParent, QGuiApplication::applicationDisplayName(), FromUTF8(pError.what()));
}

// The key is passed in just to mask it, since a request URL may contain it and this text ends up
// on screen.
std::string RequestFailureText(const EOrbistoRequestException& pError, const std::string& pKey) {
  return "Provider: " + pError.Provider() + "\r\n" +              //
         "Kind: " + ExceptionKindText(pError.Kind()) + "\r\n" +   //
         "URL: " + OrbistoMaskKey(pError.URL(), pKey) + "\r\n" +  //
         "Method: " + pError.Method() + "\r\n" +                  //
         "Status Code: " + std::to_string(pError.StatusCode()) + "\r\n" +
         "Status Text: " + pError.StatusText() + "\r\n" +  //
         "Message: " + pError.what();
}

// A service that takes a key but was given none: say which setting would hold it.
std::string MissingKeyLine(TOrbistoProviderKind pKind, const std::string& pKey) {
  const TOrbistoService* row = FindOrbistoService(pKind);
  // The hint appears only if the kind matches a service, that service takes a key and none was
  // set; otherwise the empty result leaves the caller's message unchanged.
  if (row == nullptr || !row->NeedsKey() || !pKey.empty()) {
    return {};
  }
  return "\r\nDefina a variável de ambiente ORBISTO_" + std::string(row->SettingName()) +
         "_KEY com a sua chave.";
}

std::string ExecutableFileName() {
  // Qt knows this path only once the application object exists, so the window must be created
  // after it. The part behind the last separator remains: "C:/apps/orbisto.exe" gives
  // "orbisto.exe".
  const std::string path = ToUTF8(QCoreApplication::applicationFilePath());
  const std::size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// Hands a worker's outcome back to its window, unless the window is gone by then.
struct TfrmMain::TLink {
  // Guards Window, which the window's thread clears in its destructor while a worker may be
  // reading it in Deliver.
  std::mutex Mutex;
  TfrmMain* Window = nullptr;

  // A cancelled exchange (its window was closed) ends without showing anything.
  void Deliver(std::shared_ptr<const TOrbistoCancelToken> pToken, std::function<void()> pFinish) {
    // Held across both the test and the post, so the window cannot be destroyed between them. Its
    // destructor may wait here for a post, but not for a whole exchange.
    const std::lock_guard lock(Mutex);
    if (Window != nullptr) {
      // Queued, because widgets may be touched only on the window's thread. With the window as
      // context object, Qt drops a call still pending when the window is destroyed, so the raw
      // pointer in the closure is not used after that.
      QMetaObject::invokeMethod(
          Window,
          [window = Window, token = std::move(pToken), finish = std::move(pFinish)] {
            // Tested when the call runs, not when it is posted, so closing the window in between
            // still suppresses the result. EndExchange runs in this case too, or a window shown
            // again would stay busy.
            if (token->Cancelled()) {
              window->EndExchange();
            } else {
              finish();
            }
          },
          Qt::QueuedConnection);
    }
  }
};

// ---------------------------------------------------------------------------------------------

void TBrowserEmulationAdjuster::SetBrowserEmulationDWORD(std::uint32_t Value) {
  const std::string name = ExecutableFileName();
  // Asks for write access alone. The destructor closes the key on the normal path and on both
  // error paths.
  TRegistry registry(kKeySetValue);
  if (!registry.OpenKey(kBrowserEmulationKey, true)) {
    throw std::system_error(registry.LastError());
  }
  // The value is named after the executable file, so a renamed program gets an entry of its own.
  registry.WriteDWORD(name, Value);
}

// ---------------------------------------------------------------------------------------------

TBevel::TBevel(TShape pShape, QWidget* pParent) : QFrame(pParent), FShape(pShape) {}

void TBevel::paintEvent(QPaintEvent* /*pEvent*/) {
  QPainter painter(this);
  const QPalette& colours = palette();
  if (FShape == TShape::LeftLine) {
    // Two adjacent lines, dark then light, give the sunken look. drawLine includes both end
    // points, hence the -1: a height of 50 is drawn from 0 to 49. In a rule 5 pixels wide the
    // other three columns stay background.
    painter.setPen(colours.color(QPalette::Dark));
    painter.drawLine(0, 0, 0, height() - 1);
    painter.setPen(colours.color(QPalette::Light));
    painter.drawLine(1, 0, 1, height() - 1);
  } else {
    painter.setPen(colours.color(QPalette::Dark));
    painter.drawLine(0, 0, width() - 1, 0);
    painter.setPen(colours.color(QPalette::Light));
    painter.drawLine(0, 1, width() - 1, 1);
  }
}

// ---------------------------------------------------------------------------------------------

void TWebBrowserPage::javaScriptAlert(const QUrl& pOrigin, const QString& pMessage) {
  if (!FSilent) {
    QWebEnginePage::javaScriptAlert(pOrigin, pMessage);
  }
}

bool TWebBrowserPage::javaScriptConfirm(const QUrl& pOrigin, const QString& pMessage) {
  // When silent, the short circuit skips the dialog and the script gets false, the same answer as
  // a press on Cancel.
  return !FSilent && QWebEnginePage::javaScriptConfirm(pOrigin, pMessage);
}

bool TWebBrowserPage::javaScriptPrompt(const QUrl& pOrigin, const QString& pMessage,
                                       const QString& pDefault, QString* pResult) {
  return !FSilent && QWebEnginePage::javaScriptPrompt(pOrigin, pMessage, pDefault, pResult);
}

QStringList TWebBrowserPage::chooseFiles(FileSelectionMode pMode, const QStringList& pOldFiles,
                                         const QStringList& pAcceptedTypes) {
  if (FSilent) {
    // An empty list tells the page that no file was chosen.
    return {};
  }
  return QWebEnginePage::chooseFiles(pMode, pOldFiles, pAcceptedTypes);
}

// ---------------------------------------------------------------------------------------------

void TUniqueKeyDelegate::setModelData(QWidget* pEditor, QAbstractItemModel* pModel,
                                      const QModelIndex& pIndex) const {
  const auto* editor = qobject_cast<const QLineEdit*>(pEditor);
  if (editor != nullptr) {
    for (int row = 0; row < pModel->rowCount(); ++row) {
      // The edited row is left out, so committing a key unchanged still works. The comparison is
      // exact, trailing blanks and letter case included: "ip" and "ip " count as different names.
      if (row != pIndex.row() &&
          pModel->index(row, pIndex.column()).data().toString() == editor->text()) {
        // Leaving without a write keeps the cell's former key; the typed duplicate is dropped
        // without a message.
        return;
      }
    }
  }
  QStyledItemDelegate::setModelData(pEditor, pModel, pIndex);
}

// ---------------------------------------------------------------------------------------------

TfrmMain::TfrmMain(QWidget* pParent)
    : QWidget(pParent),
      FLink(std::make_shared<TLink>()),
      Panel1(this),
      Panel2(this),
      Bevel1(TBevel::TShape::TopLine, this),
      Panel3(&Panel2),
      Bevel2(TBevel::TShape::LeftLine, &Panel2),
      edtIP(&Panel1),
      cbxProvedor(&Panel1),
      Label1(&Panel1),
      Label2(&Panel1),
      btnLocalizacao(&Panel1),
      btnIPExterno(&Panel1),
      mmoJSONGeolocalizacao(&Panel3),
      Panel4(&Panel2),
      Bevel3(TBevel::TShape::LeftLine, &Panel2),
      vleJSON(&Panel4),
      wbrMaps(&Panel2),
      Bevel4(TBevel::TShape::LeftLine, &Panel1),
      FFormLayout(this),
      FPanel2Layout(&Panel2),
      FPanel3Layout(&Panel3),
      FPanel4Layout(&Panel4) {
  // Must be set before the first exchange starts, because Deliver discards outcomes while this
  // pointer is null.
  FLink->Window = this;
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("Orbisto"));
  setFont(Tahoma(11, false));
  // A style sheet stops fonts from passing to children, so each control gets its own.
  for (QWidget* plain : std::initializer_list<QWidget*>{&btnIPExterno, &btnLocalizacao, &vleJSON,
                                                        vleJSON.horizontalHeader()}) {
    plain->setFont(font());
  }

  const auto name = [](QObject& pObject, const char* pName) {
    pObject.setObjectName(QString::fromLatin1(pName));
  };
  name(Panel1, "Panel1");
  name(Panel2, "Panel2");
  name(Bevel1, "Bevel1");
  name(Panel3, "Panel3");
  name(Bevel2, "Bevel2");
  name(edtIP, "edtIP");
  name(cbxProvedor, "cbxProvedor");
  name(Label1, "Label1");
  name(Label2, "Label2");
  name(btnLocalizacao, "btnLocalizacao");
  name(btnIPExterno, "btnIPExterno");
  name(mmoJSONGeolocalizacao, "mmoJSONGeolocalizacao");
  name(Panel4, "Panel4");
  name(Bevel3, "Bevel3");
  name(vleJSON, "vleJSON");
  name(wbrMaps, "wbrMaps");
  name(Bevel4, "Bevel4");

  // The input strip keeps its designed positions.
  Label1.setText(QStringLiteral("IP"));
  Label1.setFont(Tahoma(11, true));
  Label1.move(9, 11);
  Label1.adjustSize();
  edtIP.setText(QStringLiteral("8.8.8.8"));
  edtIP.setFont(Tahoma(13, true));
  edtIP.setGeometry(9, 30, 160, 24);
  btnIPExterno.setText(QStringLiteral("IP Externo"));
  btnIPExterno.setGeometry(185, 29, 100, 25);
  Bevel4.setGeometry(300, 5, 5, 50);
  Label2.setText(QStringLiteral("Provedor"));
  Label2.setFont(Tahoma(11, true));
  Label2.move(320, 11);
  Label2.adjustSize();
  // The item index is the provider kind: item 0 stands for UNKNOWN, each service at its kind.
  cbxProvedor.addItem(QString());
  for (const TOrbistoService& row : OrbistoServices()) {
    const int index = static_cast<int>(row.Kind);
    // Blank items fill gaps in the kinds: with one item present and a service of kind 3, items 1
    // and 2 are added blank and the service lands at 3. This relies on the services coming in
    // ascending order of kind, as an insertion further up would shift the items after it.
    while (cbxProvedor.count() < index) {
      cbxProvedor.addItem(QString());
    }
    cbxProvedor.insertItem(index, FromUTF8(std::string(row.Caption)));
    if (!row.Attribution.empty()) {
      cbxProvedor.setItemData(index, FromUTF8(std::string(row.Attribution)), Qt::ToolTipRole);
    }
  }
  cbxProvedor.setMaxVisibleItems(cbxProvedor.count());
  // Adding the first item to an empty list selects it, so the selection is cleared here to make
  // the user choose a provider.
  cbxProvedor.setCurrentIndex(-1);
  cbxProvedor.setFont(Tahoma(13, true));
  cbxProvedor.setGeometry(320, 30, 160, 24);
  btnLocalizacao.setText(QStringLiteral("Localização"));
  btnLocalizacao.setGeometry(500, 29, 100, 25);

  mmoJSONGeolocalizacao.setFrameShape(QFrame::NoFrame);
  mmoJSONGeolocalizacao.setFont(Tahoma(11, true));
  mmoJSONGeolocalizacao.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Otherwise Tab would be typed into the text as a character and the keyboard focus could not
  // move on.
  mmoJSONGeolocalizacao.setTabChangesFocus(true);

  vleJSON.setFrameShape(QFrame::NoFrame);
  vleJSON.setColumnCount(2);
  vleJSON.setRowCount(static_cast<int>(kTableLines.size()));
  vleJSON.setHorizontalHeaderLabels({QStringLiteral("Key"), QStringLiteral("Value")});
  vleJSON.verticalHeader()->hide();
  vleJSON.verticalHeader()->setDefaultSectionSize(18);
  vleJSON.horizontalHeader()->setStretchLastSection(false);
  vleJSON.setColumnWidth(0, 89);
  vleJSON.setColumnWidth(1, 209);
  vleJSON.setSelectionMode(QAbstractItemView::SingleSelection);
  // Tab leaves the table for the next control instead of walking its cells.
  vleJSON.setTabKeyNavigation(false);
  vleJSON.setItemDelegateForColumn(0, &FKeyDelegate);
  QAbstractItemModel& cells = *vleJSON.model();
  for (int row = 0; row < vleJSON.rowCount(); ++row) {
    const std::string_view line = kTableLines[static_cast<std::size_t>(row)];
    // Each line in the list contains '=', so the search cannot fail. "country_code3 =" gives the
    // key "country_code3 " and an empty value; the trailing blank stays visible to the delegate
    // and is trimmed for lookups.
    const std::size_t equals = line.find('=');
    cells.setData(cells.index(row, 0), FromUTF8(std::string(line.substr(0, equals))));
    cells.setData(cells.index(row, 1), FromUTF8(std::string(line.substr(equals + 1))));
  }

  wbrMaps.setPage(&FMapsPage);

  // A strip, a rule, and three views side by side; the map takes what is left.
  FFormLayout.setContentsMargins(0, 0, 0, 0);
  FFormLayout.setSpacing(0);
  Panel1.setFixedHeight(60);
  Bevel1.setFixedHeight(5);
  FFormLayout.addWidget(&Panel1);
  FFormLayout.addWidget(&Bevel1);
  FFormLayout.addWidget(&Panel2, 1);
  FPanel2Layout.setContentsMargins(0, 0, 0, 0);
  FPanel2Layout.setSpacing(0);
  Panel3.setFixedWidth(300);
  Bevel2.setFixedWidth(5);
  Panel4.setFixedWidth(300);
  Bevel3.setFixedWidth(5);
  FPanel2Layout.addWidget(&Panel3);
  FPanel2Layout.addWidget(&Bevel2);
  FPanel2Layout.addWidget(&Panel4);
  FPanel2Layout.addWidget(&Bevel3);
  FPanel2Layout.addWidget(&wbrMaps, 1);
  for (QVBoxLayout* fill : {&FPanel3Layout, &FPanel4Layout}) {
    fill->setContentsMargins(0, 0, 0, 0);
    fill->setSpacing(0);
  }
  FPanel3Layout.addWidget(&mmoJSONGeolocalizacao);
  FPanel4Layout.addWidget(&vleJSON);

  // On screen "IP Externo" sits between the address and the list; Tab visits it last.
  setTabOrder(&edtIP, &cbxProvedor);
  // Each call places its second widget right after its first, so the chain has to be built from
  // front to back; reordering these calls changes the resulting order.
  setTabOrder(&cbxProvedor, &btnLocalizacao);
  setTabOrder(&btnLocalizacao, &btnIPExterno);
  setTabOrder(&btnIPExterno, &mmoJSONGeolocalizacao);
  setTabOrder(&mmoJSONGeolocalizacao, &vleJSON);
  setTabOrder(&vleJSON, &wbrMaps);

  rstClientGetIP.BaseURL = OrbistoGetIPURL();

  connect(&btnLocalizacao, &QPushButton::clicked, this, [this] { btnLocalizacaoClick(); });
  connect(&btnIPExterno, &QPushButton::clicked, this, [this] { btnIPExternoClick(); });

  // The size used once the window is no longer maximised. The fixed columns and rules take 300 + 5
  // + 300 + 5 = 610 of the 783 pixels, which leaves 173 for the map.
  resize(783, 461);
  setWindowState(Qt::WindowMaximized);

  // A failure in FormCreate is reported but not passed on, so the window still opens when the
  // registry value cannot be written.
  try {
    FormCreate();
  } catch (const std::exception& e) {
    ShowApplicationError(this, e);
  }
}

TfrmMain::~TfrmMain() {
  {
    // Unlinking comes before the cancel, so a worker that ends because of it finds no window. An
    // exchange that delivered earlier has its call removed by Qt along with this object.
    const std::lock_guard lock(FLink->Mutex);
    FLink->Window = nullptr;
  }
  if (FCancel) {
    FCancel->Cancel();
  }
}

bool TfrmMain::ExchangesRunning() noexcept {
  return sRunningExchanges.load() > 0;
}

void TfrmMain::setVisible(bool pVisible) {
  // Guards against repeated show calls: FormShow starts an exchange, which should happen on a
  // change from hidden to visible and not for a window already on screen.
  if (pVisible && !isVisible()) {
    FormShow();
  }
  QWidget::setVisible(pVisible);
}

void TfrmMain::closeEvent(QCloseEvent* pEvent) {
  if (FCancel) {
    // FCancel stays set after this, so the window counts as busy until the worker's outcome
    // arrives and calls EndExchange.
    FCancel->Cancel();
  }
  pEvent->accept();
}

bool TfrmMain::event(QEvent* pEvent) {
  // The base class handles the event first, so its own bookkeeping for the new native window is
  // done before the state is asked for.
  const bool handled = QWidget::event(pEvent);
  if (pEvent->type() == QEvent::WinIdChange) {
    AskMaximised();
  }
  return handled;
}

// The web view makes Qt replace the window's native window as it first shows, and the new one
// goes out without the maximised state; asking again on the new window restores it.
void TfrmMain::AskMaximised() {
  QWindow* native = windowHandle();
  // internalWinId is read because winId would create a native window as a side effect. A window
  // the user has restored to normal size is left alone.
  if (internalWinId() == 0 || native == nullptr || !(windowState() & Qt::WindowMaximized)) {
    return;
  }
  // Going through the normal state makes the next call a real change, even if the native window
  // already records itself as maximised.
  native->setWindowStates(Qt::WindowNoState);
  native->setWindowStates(Qt::WindowMaximized);
}

void TfrmMain::FormCreate() {
  // Done before the registry call, which may throw, so the page is silent whether or not the value
  // could be written.
  FMapsPage.SetSilent(true);
  TBrowserEmulationAdjuster::SetBrowserEmulationDWORD(11001);
}

void TfrmMain::FormShow() {
  wbrMaps.load(QUrl(QStringLiteral("about:blank")));
  // Looks up the external address on showing. Qt ignores click on a disabled button, so nothing
  // starts if an earlier exchange is still winding down.
  btnIPExterno.click();
}

void TfrmMain::RunExchange(std::function<std::function<void()>()> pWork) {
  // A fresh token for each exchange, since a cancelled one stays with the worker it belonged to.
  // From here on Busy is true.
  FCancel = std::make_shared<TOrbistoCancelToken>();
  btnLocalizacao.setEnabled(false);
  btnIPExterno.setEnabled(false);
  setCursor(Qt::BusyCursor);
  // The worker owns what it uses; a window closed meanwhile neither waits nor hears back.
  ++sRunningExchanges;
  std::thread([link = FLink, token = FCancel, work = std::move(pWork)]() mutable {
    std::function<void()> finish;
    {
      const TOrbistoCancelScope scope(token);
      // The work must not let an exception out, because one that leaves a thread function
      // terminates the process. Both commands therefore catch std::exception and return a closure
      // that shows the message.
      finish = work();
    }
    link->Deliver(token, std::move(finish));
    // Counted as running until nothing of the exchange is left on this thread.
    finish = nullptr;
    work = nullptr;
    token.reset();
    link.reset();
    // Comes last because the program entry reads this counter to decide between a normal return
    // and an immediate exit; lowering it earlier would let static objects be torn down while this
    // thread still releases its captures.
    --sRunningExchanges;
  }).detach();
}

void TfrmMain::EndExchange() {
  // Clearing the token is what makes Busy false; the cursor and the buttons merely show it.
  // Calling this twice does no harm.
  FCancel.reset();
  unsetCursor();
  btnLocalizacao.setEnabled(true);
  btnIPExterno.setEnabled(true);
}

void TfrmMain::btnLocalizacaoClick() {
  if (Busy()) {
    return;
  }
  // Widgets are read here, on the window's thread, and the worker gets copies. An empty address is
  // not rejected at this point; it goes on to SetIP as it is.
  const std::string ip = Trim(ToUTF8(edtIP.text()));
  // No selection (-1) becomes 255 here, as the kind is one byte; like 0 it names no service.
  const auto kind =
      static_cast<TOrbistoProviderKind>(static_cast<std::uint8_t>(cbxProvedor.currentIndex()));
  // The outer function runs on the worker and captures this just to hand it on; the window may be
  // gone by then, so it must not be used there. The returned closures run on the window's thread
  // and may use it.
  RunExchange([this, ip, kind]() -> std::function<void()> {
    std::shared_ptr<IOrbisto> orbisto;
    std::shared_ptr<IOrbistoProvider> provider;
    std::string failure;
    try {
      orbisto = TOrbisto::New()->SetIP(ip);
      provider = orbisto->SelectProvider(kind);
      std::shared_ptr<IOrbistoRequest> request = provider->GetRequest();
      std::shared_ptr<IOrbistoResponse> response = request->Execute();
      // All four live until the views are filled, as they would in one synchronous command.
      return [this, orbisto, provider, request, response] { ShowLocation(response); };
    } catch (const EOrbistoRequestException& e) {
      // provider is declared outside the try block so that its key can be read here for masking;
      // it is still null if the failure came before a provider was selected.
      const std::string key = provider ? provider->GetAPIKey() : std::string();
      failure = RequestFailureText(e, key) + MissingKeyLine(kind, key);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    return [this, failure] {
      EndExchange();
      ShowAttention(this, failure);
    };
  });
}

void TfrmMain::ShowLocation(const std::shared_ptr<IOrbistoResponse>& pResponse) {
  // The commands come back only once the views are filled, so no click nests in this one.
  try {
    if (pResponse) {
      ShowResponse(pResponse);
    }
  } catch (const std::exception& e) {
    // The window is released before the box opens, so the busy cursor does not stay on while the
    // user reads the message.
    EndExchange();
    ShowAttention(this, e.what());
    return;
  }
  EndExchange();
}

void TfrmMain::ShowResponse(const std::shared_ptr<IOrbistoResponse>& pResponse) {
  const std::unique_ptr<TOrbistoJSONText> record = TOrbistoJSONText::Parse(pResponse->ToJSON());
  // An answer that yields no record is thrown as an error, which ShowLocation catches and
  // displays; the three views are still untouched at this point.
  if (!record) {
    throw std::runtime_error("Invalid class typecast");
  }

  QString text = FromUTF8(record->Format(4));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  mmoJSONGeolocalizacao.clear();
  mmoJSONGeolocalizacao.setPlainText(text);
  // Lets the text appear before the table is filled. Clicks handled in here cannot start a
  // command, since both buttons are still disabled.
  QCoreApplication::processEvents();

  // A row whose key the record lacks keeps its value; the stored name is never rewritten.
  QAbstractItemModel& cells = *vleJSON.model();
  for (int row = 0; row < vleJSON.rowCount(); ++row) {
    // Keys come from the table, not from a fixed list, so a row the user has renamed is looked up
    // under its new name. Trimming turns "ip " into "ip".
    const std::string key = Trim(ToUTF8(cells.index(row, 0).data().toString()));
    std::string value;
    if (record->TryReadText(key, value)) {
      cells.setData(cells.index(row, 1), FromUTF8(value));
    }
  }

  std::string latitude;
  std::string longitude;
  // The results are not tested; what decides is whether both texts are filled afterwards. With
  // either one empty the map keeps its present page.
  record->TryReadText("latitude", latitude);
  record->TryReadText("longitude", longitude);
  QCoreApplication::processEvents();

  if (!latitude.empty() && !longitude.empty()) {
    // Latitude 37.4 and longitude -122.1 append "?q=37.4,-122.1" to the base address, so a
    // replacement set in the environment must not bring a query of its own.
    const std::string page =
        Setting("ORBISTO_MAPS_URL", kDefaultMapsURL) + "?q=" + latitude + "," + longitude;
    wbrMaps.load(QUrl(FromUTF8(page)));
  }
}

void TfrmMain::btnIPExternoClick() {
  if (Busy()) {
    return;
  }
  rstClientGetIP.BaseURL = OrbistoGetIPURL();
  // Address and timeout are captured as copies, so the worker does not read members that the
  // window's thread may change or destroy.
  RunExchange([this, url = rstClientGetIP.BaseURL,
               timeout = rstRequestGetIP.Timeout]() -> std::function<void()> {
    try {
      const TOrbistoGetIPResult result = OrbistoGetIP(url, timeout);
      return [this, result] { ShowExternalAddress(result); };
    } catch (const std::exception& e) {
      return [this, text = std::string("IP Externo: ") + e.what()] {
        EndExchange();
        ShowAttention(this, text);
      };
    }
  });
}

void TfrmMain::ShowExternalAddress(const TOrbistoGetIPResult& pResult) {
  EndExchange();
  rstResponseGetIP = pResult;
  // When no address was found the field keeps what it holds, including anything the user typed.
  if (pResult.Found) {
    edtIP.clear();
    edtIP.setText(FromUTF8(pResult.IP));
  }
}

}  // namespace orbisto
