#include "window/application.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <array>

#include <orbisto/version.h>

#include "window/translations.h"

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

namespace {

// How dark a sample of text comes out in pFont: the sum of its pixels' darkness.
double Ink(const QFont& pFont) {
  QImage sample(240, 32, QImage::Format_Grayscale8);
  sample.fill(255);
  {
    QPainter painter(&sample);
    painter.setFont(pFont);
    painter.setPen(Qt::black);
    painter.drawText(sample.rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("IP Provedor 8.8.8.8"));
  }
  double ink = 0;
  for (int y = 0; y < sample.height(); ++y) {
    const uchar* line = sample.constScanLine(y);
    for (int x = 0; x < sample.width(); ++x) {
      ink += 255 - line[x];
    }
  }
  return ink;
}

// Wine's tahomabd.ttf is a bold face drawn with regular strokes: it is wider, not darker.
bool BoldLooksRegular() {
  QFont regular(QStringLiteral("Tahoma"));
  regular.setPixelSize(13);
  QFont bold = regular;
  bold.setBold(true);
  return Ink(bold) < 1.2 * Ink(regular);
}

}  // namespace

QFont TahomaFont(int pPixelSize, bool pBold) {
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(pPixelSize);
  font.setBold(pBold);
  static const bool embolden = BoldLooksRegular();
  if (pBold && embolden) {
    // Drawn from the regular face, which the font engine then emboldens itself.
    font.setStyleName(QStringLiteral("Regular"));
  }
  return font;
}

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
  LoadPortuguese(pApplication);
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
