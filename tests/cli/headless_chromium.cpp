/*
 * Starts a headless Chromium as a child process and drives it with DevTools messages over two
 * pipes, then turns its screenshots into pixels. The constructor attaches to a blank page and
 * makes its requests pause; after that Open loads the one page that is let through. There is no
 * reader thread: events are handled only while Call or Open reads from the pipe, and they fill the
 * shared lists of foreign requests and errors. Evaluate, WaitFor and Screenshot all go through
 * Call. DecodePNG takes the bytes that Screenshot returns.
 */
#include "tests/cli/headless_chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace orbisto::test {

namespace {

using Clock = std::chrono::steady_clock;
// Limits both the wait for one answer and Open's wait for the load event.
constexpr std::chrono::seconds kCallTimeout{30};

// The caller must make sure that four bytes exist at pAt. The cast to an unsigned byte matters: a
// char of 0x80 or more could be negative and would set all the higher bits. The bytes 00 00 01 2C
// give 300.
std::uint32_t BigEndian(const std::string& pBytes, std::size_t pAt) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = value << 8 | static_cast<std::uint8_t>(pBytes[pAt + i]);
  }
  return value;
}

// Returns the neighbour closest to left + up - upLeft. With 10, 20 and 12 the guess is 18, the
// distances are 8, 2 and 6, and the result is 20. Ties go to left, then up; PNG fixes this order,
// so the comparisons must stay "less or equal".
int Paeth(int pLeft, int pUp, int pUpLeft) {
  const int guess = pLeft + pUp - pUpLeft;
  const int left = std::abs(guess - pLeft), up = std::abs(guess - pUp),
            upLeft = std::abs(guess - pUpLeft);
  return left <= up && left <= upLeft ? pLeft : up <= upLeft ? pUp : pUpLeft;
}

}  // namespace

// Returns an empty string when neither path can be executed, so a caller can test for a browser
// before it builds one.
std::string HeadlessChromium::Find() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) {
      return path;
    }
  }
  return {};
}

