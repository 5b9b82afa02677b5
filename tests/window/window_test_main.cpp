// Test entry for the window: settings that keep every exchange on this machine, then one
// QApplication for all tests of the executable.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <array>
#include <string>

#include "window/application.h"

int main(int argc, char* argv[]) {
  // Nothing listens on port 9 of the loopback: a test that forgets a fake fails here, on
  // this machine, instead of reaching a real service. Tests point these at their fakes.
  const std::string nowhere = "http://127.0.0.1:9";
  setenv("ORBISTO_GETIP_URL", (nowhere + "/getip").c_str(), 1);
  setenv("ORBISTO_MAPS_URL", (nowhere + "/maps").c_str(), 1);
  constexpr std::array kProviders = {"IPINFO",  "GEOLOCATIONIO", "IP2LOCATION",    "IPAPI",
                                     "IPSTACK", "IPIFY",         "GEOLOCATIONAPI", "IPDATA",
                                     "IPWHOIS", "IPDIG",         "IPTWIST",        "IPLABSTACK"};
  for (const char* name : kProviders) {
    setenv(("ORBISTO_" + std::string(name) + "_URL").c_str(), nowhere.c_str(), 1);
    unsetenv(("ORBISTO_" + std::string(name) + "_KEY").c_str());
  }
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  setenv("XDG_CONFIG_HOME", "/nonexistent/orbisto-tests", 1);

  testing::InitGoogleTest(&argc, argv);
  orbisto::PrepareProcess();
  QApplication application(argc, argv);
  orbisto::SetUpApplication(application);
  return RUN_ALL_TESTS();
}
