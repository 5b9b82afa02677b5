#include "window/main.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QMetaObject>
#include <QStringList>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEngineSettings>
#include <QWindow>
#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <orbisto/jsontext.h>
#include <orbisto/map.h>
#include <orbisto/masking.h>
#include <orbisto/offline.h>
#include <orbisto/orbisto.h>
#include <orbisto/record.h>
#include <orbisto/services.h>
#include "window/application.h"
#include "window/registry.h"
#include "window/text.h"

namespace orbisto {

namespace {

using ui::FromUTF8;
using ui::SettingURL;
using ui::ToUTF8;
using ui::Trim;

// The table's stored names are the record's keys, most with a trailing blank; these go
// without one, as the form was designed.
constexpr std::array kNamesWithoutBlank = {TOrbistoField::State, TOrbistoField::Longitude,
                                           TOrbistoField::TimeZoneName,
                                           TOrbistoField::TimeZoneOffset, TOrbistoField::ISP};

QString StoredName(const TOrbistoFieldInfo& pField) {
  const bool blank = std::find(kNamesWithoutBlank.begin(), kNamesWithoutBlank.end(),
                               pField.Field) == kNamesWithoutBlank.end();
  return FromUTF8(pField.Key) + (blank ? QStringLiteral(" ") : QString());
}

// Exchanges whose worker has not finished yet, over all windows.
std::atomic<int> sRunningExchanges{0};

QString AttentionCaption() {
  return QStringLiteral("A T E N Ç Ã O");
}

// Keeps a box centred over its window while it is open: a box opened as the window appears
// would otherwise stay where the window was before the window manager maximised it.
class TCentreOver : public QObject {
 public:
  TCentreOver(QWidget& pBox, QWidget& pWindow) : FBox(pBox), FWindow(pWindow) {
    FBox.installEventFilter(this);
    FWindow.installEventFilter(this);
  }
  ~TCentreOver() override {
    FBox.removeEventFilter(this);
    FWindow.removeEventFilter(this);
  }
  TCentreOver(const TCentreOver&) = delete;
  TCentreOver& operator=(const TCentreOver&) = delete;

 protected:
  bool eventFilter(QObject* pObject, QEvent* pEvent) override {
    const QEvent::Type type = pEvent->type();
    if ((pObject == &FBox || pObject == &FWindow) &&
        (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize)) {
      QRect frame = FBox.frameGeometry();
      frame.moveCenter(FWindow.frameGeometry().center());
      // Moving it where it already is would only start another round.
      if (frame.topLeft() != FBox.frameGeometry().topLeft()) {
        FBox.move(frame.topLeft());
      }
    }
    return false;
  }

