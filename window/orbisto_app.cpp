// Program entry: no options, no configuration file; the process ends when the window closes.
#include <QApplication>

#include "window/application.h"
#include "window/main.h"

int main(int argc, char* argv[]) {
  orbisto::PrepareProcess();
  QApplication application(argc, argv);
  orbisto::SetUpApplication(application);
  orbisto::TfrmMain frmMain;
  frmMain.show();
  return QApplication::exec();
}
