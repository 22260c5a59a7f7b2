// Drawing the user's eye to a window that is not active, the desktop's way.
#pragma once

class QWidget;

namespace kelvaro::platform {

// Window's thread. Unless the top-level `window` is the active window, asks the desktop to show
// that it wants attention until the user activates it: the window manager's attention state
// (through Qt) and, on X11, the urgency hint of the window's WM_HINTS, which Qt leaves alone and
// which task bars, pagers and window managers without the newer state read. Both end when the
// window becomes active. Asking again while the window already asks changes nothing.
void RequestAttention(QWidget* window);

}  // namespace kelvaro::platform
