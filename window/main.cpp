#include "window/main.h"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QPainter>
#include <QStringList>
#include <QUrl>
#include <array>
#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <system_error>

#include <orbisto/orbisto.h>
#include "lookup/core.h"
#include "lookup/platform/json.h"
#include "lookup/platform/settings.h"
#include "lookup/platform/text.h"
#include "lookup/platform/uri.h"
#include "window/registry.h"

namespace orbisto {

namespace {

// Captions of cbxProvedor: the item index is the provider kind.
const std::array<const char*, 13> kProviderItems = {
    "",         "IP Info", "GeolocationIO",  "IP2Location", "IP API",
    "IP Stack", "IP Ify",  "GeolocationAPI", "IPData",      "IPWhois",
    "IPDig",    "IPTwist", "IPLabstack",
};

// Lines of vleJSON as name=value; the names keep their uneven trailing blanks.
const std::array<const char*, 16> kTableLines = {
    "ip =",           "provider =",      "datetime =",       "hostname =",
    "country_code =", "country_code3 =", "country_name =",   "country_flag =",
    "state=",         "city =",          "zip_code =",       "latitude =",
    "longitude=",     "timezone_name=",  "timezone_offset=", "isp=",
};

// The REST defaults the address-echo exchange goes out with.
constexpr const char* kRESTAccept = "application/json, text/plain; q=0.9, text/html;q=0.8,";
constexpr const char* kRESTAcceptCharset = "utf-8, *;q=0.8";
constexpr std::int32_t kRESTTimeout = 30000;

QString AttentionCaption() {
  return QStringLiteral("A T E N Ç Ã O");
}

QFont Tahoma(int pPixelSize, bool pBold) {
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(pPixelSize);
  font.setBold(pBold);
  return font;
}

QString FromUTF8(const std::string& pText) {
  return QString::fromUtf8(pText.data(), static_cast<qsizetype>(pText.size()));
}

std::string ToUTF8(const QString& pText) {
  return pText.toUtf8().toStdString();
}

void ShowBox(QWidget* pParent, const QString& pCaption, const QString& pText) {
  QMessageBox box(QMessageBox::Critical, pCaption, pText, QMessageBox::Ok, pParent);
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

void ReplaceAll(std::string& pText, const std::string& pWhat, std::string_view pWith) {
  for (std::size_t at = pText.find(pWhat); at != std::string::npos;
       at = pText.find(pWhat, at + pWith.size())) {
    pText.replace(at, pWhat.size(), pWith);
  }
}

// Neither the key as given nor its URL-encoded forms may reach the screen.
std::string MaskKey(std::string pURL, const std::string& pKey) {
  if (pKey.empty()) {
    return pURL;
  }
  for (const std::string& form : {pKey, EncodeQueryComponent(pKey), EncodePathSegment(pKey)}) {
    ReplaceAll(pURL, form, "***");
  }
  return pURL;
}

std::string RequestFailureText(const EOrbistoRequestException& pError, const std::string& pKey) {
  return "Provider: " + pError.Provider() + "\r\n" +             //
         "Kind: " + ExceptionKindText(pError.Kind()) + "\r\n" +  //
         "URL: " + MaskKey(pError.URL(), pKey) + "\r\n" +        //
         "Method: " + pError.Method() + "\r\n" +                 //
         "Status Code: " + std::to_string(pError.StatusCode()) + "\r\n" +
         "Status Text: " + pError.StatusText() + "\r\n" +  //
         "Message: " + pError.what();
}

std::string GetIPEndpoint() {
  return GetSetting("ORBISTO_GETIP_URL", kDefaultGetIPURL);
}

std::string ExecutableFileName() {
  const std::string path = ToUTF8(QCoreApplication::applicationFilePath());
  const std::size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void TBrowserEmulationAdjuster::SetBrowserEmulationDWORD(std::uint32_t Value) {
  const std::string name = ExecutableFileName();
  TRegistry registry(kKeySetValue);
  if (!registry.OpenKey(kBrowserEmulationKey, true)) {
    throw std::system_error(registry.LastError());
  }
  registry.WriteDWORD(name, Value);
}

// ---------------------------------------------------------------------------------------------

TBevel::TBevel(TShape pShape, QWidget* pParent) : QFrame(pParent), FShape(pShape) {}

void TBevel::paintEvent(QPaintEvent* /*pEvent*/) {
  QPainter painter(this);
  const QPalette& colours = palette();
  if (FShape == TShape::LeftLine) {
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
  return !FSilent && QWebEnginePage::javaScriptConfirm(pOrigin, pMessage);
}

bool TWebBrowserPage::javaScriptPrompt(const QUrl& pOrigin, const QString& pMessage,
                                       const QString& pDefault, QString* pResult) {
  return !FSilent && QWebEnginePage::javaScriptPrompt(pOrigin, pMessage, pDefault, pResult);
}

QStringList TWebBrowserPage::chooseFiles(FileSelectionMode pMode, const QStringList& pOldFiles,
                                         const QStringList& pAcceptedTypes) {
  if (FSilent) {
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
      if (row != pIndex.row() &&
          pModel->index(row, pIndex.column()).data().toString() == editor->text()) {
        return;
      }
    }
  }
  QStyledItemDelegate::setModelData(pEditor, pModel, pIndex);
}

// ---------------------------------------------------------------------------------------------

TfrmMain::TfrmMain(QWidget* pParent)
    : QWidget(pParent),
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
  for (const char* item : kProviderItems) {
    cbxProvedor.addItem(QString::fromUtf8(item));
  }
  cbxProvedor.setMaxVisibleItems(static_cast<int>(kProviderItems.size()));
  cbxProvedor.setCurrentIndex(-1);
  cbxProvedor.setFont(Tahoma(13, true));
  cbxProvedor.setGeometry(320, 30, 160, 24);
  btnLocalizacao.setText(QStringLiteral("Localização"));
  btnLocalizacao.setGeometry(500, 29, 100, 25);

  mmoJSONGeolocalizacao.setFrameShape(QFrame::NoFrame);
  mmoJSONGeolocalizacao.setFont(Tahoma(11, true));
  mmoJSONGeolocalizacao.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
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
  vleJSON.setItemDelegateForColumn(0, &FKeyDelegate);
  QAbstractItemModel& cells = *vleJSON.model();
  for (int row = 0; row < vleJSON.rowCount(); ++row) {
    const std::string_view line = kTableLines[static_cast<std::size_t>(row)];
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
  setTabOrder(&cbxProvedor, &btnLocalizacao);
  setTabOrder(&btnLocalizacao, &btnIPExterno);
  setTabOrder(&btnIPExterno, &mmoJSONGeolocalizacao);
  setTabOrder(&mmoJSONGeolocalizacao, &vleJSON);
  setTabOrder(&vleJSON, &wbrMaps);

  rstRequestGetIP.SetClient(&rstClientGetIP);
  rstRequestGetIP.URL = GetIPEndpoint();

  connect(&btnLocalizacao, &QPushButton::clicked, this, [this] { btnLocalizacaoClick(); });
  connect(&btnIPExterno, &QPushButton::clicked, this, [this] { btnIPExternoClick(); });

  resize(783, 461);
  setWindowState(Qt::WindowMaximized);

  try {
    FormCreate();
  } catch (const std::exception& e) {
    ShowApplicationError(this, e);
  }
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::setVisible(bool pVisible) {
  if (pVisible && !isVisible()) {
    FormShow();
  }
  QWidget::setVisible(pVisible);
}

void TfrmMain::FormCreate() {
  FMapsPage.SetSilent(true);
  TBrowserEmulationAdjuster::SetBrowserEmulationDWORD(11001);
}

void TfrmMain::FormShow() {
  wbrMaps.load(QUrl(QStringLiteral("about:blank")));
  btnIPExterno.click();
}

void TfrmMain::btnLocalizacaoClick() {
  std::shared_ptr<IOrbisto> orbisto;
  std::shared_ptr<IOrbistoProvider> provider;
  std::shared_ptr<IOrbistoRequest> request;
  std::shared_ptr<IOrbistoResponse> response;
  try {
    orbisto = TOrbisto::New()->SetIP(Trim(ToUTF8(edtIP.text())));
    // No selection (-1) becomes 255 here, as the kind is one byte; like 0 it names no service.
    const auto kind =
        static_cast<TOrbistoProviderKind>(static_cast<std::uint8_t>(cbxProvedor.currentIndex()));
    provider = orbisto->SelectProvider(kind);
    request = provider->GetRequest();
    response = request->Execute();
    if (response) {
      ShowResponse(response);
    }
  } catch (const EOrbistoRequestException& e) {
    ShowAttention(this, RequestFailureText(e, provider ? provider->GetAPIKey() : std::string()));
  } catch (const std::exception& e) {
    ShowAttention(this, e.what());
  }
}

void TfrmMain::ShowResponse(const std::shared_ptr<IOrbistoResponse>& pResponse) {
  std::unique_ptr<TJSONValue> record = ParseJSONValue(pResponse->ToJSON());
  if (!record || !record->IsObject()) {
    throw EInvalidCast();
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
    if (TryReadText(record.get(), key, value)) {
      cells.setData(cells.index(row, 1), FromUTF8(value));
    }
  }

  std::string latitude;
  std::string longitude;
  TryReadText(record.get(), "latitude", latitude);
  TryReadText(record.get(), "longitude", longitude);
  QCoreApplication::processEvents();
  record.reset();

  if (!latitude.empty() && !longitude.empty()) {
    const std::string page =
        GetSetting("ORBISTO_MAPS_URL", kDefaultMapsURL) + "?q=" + latitude + "," + longitude;
    wbrMaps.load(QUrl(FromUTF8(page)));
  }
}

void TfrmMain::btnIPExternoClick() {
  try {
    rstRequestGetIP.URL = GetIPEndpoint();
    // The request's own accept list is what goes out, in place of the client's type.
    rstClientGetIP.Accept = kRESTAccept;
    rstClientGetIP.AcceptCharset = kRESTAcceptCharset;
    rstClientGetIP.UserAgent = "Orbisto";
    rstClientGetIP.HandleRedirects = true;
    rstRequestGetIP.MethodString = "GET";
    rstRequestGetIP.ConnectionTimeout = kRESTTimeout;
    rstRequestGetIP.ResponseTimeout = kRESTTimeout;
    try {
      rstResponseGetIP = rstRequestGetIP.Execute();
    } catch (const ENetHTTPClientException& e) {
      throw std::runtime_error(std::string("REST request failed: ") + e.what());
    }

    const IHTTPResponse& answer = *rstResponseGetIP;
    if (answer.StatusCode() >= 500) {
      std::string line = answer.Version() + " " + std::to_string(answer.StatusCode());
      if (const std::string reason = answer.StatusText(); !reason.empty()) {
        line += " " + reason;
      }
      throw std::runtime_error(line);
    }
    if (answer.StatusCode() != 200) {
      return;
    }
    const std::unique_ptr<TJSONValue> body = ParseJSONValue(answer.ContentAsString());
    if (!body || !body->IsObject()) {
      return;
    }
    std::string ip;
    TryReadText(body.get(), "ip", ip);
    edtIP.clear();
    edtIP.setText(FromUTF8(ip));
  } catch (const std::exception& e) {
    ShowAttention(this, std::string("IP Externo: ") + e.what());
  }
}

}  // namespace orbisto
