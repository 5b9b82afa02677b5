/*
 * Asks the X server about windows through Xlib. Each public function opens its own connection and
 * closes it on return, so calls share no state, and a call without a reachable server throws from
 * Open(). Property() is the common reader beneath the state, title, process and window manager
 * queries, while Collect() walks the window tree for WindowsOf().
 */
#include "tests/window/x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <stdexcept>

namespace orbisto::test {

namespace {

struct DisplayCloser {
  void operator()(Display* pDisplay) const { XCloseDisplay(pDisplay); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// For memory that Xlib allocates. Other pointer types, such as the child list in Collect(), are
// cast to unsigned char* to share this owner.
struct XFreer {
  void operator()(unsigned char* pData) const { XFree(pData); }
};
using XDataPtr = std::unique_ptr<unsigned char, XFreer>;

DisplayPtr Open() {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) {
    throw std::runtime_error("cannot open the X display");
  }
  return display;
}

// One property's raw items; empty when absent or of another type.
template <typename T>
std::vector<T> Property(Display* pDisplay, XWindowID pWindow, const char* pName, Atom pType) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  const Atom name = XInternAtom(pDisplay, pName, False);
  // The length is counted in 32-bit units, so up to 65536 * 4 = 262144 bytes are read and anything
  // longer is cut off. The False after it leaves the property in place.
  if (XGetWindowProperty(pDisplay, pWindow, name, 0, 1 << 16, False, pType, &type, &format, &count,
                         &after, &raw) != Success) {
    return {};
  }
  // Takes ownership before the type check, so the early return below frees the data too.
  const XDataPtr data(raw);
  // A property of another type still yields Success, with its actual type reported, so the status
  // alone is not enough.
  if (type != pType || raw == nullptr) {
    return {};
  }
  std::vector<T> items;
  for (unsigned long i = 0; i < count; ++i) {
    // Xlib hands out 32-bit items as an array of C long, which is 8 bytes each on 64-bit Linux.
    // Stepping through it as 32-bit integers would read the wrong values.
    if (format == 32) {
      items.push_back(static_cast<T>(reinterpret_cast<const long*>(raw)[i]));
    } else {
      items.push_back(static_cast<T>(raw[i]));
    }
  }
  return items;
}

std::string Text(Display* pDisplay, XWindowID pWindow, const char* pName, Atom pType) {
  const std::vector<char> bytes = Property<char>(pDisplay, pWindow, pName, pType);
  return std::string(bytes.begin(), bytes.end());
}

void Collect(Display* pDisplay, Window pWindow, long pPid, const std::string& pTitle,
             std::vector<XWindowID>& pFound) {
  const std::vector<long> pid = Property<long>(pDisplay, pWindow, "_NET_WM_PID", XA_CARDINAL);
  // The process is compared first, so the title, which costs another connection, is fetched only
  // for windows of that process.
  if (!pid.empty() && pid[0] == pPid && WindowTitle(pWindow) == pTitle) {
    pFound.push_back(pWindow);
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(pDisplay, pWindow, &root, &parent, &children, &count) == 0) {
    return;
  }
  const XDataPtr owned(reinterpret_cast<unsigned char*>(children));
  // Descends through all levels, because a window manager may put a client window inside a frame
  // of its own.
  for (unsigned int i = 0; i < count; ++i) {
    Collect(pDisplay, children[i], pPid, pTitle, pFound);
  }
}

}  // namespace

std::vector<std::string> NetWMState(XWindowID pWindow) {
  const DisplayPtr display = Open();
  std::vector<std::string> names;
  for (const Atom atom : Property<Atom>(display.get(), pWindow, "_NET_WM_STATE", XA_ATOM)) {
    char* name = XGetAtomName(display.get(), atom);
    if (name != nullptr) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  return names;
}

std::string WindowTitle(XWindowID pWindow) {
  const DisplayPtr display = Open();
  const Atom utf8 = XInternAtom(display.get(), "UTF8_STRING", False);
  std::string title = Text(display.get(), pWindow, "_NET_WM_NAME", utf8);
  // Also taken when _NET_WM_NAME exists but is empty.
  if (title.empty()) {
    title = Text(display.get(), pWindow, "WM_NAME", XA_STRING);
  }
  return title;
}

bool WindowSize(XWindowID pWindow, int& pWidth, int& pHeight) {
  const DisplayPtr display = Open();
  XWindowAttributes attributes{};
  // On failure the caller's width and height stay untouched.
  if (XGetWindowAttributes(display.get(), pWindow, &attributes) == 0) {
    return false;
  }
  pWidth = attributes.width;
  pHeight = attributes.height;
  return true;
}

bool WindowManagerRunning() {
  const DisplayPtr display = Open();
  // A window manager that follows EWMH sets this property on the root window, so its presence is
  // the test.
  return !Property<long>(display.get(), DefaultRootWindow(display.get()),
                         "_NET_SUPPORTING_WM_CHECK", XA_WINDOW)
              .empty();
}

std::vector<XWindowID> WindowsOf(long pPid, const std::string& pTitle) {
  const DisplayPtr display = Open();
  std::vector<XWindowID> found;
  Collect(display.get(), DefaultRootWindow(display.get()), pPid, pTitle, found);
  return found;
}

void AskToClose(XWindowID pWindow) {
  const DisplayPtr display = Open();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = pWindow;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] =
      static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display.get(), pWindow, False, NoEventMask, &event);
  // XSendEvent() only queues the request; the flush passes it to the server. Nothing here waits
  // for the window to close.
  XFlush(display.get());
}

}  // namespace orbisto::test
