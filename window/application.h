// Process start-up shared by the program entry and the window tests.
#pragma once

#include <QApplication>
#include <QFont>

namespace orbisto {

// Before the QApplication exists: what the web view needs from the process.
void PrepareProcess();

// Makes Tahoma available: the system's if fontconfig lists it, else Wine's from fonts-wine.
// False when neither is there (the window then falls back to the default sans font).
bool LoadTahoma();

// The window's font at a pixel size. Where the bold face the system has draws no heavier than
// the regular one (Wine's Tahoma), bold text is emboldened from the regular face instead.
QFont TahomaFont(int pPixelSize, bool pBold);

// Names the application, loads the Portuguese texts, applies the visual style and sets the
// title. A missing style is reported in a box and start-up goes on with the default look;
// false then.
bool SetUpApplication(QApplication& pApplication);

// The theme's name, as the error box names it.
inline constexpr const char* kVisualStyle = "Iceberg Classico";

}  // namespace orbisto