HeadlessChromium::HeadlessChromium(int pWidth, int pHeight) {
  int toBrowser[2], fromBrowser[2];
  // Close-on-exec keeps the original pipe ends out of the browser.
  if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) {
    throw std::runtime_error("no pipe for the browser");
  }
  std::vector<std::string> args = {
      Find(),
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--remote-debugging-pipe",
      "--user-data-dir=" + FProfile.Text(),
      "--window-size=" + std::to_string(pWidth) + "," + std::to_string(pHeight),
      "about:blank"};
  // Its sandbox refuses to start as root; any other user keeps it.
  if (::geteuid() == 0) {
    // Goes in after the first element, as that one must remain the program's path.
    args.insert(args.begin() + 1, "--no-sandbox");
  }
  FChild = ::fork();
  if (FChild == 0) {
    // The protocol's pipe is descriptors 3 (commands in) and 4 (answers out).
    // Moved out of the way first: a pipe may already sit at 3 or 4, with close-on-exec set.
    const int in = ::fcntl(toBrowser[0], F_DUPFD, 10);
    // dup2 does not pass on close-on-exec, so descriptors 3 and 4 stay open through execv.
    const int out = ::fcntl(fromBrowser[1], F_DUPFD, 10);
    ::dup2(in, 3);
    ::dup2(out, 4);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // The pointers refer to the strings in args, which must not change before execv. The null
    // pointer ends the list.
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(toBrowser[0]);
  ::close(fromBrowser[1]);
  // The parent has closed the child's ends above. If it kept the writing end, Receive would never
  // see the end of file when the browser exits.
  FToBrowser = toBrowser[1];
  FFromBrowser = fromBrowser[0];

  // No session exists yet, so this call and the next go to the browser itself.
  const nlohmann::json target =
      Call("Target.createTarget", {{"url", "about:blank"}}, /*pSession=*/false);
  // With flatten, the page's messages travel over the same pipe and are told apart by a sessionId.
  const nlohmann::json attached = Call(
      "Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}}, false);
  // Must be set before the first call for the page, since Send copies it into the message.
  FSession = attached.at("sessionId").get<std::string>();
  // A scale factor of 1 makes one CSS pixel one pixel of the screenshot.
  Call("Emulation.setDeviceMetricsOverride",
       {{"width", pWidth}, {"height", pHeight}, {"deviceScaleFactor", 1}, {"mobile", false}});
  // A domain sends its events only once enabled, so this comes before any page is opened.
  for (const char* domain : {"Page.enable", "Network.enable", "Runtime.enable", "Log.enable"}) {
    Call(domain);
  }
  // Every request pauses here; only the page itself may go on.
  Call("Fetch.enable", {{"patterns", {{{"urlPattern", "*"}}}}});
}

HeadlessChromium::~HeadlessChromium() {
  if (FToBrowser >= 0) {
    // The browser may have gone already, and Send then throws. An exception must not leave a
    // destructor.
    try {
      Send("Browser.close", nlohmann::json::object(), false, FNextId++);
    } catch (...) {
    }
    ::close(FToBrowser);
  }
  if (FChild > 0) {
    // The browser gets five seconds to close by itself and is then killed. Either way waitpid
    // collects it, so no zombie process stays behind.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(FChild, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(FChild, SIGKILL);
        ::waitpid(FChild, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (FFromBrowser >= 0) {
    ::close(FFromBrowser);
  }
}

void HeadlessChromium::Send(const std::string& pMethod, nlohmann::json pParams, bool pSession,
                            int pId) {
  nlohmann::json message = {{"id", pId}, {"method", pMethod}, {"params", std::move(pParams)}};
  if (pSession) {
    message["sessionId"] = FSession;
  }
  std::string text = message.dump();
  // A zero byte ends each message on this pipe; without it the browser would wait for more.
  text += '\0';
  std::string_view rest = text;
  // write may take only a part of a long message, so the rest is sent in further rounds.
  while (!rest.empty()) {
    const ssize_t written = ::write(FToBrowser, rest.data(), rest.size());
    if (written <= 0) {
      throw std::runtime_error("the browser's pipe closed");
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Returns one whole message, or a null value when the time is up. One read can bring several
// messages or only a piece of one, so the bytes collect in FPending, and what is already there is
// used before reading again.
nlohmann::json HeadlessChromium::Receive(std::chrono::milliseconds pTimeout) {
  const auto deadline = Clock::now() + pTimeout;
  while (true) {
    const std::size_t end = FPending.find('\0');
    if (end != std::string::npos) {
      nlohmann::json message = nlohmann::json::parse(FPending.substr(0, end));
      FPending.erase(0, end + 1);
      return message;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return nullptr;
    }
    pollfd wait = {FFromBrowser, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
      // A time-out or an interrupted poll goes back to the top, where the time left is worked out
      // again.
      continue;
    }
    char block[65536];
    const ssize_t got = ::read(FFromBrowser, block, sizeof block);
    // poll reported the pipe as ready, so zero bytes here mean that the other end is closed.
    if (got <= 0) {
      throw std::runtime_error("the browser ended");
    }
    FPending.append(block, static_cast<std::size_t>(got));
  }
}

// Sends one command and reads until the answer with the same id comes. Answers with other ids
// belong to messages that nobody waits for and are dropped. An error answer or no answer in time
// throws.
nlohmann::json HeadlessChromium::Call(const std::string& pMethod, nlohmann::json pParams,
                                      bool pSession) {
  const int id = FNextId++;
  Send(pMethod, std::move(pParams), pSession, id);
  const auto deadline = Clock::now() + kCallTimeout;
  while (Clock::now() < deadline) {
    const nlohmann::json message = Receive(std::chrono::milliseconds(500));
    if (message.is_null()) {
      continue;
    }
    if (message.contains("id") && message["id"] == id) {
      if (message.contains("error")) {
        throw std::runtime_error(pMethod + ": " + message["error"].dump());
      }
      return message.value("result", nlohmann::json::object());
    }
    // Events cannot wait until the call is over: a paused request holds the page up until
    // HandleEvent answers it.
    if (message.contains("method")) {
      HandleEvent(message);
    }
  }
  throw std::runtime_error(pMethod + ": no answer");
}

void HeadlessChromium::HandleEvent(const nlohmann::json& pEvent) {
  const std::string method = pEvent["method"].get<std::string>();
  // value returns a temporary; binding it to this const reference keeps it alive to the end of the
  // method.
  const nlohmann::json& params = pEvent.value("params", nlohmann::json::object());
  if (method == "Fetch.requestPaused") {
    const std::string url = params["request"]["url"].get<std::string>();
    // Only the exact URL given to Open and data: URLs, which need no network, may load.
    const bool own = url == FPage || url.rfind("data:", 0) == 0;
    if (!own) {
      FRequests.push_back(url);
    }
    // Uses Send rather than Call, which would read further messages and enter this method again
    // from within itself.
    Send(own ? "Fetch.continueRequest" : "Fetch.failRequest",
         own ? nlohmann::json{{"requestId", params["requestId"]}}
             : nlohmann::json{{"requestId", params["requestId"]},
                              {"errorReason", "BlockedByClient"}},
         true, FNextId++);
  } else if (method == "Network.requestWillBeSent") {
    const std::string url = params["request"]["url"].get<std::string>();
    // The same request can also be noted when it pauses, so FRequests may hold a URL twice and its
    // length is no count of requests.
    if (url != FPage && url.rfind("data:", 0) != 0) {
      FRequests.push_back(url);
    }
  } else if (method == "Network.loadingFailed") {
    FErrors.push_back("request failed: " + params.value("errorText", std::string()));
  } else if (method == "Runtime.exceptionThrown") {
    FErrors.push_back("script error: " + params["exceptionDetails"].dump());
  } else if (method == "Runtime.consoleAPICalled" && params.value("type", "") == "error") {
    FErrors.push_back("console error: " + params["args"].dump());
  } else if (method == "Log.entryAdded" && params["entry"].value("level", "") == "error") {
    FErrors.push_back("log error: " + params["entry"].value("text", std::string()));
  } else if (method == "Page.loadEventFired") {
    FLoaded = true;
  }
}

bool HeadlessChromium::Open(const std::string& pURL) {
  // Both fields are set before the navigation, because its events may already be handled inside
  // Call. The lists of requests and errors are not cleared, so they grow over several pages.
  FPage = pURL;
  FLoaded = false;
  Call("Page.navigate", {{"url", pURL}});
  const auto deadline = Clock::now() + kCallTimeout;
  // If the load event came during the call above, the loop does not run at all. On a time-out the
  // result is false.
  while (!FLoaded && Clock::now() < deadline) {
    const nlohmann::json message = Receive(std::chrono::milliseconds(200));
    if (!message.is_null() && message.contains("method")) {
      HandleEvent(message);
    }
  }
  return FLoaded;
}

nlohmann::json HeadlessChromium::Evaluate(const std::string& pExpression) {
  const nlohmann::json result =
      Call("Runtime.evaluate", {{"expression", pExpression}, {"returnByValue", true}});
  // An expression that gives undefined has no value in the answer and becomes null here.
  return result["result"].value("value", nlohmann::json());
}

bool HeadlessChromium::WaitFor(const std::string& pExpression, std::chrono::milliseconds pTimeout) {
  const auto deadline = Clock::now() + pTimeout;
  while (Clock::now() < deadline) {
    // Only a JSON true counts; a number or a text that JavaScript takes as true does not. Each
    // round also handles events that have arrived, as Evaluate goes through Call.
    if (Evaluate(pExpression) == true) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string HeadlessChromium::Screenshot() {
  return DecodeBase64(
      Call("Page.captureScreenshot", {{"format", "png"}})["data"].get<std::string>());
}

std::string DecodeBase64(const std::string& pText) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : pText) {
    const char* at =
        std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", c);
    // strchr also finds the string's closing zero, so a zero character needs its own test. Padding
    // and line breaks are skipped.
    if (c == '=' || at == nullptr || c == '\0') {
      continue;
    }
    bits = bits << 6 | static_cast<unsigned>(
                           at - "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    count += 6;
    // Each character adds six bits, and a byte leaves as soon as eight are there. In "TWFu" the
    // first two give 12 bits: the upper eight are "M" and four wait for the next character. Bits
    // left over at the end are dropped.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xFF);
    }
  }
  return out;
}

// Reads PNGs with 8-bit RGB or RGBA pixels and no interlacing, and returns an empty image for
// anything else.
RGBAImage DecodePNG(const std::string& pBytes) {
  if (pBytes.size() < 8 || pBytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
    return {};
  }
  RGBAImage image;
  int channels = 0;
  std::string compressed;
  for (std::size_t at = 8; at + 8 <= pBytes.size();) {
    const std::uint32_t length = BigEndian(pBytes, at);
    const std::string type = pBytes.substr(at + 4, 4);
    // Twelve bytes surround the data of a chunk: length, type and checksum. A length that runs
    // past the end is refused before the data is read.
    if (at + 12 + length > pBytes.size()) {
      return {};
    }
    if (type == "IHDR") {
      image.width = static_cast<int>(BigEndian(pBytes, at + 8));
      image.height = static_cast<int>(BigEndian(pBytes, at + 12));
      const int depth = static_cast<std::uint8_t>(pBytes[at + 16]);
      const int colour = static_cast<std::uint8_t>(pBytes[at + 17]);
      const int interlace = static_cast<std::uint8_t>(pBytes[at + 20]);
      channels = colour == 6 ? 4 : colour == 2 ? 3 : 0;
      if (depth != 8 || channels == 0 || interlace != 0) {
        return {};
      }
    } else if (type == "IDAT") {
      // The image data may be split over several chunks that form one zlib stream, so they are
      // joined before unpacking.
      compressed += pBytes.substr(at + 8, length);
    }
    at += 12 + length;
  }
  const std::size_t stride =
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(channels);
  // Each row has one byte for its filter in front: two RGB pixels take 6 bytes and fill 7 here.
  std::vector<std::uint8_t> raw((stride + 1) * static_cast<std::size_t>(image.height));
  uLongf size = static_cast<uLongf>(raw.size());
  if (channels == 0 ||
      ::uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()),
                   static_cast<uLong>(compressed.size())) != Z_OK ||
      size != raw.size()) {
    return {};
  }
  // PNG treats the row above the first as zeros.
  std::vector<std::uint8_t> previous(stride, 0), row(stride);
  image.pixels.reserve(static_cast<std::size_t>(image.width) *
                       static_cast<std::size_t>(image.height) * 4);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* line = raw.data() + static_cast<std::size_t>(y) * (stride + 1);
    const int filter = line[0];
    for (std::size_t x = 0; x < stride; ++x) {
      // The same channel of the pixel before lies this many bytes back, in the decoded row and not
      // in the raw line. The first pixel has none, so zero is used.
      const int left =
          x >= static_cast<std::size_t>(channels) ? row[x - static_cast<std::size_t>(channels)] : 0;
      const int up = previous[x];
      const int upLeft = x >= static_cast<std::size_t>(channels)
                             ? previous[x - static_cast<std::size_t>(channels)]
                             : 0;
      // The average is taken in int, so 200 and 100 give 150 instead of wrapping at 256.
      const int predictor = filter == 1   ? left
                            : filter == 2 ? up
                            : filter == 3 ? (left + up) / 2
                            : filter == 4 ? Paeth(left, up, upLeft)
                                          : 0;
      // The sum wraps at 256, as the format wants: 250 + 10 gives 4.
      row[x] = static_cast<std::uint8_t>(line[1 + x] + predictor);
    }
    for (std::size_t x = 0; x < stride; x += static_cast<std::size_t>(channels)) {
      // RGB gets a full alpha of 255, so a pixel always takes four bytes in the result.
      image.pixels.insert(image.pixels.end(), {row[x], row[x + 1], row[x + 2],
                                               channels == 4 ? row[x + 3] : std::uint8_t{255}});
    }
    previous = row;
  }
  return image;
}

}  // namespace orbisto::test
