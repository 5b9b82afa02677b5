// What the X server and its window manager hold for a top-level window, read over a
// connection of the test's own: the state and title the window manager acts on, not Qt's
// idea of them.
#pragma once

#include <string>
#include <vector>

namespace orbisto::test {

using XWindowID = unsigned long;

// The atoms of _NET_WM_STATE ("_NET_WM_STATE_MAXIMIZED_VERT", ...); empty when unset.
std::vector<std::string> NetWMState(XWindowID pWindow);
// _NET_WM_NAME, else WM_NAME; empty when neither is set.
std::string WindowTitle(XWindowID pWindow);
// The window's size as the server has it.
bool WindowSize(XWindowID pWindow, int& pWidth, int& pHeight);
// Whether a window manager has taken the display (EWMH's supporting-WM check).
bool WindowManagerRunning();
// Top-level client windows whose _NET_WM_PID is pPid and whose title is pTitle.
std::vector<XWindowID> WindowsOf(long pPid, const std::string& pTitle);
// Sends WM_DELETE_WINDOW, as the close button of a title bar does.
void AskToClose(XWindowID pWindow);

}  // namespace orbisto::test
