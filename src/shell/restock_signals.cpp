#include "shell/restock_signals.h"

#include <QMetaObject>

#include "platform/codepage.h"
#include "platform/window_attention.h"

namespace kelvaro {

RestockSignals::RestockSignals(QWidget* window)
    : window_(window),
      notifications_({.applicationName = "Kelvaro", .icon = "kelvaro", .desktopEntry = "kelvaro"}) {
  target_->receiver = &receiver_;
}

RestockSignals::~RestockSignals() {
  std::lock_guard lock(target_->mutex);
  target_->receiver = nullptr;
}

std::function<void(const Text& stock)> RestockSignals::Reporter() {
  return [target = target_, self = this](const Text& stock) {
    // Held while posting, so the receiver cannot go away in between; a report posted before it
    // goes is dropped with it (Qt discards the events of a destroyed object).
    std::lock_guard lock(target->mutex);
    if (target->receiver) {
      QMetaObject::invokeMethod(
          target->receiver, [self, stock] { self->OnLogged(stock); }, Qt::QueuedConnection);
    }
  };
}

std::string RestockSignals::NotificationText(const Text& stock) {
  return "Kelvaro: 有货 — Stock:" + platform::Cp936ToUtf8(stock.view());
}

void RestockSignals::OnLogged(const Text& stock) {
  // Every check that rings the alarm asks again, so a window activated and left again between
  // two rings asks once more.
  if (ToInteger(stock) > 0 && window_) {
    platform::RequestAttention(window_);
  }
  if (watch_.Logged(stock)) {
    notifications_.Show(NotificationText(stock));
  }
}

}  // namespace kelvaro