 private:
  QWidget& FBox;
  QWidget& FWindow;
};

// The control that had the focus has it again once the box is closed.
void ShowBox(QWidget* pParent, const QString& pCaption, const QString& pText) {
  const QPointer<QWidget> focus = QApplication::focusWidget();
  QMessageBox box(QMessageBox::Critical, pCaption, pText, QMessageBox::Ok, pParent);
  box.setTextFormat(Qt::PlainText);
  std::optional<TCentreOver> centre;
  if (pParent != nullptr) {
    centre.emplace(box, *pParent->window());
  }
  box.exec();
  if (focus && focus->isEnabled() && focus->isVisible()) {
    focus->setFocus(Qt::OtherFocusReason);
  }
}

void ShowAttention(QWidget* pParent, const std::string& pText) {
  ShowBox(pParent, AttentionCaption(), FromUTF8(pText));
}

// What the application does with an error nobody else caught: its message, in a box
// titled with the application's name.
void ShowApplicationError(QWidget* pParent, const std::exception& pError) {
  ShowBox(pParent, QGuiApplication::applicationDisplayName(), FromUTF8(pError.what()));
}

std::string RequestFailureText(const EOrbistoRequestException& pError, const std::string& pKey) {
  return "Provider: " + pError.Provider() + "\r\n" +              //
         "Kind: " + ExceptionKindText(pError.Kind()) + "\r\n" +   //
         "URL: " + OrbistoMaskKey(pError.URL(), pKey) + "\r\n" +  //
         "Method: " + pError.Method() + "\r\n" +                  //
         "Status Code: " + std::to_string(pError.StatusCode()) + "\r\n" +
         "Status Text: " + OrbistoMaskKey(pError.StatusText(), pKey) + "\r\n" +
         "Message: " + OrbistoMaskKey(pError.what(), pKey);
}

// A service that takes a key but was given none: say which setting would hold it.
std::string MissingKeyLine(TOrbistoProviderKind pKind, const std::string& pKey) {
  const TOrbistoService* row = FindOrbistoService(pKind);
  if (row == nullptr || !row->NeedsKey() || !pKey.empty()) {
    return {};
  }
  return "\r\nDefina a variável de ambiente " + std::string(row->KeySetting) + " com a sua chave.";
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
  void Deliver(TCommand pCommand, std::shared_ptr<const TOrbistoCancelToken> pToken,
               std::function<void()> pFinish) {
    const std::lock_guard lock(Mutex);
    if (Window != nullptr) {
      QMetaObject::invokeMethod(
          Window,
          [window = Window, pCommand, token = std::move(pToken), finish = std::move(pFinish)] {
            if (token->Cancelled()) {
              window->EndExchange(pCommand);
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
      lblAtribuicao(&Panel4),
      wbrMaps(&Panel2),
      Bevel4(TBevel::TShape::LeftLine, &Panel1),
      FFocusRing(this),
      FFormLayout(this),
      FPanel2Layout(&Panel2),
      FPanel3Layout(&Panel3),
      FPanel4Layout(&Panel4) {
  FLink->Window = this;
  CreateControls();
  LayOutControls();
  FillServiceList();

  connect(&btnLocalizacao, &QPushButton::clicked, this, [this] { btnLocalizacaoClick(); });
  connect(&btnIPExterno, &QPushButton::clicked, this, [this] { btnIPExternoClick(); });
  // Only the user's own edits count, not the text the window puts there.
  connect(&edtIP, &QLineEdit::textEdited, this, [this] { FTypedSinceShown = true; });
  FKeyDelegate.OnRefused = [this](const QString& pName, const QString& pKept) {
    KeyRenameRefused(pName, pKept);
  };
  // A map address that cannot be reached shows the record's point on the local map instead
  // of the browser's error page.
  connect(&FMapsPage, &QWebEnginePage::loadingChanged, this,
          [this](const QWebEngineLoadingInfo& pInfo) {
            if (pInfo.status() == QWebEngineLoadingInfo::LoadFailedStatus &&
                pInfo.url() == FRemoteMap && !FLocalMap.isEmpty()) {
              FRemoteMap.clear();
              // Once the failed navigation is over, so nothing of it replaces the page.
              QMetaObject::invokeMethod(
                  this, [this] { wbrMaps.setHtml(FLocalMap); }, Qt::QueuedConnection);
            }
          });

  resize(783, 461);
  setWindowState(Qt::WindowMaximized);

  try {
    FormCreate();
  } catch (const std::exception& e) {
    ShowApplicationError(this, e);
  }
}

// Names, texts, fonts and the settings each control keeps.
void TfrmMain::CreateControls() {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("Orbisto"));
  setFont(TahomaFont(11, false));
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
  name(lblAtribuicao, "lblAtribuicao");

  Label1.setText(QStringLiteral("IP"));
  Label1.setFont(TahomaFont(11, true));
  edtIP.setText(QStringLiteral("8.8.8.8"));
  edtIP.setFont(TahomaFont(13, true));
  btnIPExterno.setText(QStringLiteral("IP Externo"));
  Label2.setText(QStringLiteral("Provedor"));
  Label2.setFont(TahomaFont(11, true));
  cbxProvedor.setFont(TahomaFont(13, true));
  btnLocalizacao.setText(QStringLiteral("Localização"));
  // Return and Enter press a focused button, as Space does.
  btnIPExterno.setAutoDefault(true);
  btnLocalizacao.setAutoDefault(true);

  mmoJSONGeolocalizacao.setFrameShape(QFrame::NoFrame);
  mmoJSONGeolocalizacao.setFont(TahomaFont(11, true));
  mmoJSONGeolocalizacao.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmoJSONGeolocalizacao.setTabChangesFocus(true);

  vleJSON.setFrameShape(QFrame::NoFrame);
  vleJSON.setColumnCount(2);
  vleJSON.setRowCount(static_cast<int>(kOrbistoFields.size()));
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
    cells.setData(cells.index(row, 0), StoredName(kOrbistoFields[static_cast<std::size_t>(row)]));
    cells.setData(cells.index(row, 1), QString());
  }

  lblAtribuicao.setFont(font());
  lblAtribuicao.setWordWrap(true);
  lblAtribuicao.setTextFormat(Qt::PlainText);
  lblAtribuicao.setContentsMargins(4, 3, 4, 3);
  lblAtribuicao.hide();

  wbrMaps.setPage(&FMapsPage);
  // A frameless table and a web page show no focus of their own.
  FFocusRing.Watch(vleJSON);
  FFocusRing.Watch(wbrMaps);
}

// The input strip keeps its designed positions; below it a rule and three views side by
// side, the map taking what is left.
void TfrmMain::LayOutControls() {
  Label1.move(9, 11);
  Label1.adjustSize();
  edtIP.setGeometry(9, 30, 160, 24);
  btnIPExterno.setGeometry(185, 29, 100, 25);
  Bevel4.setGeometry(300, 5, 5, 50);
  Label2.move(320, 11);
  Label2.adjustSize();
  cbxProvedor.setGeometry(320, 30, 160, 24);
  btnLocalizacao.setGeometry(500, 29, 100, 25);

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
  FPanel4Layout.addWidget(&vleJSON, 1);
  FPanel4Layout.addWidget(&lblAtribuicao);

  // On screen "IP Externo" sits between the address and the list; Tab visits it last.
  setTabOrder(&edtIP, &cbxProvedor);
  setTabOrder(&cbxProvedor, &btnLocalizacao);
  setTabOrder(&btnLocalizacao, &btnIPExterno);
  setTabOrder(&btnIPExterno, &mmoJSONGeolocalizacao);
  setTabOrder(&mmoJSONGeolocalizacao, &vleJSON);
  setTabOrder(&vleJSON, &wbrMaps);
}

// The item index is the provider kind: item 0 stands for UNKNOWN, each service at its kind.
void TfrmMain::FillServiceList() {
  cbxProvedor.addItem(QString());
  for (const TOrbistoService& row : OrbistoServices()) {
    const int index = static_cast<int>(row.Kind);
    while (cbxProvedor.count() < index) {
      cbxProvedor.addItem(QString());
    }
    cbxProvedor.insertItem(index, FromUTF8(row.Caption));
    QString tip;
    if (row.Offline) {
      tip = QStringLiteral("Consulta o banco de dados instalado neste computador, sem rede.");
    }
    if (!row.Attribution.empty()) {
      tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + FromUTF8(row.Attribution);
    }
    if (!tip.isEmpty()) {
      cbxProvedor.setItemData(index, tip, Qt::ToolTipRole);
    }
  }
  cbxProvedor.setMaxVisibleItems(cbxProvedor.count());
  cbxProvedor.setCurrentIndex(-1);
}

TfrmMain::~TfrmMain() {
  {
    const std::lock_guard lock(FLink->Mutex);
    FLink->Window = nullptr;
  }
  for (const TExchange* running : {&FExternalAddress, &FLocation}) {
    if (running->Token) {
      running->Token->Cancel();
    }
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
  for (const TExchange* running : {&FExternalAddress, &FLocation}) {
    if (running->Token) {
      running->Token->Cancel();
    }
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
  FStartText = edtIP.text();
  FTypedSinceShown = false;
  FShowing = true;
  btnIPExterno.click();
  FShowing = false;
}

void TfrmMain::RunExchange(TCommand pCommand, std::function<std::function<void()>()> pWork) {
  TExchange& exchange = Exchange(pCommand);
  exchange.Token = std::make_shared<TOrbistoCancelToken>();
  exchange.StartUp = FShowing;
  QWidget* focus = QApplication::focusWidget();
  exchange.Focus = focus != nullptr && isAncestorOf(focus) ? focus : nullptr;
  UpdateCommands();
  // The worker owns what it uses; a window closed meanwhile neither waits nor hears back.
  ++sRunningExchanges;
  std::thread([pCommand, link = FLink, token = exchange.Token, work = std::move(pWork)]() mutable {
    std::function<void()> finish;
    {
      const TOrbistoCancelScope scope(token);
      finish = work();
    }
    link->Deliver(pCommand, token, std::move(finish));
    // Counted as running until nothing of the exchange is left on this thread.
    finish = nullptr;
    work = nullptr;
    token.reset();
    link.reset();
    --sRunningExchanges;
  }).detach();
}

void TfrmMain::EndExchange(TCommand pCommand) {
  TExchange& exchange = Exchange(pCommand);
  exchange.Token.reset();
  exchange.StartUp = false;
  const QPointer<QWidget> focus = std::exchange(exchange.Focus, nullptr);
  UpdateCommands();
  // Back where it was, unless the user has put it on another control meanwhile.
  QWidget* now = QApplication::focusWidget();
  if (focus && focus->isEnabled() && (now == nullptr || now == this || !isAncestorOf(now))) {
    focus->setFocus(Qt::OtherFocusReason);
  }
}

// "IP Externo" waits for every exchange; "Localização" waits for its own and for an
// address asked for by the user, never for the one the window asks for as it appears.
void TfrmMain::UpdateCommands() {
  const bool address = FExternalAddress.Token != nullptr;
  const bool location = FLocation.Token != nullptr;
  const bool addressBlocks = address && !FExternalAddress.StartUp;
  // A disabled button would pass the focus on to the next control (the memo, where the next
  // key would land); the form holds it meanwhile and EndExchange gives it back.
  const std::initializer_list<std::pair<QPushButton*, bool>> buttons = {
      {&btnIPExterno, !address && !location}, {&btnLocalizacao, !location && !addressBlocks}};
  for (const auto& [button, enabled] : buttons) {
    if (!enabled && button->hasFocus()) {
      setFocus(Qt::OtherFocusReason);
    }
    button->setEnabled(enabled);
  }
  btnIPExterno.setToolTip(address ? QStringLiteral("Consultando o IP externo…") : QString());
  // The whole window looks busy only while the user waits; the start-up address alone holds
  // back just its own button.
  if (location || addressBlocks) {
    setCursor(Qt::BusyCursor);
  } else {
    unsetCursor();
  }
  if (address && !addressBlocks) {
    btnIPExterno.setCursor(Qt::BusyCursor);
  } else {
    btnIPExterno.unsetCursor();
  }
}

void TfrmMain::btnLocalizacaoClick() {
  if (!btnLocalizacao.isEnabled()) {
    return;
  }
  const std::string ip = Trim(ToUTF8(edtIP.text()));
  // No selection (-1) becomes 255 here, as the kind is one byte; like 0 it names no service.
  const auto kind =
      static_cast<TOrbistoProviderKind>(static_cast<std::uint8_t>(cbxProvedor.currentIndex()));
  RunExchange(TCommand::Location, [this, ip, kind]() -> std::function<void()> {
    std::shared_ptr<IOrbisto> orbisto;
    std::shared_ptr<IOrbistoProvider> provider;
    std::string failure;
    try {
      orbisto = TOrbisto::New()->SetIP(ip);
      provider = orbisto->SelectProvider(kind);
      std::shared_ptr<IOrbistoRequest> request = provider->GetRequest();
      std::shared_ptr<IOrbistoResponse> response = request->Execute();
      // All four live until the views are filled, as they would in one synchronous command.
      return [this, orbisto, provider, request, response, kind] { ShowLocation(response, kind); };
    } catch (const EOrbistoRequestException& e) {
      const std::string key = provider ? provider->GetAPIKey() : std::string();
      failure = RequestFailureText(e, key) + MissingKeyLine(kind, key);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    return [this, failure] {
      EndExchange(TCommand::Location);
      ShowAttention(this, failure);
    };
  });
}

void TfrmMain::ShowLocation(const std::shared_ptr<IOrbistoResponse>& pResponse,
                            TOrbistoProviderKind pKind) {
  // The commands come back only once the views are filled, so no click nests in this one.
  try {
    if (pResponse) {
      ShowResponse(pResponse);
      ShowAttribution(pKind);
    }
  } catch (const std::exception& e) {
    EndExchange(TCommand::Location);
    ShowAttention(this, e.what());
    return;
  }
  EndExchange(TCommand::Location);
}

// Data whose licence asks for credit shows it beside the result, as long as that result: every
// offline file the answer may draw on (city, network owners, zones), each credit once.
void TfrmMain::ShowAttribution(TOrbistoProviderKind pKind) {
  const TOrbistoService* row = FindOrbistoService(pKind);
  std::string credit;
  if (row != nullptr && row->Offline) {
    for (const TOrbistoDatabaseFile& file : OrbistoOfflineDatabaseFiles()) {
      if (file.Usable && !file.Attribution.empty() &&
          credit.find(file.Attribution) == std::string::npos) {
        credit += (credit.empty() ? "" : "; ") + file.Attribution;
      }
    }
    // The service's own credit is DB-IP's, which only the installed data is known to be.
    if (credit.empty() && TOrbistoDatabase::Default()->Installed()) {
      credit = row->Attribution;
    }
  }
  if (!credit.empty()) {
    lblAtribuicao.setText(FromUTF8(credit));
    lblAtribuicao.show();
  } else {
    lblAtribuicao.clear();
    lblAtribuicao.hide();
  }
}

// After the editor has closed, so the box does not come up in the middle of its commit.
void TfrmMain::KeyRenameRefused(const QString& pName, const QString& pKept) {
  const QString text =
      QStringLiteral("A chave \"%1\" já existe em outra linha. O nome \"%2\" foi mantido.")
          .arg(FromUTF8(Trim(ToUTF8(pName))), FromUTF8(Trim(ToUTF8(pKept))));
  QMetaObject::invokeMethod(
      this, [this, text] { ShowBox(this, AttentionCaption(), text); }, Qt::QueuedConnection);
}

void TfrmMain::ShowResponse(const std::shared_ptr<IOrbistoResponse>& pResponse) {
  const std::unique_ptr<TOrbistoJSONText> record = TOrbistoJSONText::Parse(pResponse->ToJSON());
  if (!record) {
    throw std::runtime_error("Invalid class typecast");
  }

  QString text = FromUTF8(record->Format(4));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  mmoJSONGeolocalizacao.clear();
  mmoJSONGeolocalizacao.setPlainText(text);
  QCoreApplication::processEvents();

  // A row whose key the record lacks keeps its value; the stored name is never rewritten.
  QAbstractItemModel& cells = *vleJSON.model();
  for (int row = 0; row < vleJSON.rowCount(); ++row) {
    const std::string key = Trim(ToUTF8(cells.index(row, 0).data().toString()));
    std::string value;
    if (record->TryReadText(key, value)) {
      cells.setData(cells.index(row, 1), FromUTF8(value));
    }
  }

  std::string latitude;
  std::string longitude;
  record->TryReadText(OrbistoFieldInfo(TOrbistoField::Latitude).Key, latitude);
  record->TryReadText(OrbistoFieldInfo(TOrbistoField::Longitude).Key, longitude);
  QCoreApplication::processEvents();

  // A record without a position reads 0,0, which is no place: no map shows it there, nor the
  // last address's place beside it. A real 0,0 moves the map like any other place.
  if (!pResponse->HasPosition()) {
    FLocalMap.clear();
    FRemoteMap.clear();
    wbrMaps.load(QUrl(QStringLiteral("about:blank")));
    return;
  }
  if (!latitude.empty() && !longitude.empty()) {
    FLocalMap = LocalMapPage(*pResponse);
    // The offline service's record is shown offline too.
    const TOrbistoService* service = FindOrbistoService(pResponse->GetProvider());
    if (service != nullptr && service->Offline && !FLocalMap.isEmpty()) {
      FRemoteMap.clear();
      wbrMaps.setHtml(FLocalMap);
      return;
    }
    const std::string page =
        SettingURL("ORBISTO_MAPS_URL", ui::kDefaultMapsURL) + "?q=" + latitude + "," + longitude;
    FRemoteMap = QUrl(FromUTF8(page));
    FMapsPage.settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, FLocalMap.isEmpty());
    wbrMaps.load(FRemoteMap);
  }
}

QString TfrmMain::LocalMapPage(const IOrbistoResponse& pResponse) {
  try {
    TOrbistoMap map;
    return map.Add(pResponse) ? FromUTF8(map.Page()) : QString();
  } catch (const std::exception&) {
    return {};  // Leaflet or the shapes not installed: the map address alone, as before
  }
}

void TfrmMain::btnIPExternoClick() {
  if (!btnIPExterno.isEnabled()) {
    return;
  }
  rstClientGetIP.BaseURL = SettingURL("ORBISTO_GETIP_URL", kDefaultGetIPURL);
  const bool startUp = FShowing;
  RunExchange(TCommand::ExternalAddress,
              [this, startUp, url = rstClientGetIP.BaseURL,
               timeout = rstRequestGetIP.Timeout]() -> std::function<void()> {
                try {
                  const TOrbistoGetIPResult result = OrbistoGetIP(url, timeout);
                  return [this, result, startUp] { ShowExternalAddress(result, startUp); };
                } catch (const std::exception& e) {
                  return [this, text = std::string("IP Externo: ") + e.what()] {
                    EndExchange(TCommand::ExternalAddress);
                    ShowAttention(this, text);
                  };
                }
              });
}

void TfrmMain::ShowExternalAddress(const TOrbistoGetIPResult& pResult, bool pStartUp) {
  EndExchange(TCommand::ExternalAddress);
  // The address asked for as the window appeared comes late; the user may have typed since.
  if (pStartUp && (FTypedSinceShown || edtIP.text() != FStartText)) {
    return;
  }
  if (pResult.Found) {
    edtIP.clear();
    edtIP.setText(FromUTF8(pResult.IP));
  }
}

}  // namespace orbisto
