// The map view's page.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>

namespace orbisto {

// A page that, once silent, opens no dialog of its own (script prompts, file choosers). Its
// menu offers only what the window can do: no new windows, no downloads, no page source.
class TWebBrowserPage : public QWebEnginePage {
 public:
  TWebBrowserPage();
  void SetSilent(bool pSilent) noexcept { FSilent = pSilent; }
  bool Silent() const noexcept { return FSilent; }

  // The next page to load successfully starts the history afresh: "Voltar" never leaves the
  // record's map for the one before, or for the blank page.
  void StartHistory() noexcept { FFreshHistory = true; }

 protected:
  void javaScriptAlert(const QUrl& pOrigin, const QString& pMessage) override;
  bool javaScriptConfirm(const QUrl& pOrigin, const QString& pMessage) override;
  bool javaScriptPrompt(const QUrl& pOrigin, const QString& pMessage, const QString& pDefault,
                        QString* pResult) override;
  QStringList chooseFiles(FileSelectionMode pMode, const QStringList& pOldFiles,
                          const QStringList& pAcceptedTypes) override;
  // A link on the local map (the credits') would take the view off the record's map.
  bool acceptNavigationRequest(const QUrl& pURL, NavigationType pType, bool pMainFrame) override;

 private:
  // A page written by the window (the local map) has nowhere to go back or forward to.
  void ShowHistoryItems(const QUrl& pURL);

  bool FSilent = false;
  bool FFreshHistory = false;
};

}  // namespace orbisto
