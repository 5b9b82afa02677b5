#include "window/web_page.h"

#include <QAction>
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

QStringList TWebBrowserPage::chooseFiles(FileSelectionMode pMode, const QStringList& pOldFiles,
                                         const QStringList& pAcceptedTypes) {
  if (FSilent) {
    return {};
  }
  return QWebEnginePage::chooseFiles(pMode, pOldFiles, pAcceptedTypes);
}

}  // namespace orbisto
