#include "window/web_page.h"

#include <QAction>
#include <QWebEngineHistory>
#include <QWebEngineProfile>

namespace orbisto {

TWebBrowserPage::TWebBrowserPage() {
  // Map pages answer in the window's language, whatever the machine's locale.
  profile()->setHttpAcceptLanguage(QStringLiteral("pt-BR,pt;q=0.9"));
  // The window opens no second window, keeps no downloads and has no developer tools: these
  // items would do nothing, so they are not offered.
  for (const WebAction idle :
       {SavePage, ViewSource, OpenLinkInNewWindow, OpenLinkInNewTab, OpenLinkInNewBackgroundTab,
        DownloadLinkToDisk, DownloadImageToDisk, DownloadMediaToDisk, InspectElement}) {
    action(idle)->setVisible(false);
  }
  connect(this, &QWebEnginePage::urlChanged, this,
          [this](const QUrl& pURL) { ShowHistoryItems(pURL); });
  connect(this, &QWebEnginePage::loadFinished, this, [this](bool pOK) {
    // An aborted load finishes unsuccessfully; only the page that took its place counts.
    if (pOK && FFreshHistory) {
      FFreshHistory = false;
      history()->clear();
    }
  });
}

void TWebBrowserPage::ShowHistoryItems(const QUrl& pURL) {
  const bool written = pURL.scheme() == QStringLiteral("data");
  action(Back)->setVisible(!written);
  action(Forward)->setVisible(!written);
}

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

bool TWebBrowserPage::acceptNavigationRequest(const QUrl& pURL, NavigationType pType,
                                              bool pMainFrame) {
  if (pType == NavigationTypeLinkClicked && url().scheme() == QStringLiteral("data")) {
    return false;
  }
  return QWebEnginePage::acceptNavigationRequest(pURL, pType, pMainFrame);
}

QStringList TWebBrowserPage::chooseFiles(FileSelectionMode pMode, const QStringList& pOldFiles,
                                         const QStringList& pAcceptedTypes) {
  if (FSilent) {
    return {};
  }
  return QWebEnginePage::chooseFiles(pMode, pOldFiles, pAcceptedTypes);
}

}  // namespace orbisto
