#include "window/application.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <QFile>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <array>

#include <orbisto/version.h>

// The resources live in a static library, whose initialiser nothing would pull in.
static void InitResources() {
  Q_INIT_RESOURCE(orbisto);
}

namespace orbisto {

namespace {

// A light, cool grey-blue look; the style sheet in the resources does the rest.
QPalette IcebergPalette() {
  QPalette palette;
  const auto set = [&palette](QPalette::ColorRole pRole, const char* pColour) {
    palette.setColor(pRole, QColor(QString::fromLatin1(pColour)));
  };
  set(QPalette::Window, "#eef1f5");
  set(QPalette::WindowText, "#1f2933");
  set(QPalette::Base, "#ffffff");
  set(QPalette::AlternateBase, "#f4f6f9");
  set(QPalette::ToolTipBase, "#fbfcfd");
  set(QPalette::ToolTipText, "#1f2933");
  set(QPalette::PlaceholderText, "#8a96a3");
  set(QPalette::Text, "#1f2933");
  set(QPalette::Button, "#e4e9ef");
  set(QPalette::ButtonText, "#1f2933");
  set(QPalette::BrightText, "#ffffff");
  set(QPalette::Light, "#ffffff");
  set(QPalette::Midlight, "#f3f5f8");
  set(QPalette::Mid, "#b9c3ce");
  set(QPalette::Dark, "#9aa6b2");
  set(QPalette::Shadow, "#6b7785");
  set(QPalette::Highlight, "#4a84c0");
  set(QPalette::HighlightedText, "#ffffff");
  set(QPalette::Link, "#2f6db0");
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, QColor(QStringLiteral("#8a96a3")));
  }
  return palette;
}

// Where Debian's fonts-wine keeps Wine's Tahoma, metric-compatible with the Windows font.
constexpr std::array<const char*, 2> kTahomaFiles = {"/usr/share/wine/fonts/tahoma.ttf",
                                                     "/usr/share/wine/fonts/tahomabd.ttf"};

}  // namespace

bool LoadTahoma() {
  if (QFontDatabase::hasFamily(QStringLiteral("Tahoma"))) {
    return true;
  }
  for (const char* file : kTahomaFiles) {
    QFontDatabase::addApplicationFont(QString::fromLatin1(file));
  }
  return QFontDatabase::hasFamily(QStringLiteral("Tahoma"));
}

void PrepareProcess() {
#ifndef _WIN32
  // Chromium's sandbox refuses to run as root; normal users keep it.
  if (::geteuid() == 0) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
#endif
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

bool SetUpApplication(QApplication& pApplication) {
  QApplication::setApplicationName(QStringLiteral("Orbisto"));
  QApplication::setApplicationVersion(QStringLiteral(ORBISTO_VERSION));
  LoadTahoma();

  InitResources();
  bool styled = false;
  QFile sheet(QStringLiteral(":/orbisto/iceberg-classico.qss"));
  if (QApplication::setStyle(QStringLiteral("Fusion")) != nullptr &&
      sheet.open(QIODevice::ReadOnly)) {
    QApplication::setPalette(IcebergPalette());
    pApplication.setStyleSheet(QString::fromUtf8(sheet.readAll()));
    styled = true;
  } else {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Orbisto"),
                    QStringLiteral("Style '%1' not found").arg(QString::fromLatin1(kVisualStyle)),
                    QMessageBox::Close);
    box.exec();
  }

  // No display name of its own: Qt would append it to every title bar (" — Orbisto"), and
  // the application's name already stands in for it wherever it is asked for.
  return styled;
}

}  // namespace orbisto
