// Debian's chromium, headless, driven through the DevTools protocol over a pipe: it opens a
// page with every request outside the page blocked and recorded, with script errors and
// console errors recorded, reads values from the page and takes a screenshot.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace orbisto::test {

class HeadlessChromium {
 public:
  // The browser's path, or empty when it is not installed.
  static std::string Find();

  HeadlessChromium(int pWidth, int pHeight);
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Opens the page and waits for its load event; false on a time-out.
  bool Open(const std::string& pURL);
  // A JavaScript expression's value (returned by value).
  nlohmann::json Evaluate(const std::string& pExpression);
  // Waits until pExpression is true; false on a time-out.
  bool WaitFor(const std::string& pExpression, std::chrono::milliseconds pTimeout);
  // The viewport as PNG bytes.
  std::string Screenshot();

  // What the page asked for outside itself (each blocked), and what went wrong in it.
  const std::vector<std::string>& Requests() const noexcept { return FRequests; }
  const std::vector<std::string>& Errors() const noexcept { return FErrors; }

 private:
  nlohmann::json Call(const std::string& pMethod, nlohmann::json pParams = nlohmann::json::object(),
                      bool pSession = true);
  void Send(const std::string& pMethod, nlohmann::json pParams, bool pSession, int pId);
  // The next message, or null after pTimeout.
  nlohmann::json Receive(std::chrono::milliseconds pTimeout);
  void HandleEvent(const nlohmann::json& pEvent);

  TempDir FProfile;
  pid_t FChild = -1;
  int FToBrowser = -1;
  int FFromBrowser = -1;
  std::string FPending;
  int FNextId = 1;
  std::string FSession;
  std::string FPage;
  bool FLoaded = false;
  std::vector<std::string> FRequests;
  std::vector<std::string> FErrors;
};

// A PNG's pixels as RGBA rows (8-bit RGB or RGBA images, no interlacing); empty when the
// bytes are not such a PNG.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};
RGBAImage DecodePNG(const std::string& pBytes);

std::string DecodeBase64(const std::string& pText);

}  // namespace orbisto::test
