/*
 * Asks for attention in two ways, through QApplication::alert and through the urgency bit of the
 * X11 WM_HINTS property, which it edits over Qt's own xcb connection. RequestAttention sets the
 * bit and leaves an ActivationWatch on the top-level window; the watch clears the bit once the
 * window is active. Setting and clearing both read the property first, so the other hints survive
 * the write.
 */
#include "platform/widgets/window_attention.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kelvaro::platform {

namespace {

// WM_HINTS as ICCCM lays it out: nine 32-bit fields, the first the flags.
constexpr std::size_t kHintFields = 9;
constexpr std::uint32_t kUrgencyHint = 1u << 8;

xcb_connection_t* X11Connection() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// The window's WM_HINTS (zeros where it has none); nothing off X11 or before it has a window.
bool ReadHints(QWidget* window, xcb_connection_t*& connection, xcb_window_t& id,
               std::array<std::uint32_t, kHintFields>& hints) {
  connection = X11Connection();
  if (connection == nullptr || window == nullptr || !window->testAttribute(Qt::WA_WState_Created)) {
    return false;
  }
  // winId() would create a native window where there is none; the Created test above keeps a mere
  // hint from doing that.
  id = static_cast<xcb_window_t>(window->winId());
  hints.fill(0);
  const xcb_get_property_cookie_t cookie =
      xcb_get_property(connection, 0, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, kHintFields);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
  if (reply == nullptr) {
    return false;
  }
  // A window without the property gives a reply of format 0, and the hints then stay zero.
  if (reply->format == 32) {
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply));
    std::memcpy(hints.data(), xcb_get_property_value(reply),
                std::min(length, sizeof(std::uint32_t) * kHintFields));
  }
  std::free(reply);
  return true;
}

void SetUrgencyHint(QWidget* window, bool urgent) {
  xcb_connection_t* connection = nullptr;
  xcb_window_t id = 0;
  std::array<std::uint32_t, kHintFields> hints{};
  if (!ReadHints(window, connection, id, hints)) {
    return;
  }
  // Only bit 8 changes: flags of 3 become 259 when urgent, and 259 becomes 3 again afterwards.
  const std::uint32_t flags = urgent ? hints[0] | kUrgencyHint : hints[0] & ~kUrgencyHint;
  if (flags == hints[0]) {
    return;
  }
  hints[0] = flags;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS,
                      32, kHintFields, hints.data());
  // xcb buffers requests, so without the flush the change could wait until something else is sent.
  xcb_flush(connection);
}

// Takes the urgency hint away when the window it watches becomes active.
class ActivationWatch : public QObject {
 public:
  // As a child of the window the watch is deleted with it, so window_ stays valid for as long as
  // events arrive.
  explicit ActivationWatch(QWidget* window) : QObject(window), window_(window) {
    setObjectName(QStringLiteral("kelvaro-activation-watch"));
    window->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ &&
        (event->type() == QEvent::WindowActivate || event->type() == QEvent::ActivationChange) &&
        window_->isActiveWindow()) {
      SetUrgencyHint(window_, false);
    }
    return false;
  }

 private:
  QWidget* window_;
};

}  // namespace

void RequestAttention(QWidget* window) {
  if (window == nullptr) {
    return;
  }
  window = window->window();
  if (window->isActiveWindow()) {
    return;
  }
  // The watch outlives the activation it waited for, so a later request finds it by name and adds
  // no second one.
  if (window->findChild<QObject*>(QStringLiteral("kelvaro-activation-watch"),
                                  Qt::FindDirectChildrenOnly) == nullptr) {
    new ActivationWatch(window);
  }
  // Until the window is activated (Qt ends the state itself then).
  QApplication::alert(window, 0);
  SetUrgencyHint(window, true);
}

}  // namespace kelvaro::platform
