// The desktop window: an input strip (address, provider, two commands) over three views of
// the location record (indented JSON, a key/value table, a map page).
#pragma once

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <orbisto/cancel.h>
#include <orbisto/getip.h>
#include <orbisto/interfaces.h>

#include "window/bevel.h"
#include "window/focus_ring.h"
#include "window/unique_key_delegate.h"
#include "window/views_layout.h"
#include "window/web_page.h"

namespace orbisto {

inline constexpr std::string_view kBrowserEmulationKey =
    "Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION";

// Lists this executable under the browser emulation feature of the user's registry.
class TBrowserEmulationAdjuster {
 public:
  TBrowserEmulationAdjuster() = delete;

  // Raises the operating system's error when the key cannot be opened or created, and
  // ERegistryException when the value cannot be written.
  static void SetBrowserEmulationDWORD(std::uint32_t Value);
};

// What the address-echo exchange goes out with.
struct TGetIPClient {
  std::string BaseURL;
};
struct TGetIPRequest {
  std::int32_t Timeout = 30000;  // for connecting and for the answer, each
};

class TfrmMain : public QWidget {
 public:
  explicit TfrmMain(QWidget* pParent = nullptr);
  ~TfrmMain() override;
  TfrmMain(const TfrmMain&) = delete;
  TfrmMain& operator=(const TfrmMain&) = delete;

  // Showing a hidden window runs FormShow first.
  void setVisible(bool pVisible) override;

  // Whether an exchange of any window still runs on its worker thread (it may outlive the
  // window that started it, which then no longer waits for it).
  static bool ExchangesRunning() noexcept;

 protected:
  // Cancels a running exchange: the window closes at once.
  void closeEvent(QCloseEvent* pEvent) override;
  bool event(QEvent* pEvent) override;

 private:
  friend struct TfrmMainTestAccess;
  struct TLink;

  // The constructor's three steps.
  void CreateControls();
  void LayOutControls();
  void FillServiceList();

  void btnIPExternoClick();
  void btnLocalizacaoClick();
  void FormShow();
  void FormCreate();
  void ShowResponse(const std::shared_ptr<IOrbistoResponse>& pResponse);

  // The two commands; each has its own exchange, and one may run while the other does.
  enum class TCommand : std::uint8_t { ExternalAddress, Location };
  struct TExchange {
    std::shared_ptr<TOrbistoCancelToken> Token;  // null when idle
    QPointer<QWidget> Focus;                     // the control that had the focus before
    bool StartUp = false;                        // the one run while the window appears
  };

  // Runs pWork on a worker thread under a cancel token; what it returns then runs on the
  // window's thread. Meanwhile the busy cursor shows and the commands that must wait are
  // disabled; the one run at start-up holds back only "IP Externo".
  void RunExchange(TCommand pCommand, std::function<std::function<void()>()> pWork);
  // Ends pCommand's exchange and gives the focus back to the control that had it, unless the
  // user has put it elsewhere meanwhile.
  void EndExchange(TCommand pCommand);
  TExchange& Exchange(TCommand pCommand) noexcept {
    return pCommand == TCommand::Location ? FLocation : FExternalAddress;
  }
  void UpdateCommands();
  bool Busy() const noexcept { return FExternalAddress.Token || FLocation.Token; }
  void ShowExternalAddress(const TOrbistoGetIPResult& pResult, bool pStartUp);
  void ShowLocation(const std::shared_ptr<IOrbistoResponse>& pResponse, TOrbistoProviderKind pKind);
  void ShowAttribution(TOrbistoProviderKind pKind);
  void KeyRenameRefused(const QString& pName, const QString& pKept);
  void AskMaximised();

  std::shared_ptr<TLink> FLink;
  TExchange FExternalAddress;
  TExchange FLocation;
  bool FShowing = false;  // FormShow is running

  // What the address edit held when the window appeared, and whether the user has typed in
  // it since: a late start-up address never replaces the user's text.
  QString FStartText;
  bool FTypedSinceShown = false;

  // The record's point on the local map page, and the map address it stands in for.
  static QString LocalMapPage(const IOrbistoResponse& pResponse);
  QString FLocalMap;
  QUrl FRemoteMap;

  // Not controls: they outlive the views that use them.
  TWebBrowserPage FMapsPage;
  TUniqueKeyDelegate FKeyDelegate;

  // Controls, parents before children.
  QWidget Panel1;
  QWidget Panel2;
  TBevel Bevel1;
  QWidget Panel3;
  TBevel Bevel2;
  TGetIPClient rstClientGetIP;
  TGetIPRequest rstRequestGetIP;
  QLineEdit edtIP;
  QComboBox cbxProvedor;
  QLabel Label1;
  QLabel Label2;
  QPushButton btnLocalizacao;
  QPushButton btnIPExterno;
  QPlainTextEdit mmoJSONGeolocalizacao;
  QWidget Panel4;
  TBevel Bevel3;
  QTableWidget vleJSON;
  QLabel lblAtribuicao;  // the data's credit, under the table, beside an offline result
  QWebEngineView wbrMaps;
  TBevel Bevel4;
  // Drawn over whichever view has the keyboard focus; after the controls, so it goes first.
  TFocusRing FFocusRing;

  // Last, so each goes before the widget it is set on (a widget deletes its own layout).
  QVBoxLayout FFormLayout;
  TViewsLayout FPanel2Layout;
  QVBoxLayout FPanel3Layout;
  QVBoxLayout FPanel4Layout;
};

}  // namespace orbisto
