// The window speaks Brazilian Portuguese whatever the locale: Qt's own texts (the edit boxes'
// menus, the standard buttons) and the web view's menu.
#pragma once

#include <QCoreApplication>

namespace orbisto {

// Installs the translations into pApplication, before any window exists. Qt's own come from
// its translations folder (Debian's qt6-translations-l10n); the web view's menu, for which
// Debian ships no Brazilian Portuguese, from the window's own table. False when Qt's own
// could not be loaded (the window then shows those texts in English).
bool LoadPortuguese(QCoreApplication& pApplication);

}  // namespace orbisto
