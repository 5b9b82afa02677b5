// Program entry: no options, no configuration file; the process ends when the window closes.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "window/application.h"
#include "window/main.h"

int main(int argc, char* argv[]) {
  orbisto::PrepareProcess();
  int code = 0;
  {
    QApplication application(argc, argv);
    orbisto::SetUpApplication(application);
    orbisto::TfrmMain frmMain;
    frmMain.show();
    code = QApplication::exec();
  }
  // A cancelled exchange may still be unwinding on its worker; the process need not wait.
  if (orbisto::TfrmMain::ExchangesRunning()) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
