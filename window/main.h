// The desktop window: an input strip (address, provider, two commands) over three views of
// the location record (indented JSON, a key/value table, a map page).
#pragma once

#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWebEnginePage>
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

namespace orbisto {

// Where the map page lives unless ORBISTO_MAPS_URL says otherwise.
inline constexpr std::string_view kDefaultMapsURL = "https://www.google.com/maps";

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

// A rule drawn as a lowered line along the left or the top edge of its rectangle.
class TBevel : public QFrame {
 public:
  enum class TShape : std::uint8_t { LeftLine, TopLine };
  TBevel(TShape pShape, QWidget* pParent);

 protected:
  void paintEvent(QPaintEvent* pEvent) override;

 private:
  TShape FShape;
};

// A page that, once silent, opens no dialog of its own (script prompts, file choosers).
class TWebBrowserPage : public QWebEnginePage {
 public:
  TWebBrowserPage() = default;
  void SetSilent(bool pSilent) noexcept { FSilent = pSilent; }
  bool Silent() const noexcept { return FSilent; }

 protected:
  void javaScriptAlert(const QUrl& pOrigin, const QString& pMessage) override;
  bool javaScriptConfirm(const QUrl& pOrigin, const QString& pMessage) override;
  bool javaScriptPrompt(const QUrl& pOrigin, const QString& pMessage, const QString& pDefault,
                        QString* pResult) override;
  QStringList chooseFiles(FileSelectionMode pMode, const QStringList& pOldFiles,
                          const QStringList& pAcceptedTypes) override;

 private:
  bool FSilent = false;
};

// Commits a key only when no other row of the table already has that name.
class TUniqueKeyDelegate : public QStyledItemDelegate {
 public:
  void setModelData(QWidget* pEditor, QAbstractItemModel* pModel,
                    const QModelIndex& pIndex) const override;
};

// What the address-echo exchange goes out with; the last answer stays until the next one.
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

  void btnIPExternoClick();
  void btnLocalizacaoClick();
  void FormShow();
  void FormCreate();
  void ShowResponse(const std::shared_ptr<IOrbistoResponse>& pResponse);

  // Runs pWork on a worker thread under a cancel token; what it returns then runs on the
  // window's thread. Meanwhile the busy cursor shows and the commands are disabled.
  void RunExchange(std::function<std::function<void()>()> pWork);
  void EndExchange();
  bool Busy() const noexcept { return FCancel != nullptr; }
  void ShowExternalAddress(const TOrbistoGetIPResult& pResult);
  void ShowLocation(const std::shared_ptr<IOrbistoResponse>& pResponse);
  void AskMaximised();

  std::shared_ptr<TLink> FLink;
  std::shared_ptr<TOrbistoCancelToken> FCancel;  // the running exchange's; null when idle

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
  TOrbistoGetIPResult rstResponseGetIP;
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
  QWebEngineView wbrMaps;
  TBevel Bevel4;

  // Last, so each goes before the widget it is set on (a widget deletes its own layout).
  QVBoxLayout FFormLayout;
  QHBoxLayout FPanel2Layout;
  QVBoxLayout FPanel3Layout;
  QVBoxLayout FPanel4Layout;
};

}  // namespace orbisto
