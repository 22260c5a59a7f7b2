// What reaches the user on a restock besides the alarm: the main window asks for attention
// whenever a check rings the alarm while it is not the active window, and the desktop shows one
// notification each time the stock comes up ("Kelvaro: 有货 — Stock:3").
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>

#include "check/restock_watch.h"
#include "platform/desktop_notifications.h"
#include "support/text.h"

namespace kelvaro {

class RestockSignals {
 public:
  // Window's thread. Notifications name the program as the installed desktop entry and icon
  // ("kelvaro") do.
  explicit RestockSignals(QWidget* window);
  ~RestockSignals();  // reports still on their way are dropped
  RestockSignals(const RestockSignals&) = delete;
  RestockSignals& operator=(const RestockSignals&) = delete;

  // For the checks' setup (stockLogged): hands each logged stock text to the window's thread and
  // returns at once; the window's thread acts on them in the order they were handed over. Safe
  // to call after this object is gone (the report is dropped).
  std::function<void(const Text& stock)> Reporter();

  // The notification's text for a stock text, in UTF-8.
  static std::string NotificationText(const Text& stock);

 private:
  struct Target {
    std::mutex mutex;
    QObject* receiver = nullptr;  // null once the signals are gone
  };

  void OnLogged(const Text& stock);  // window's thread

  QPointer<QWidget> window_;
  QObject receiver_;
  std::shared_ptr<Target> target_ = std::make_shared<Target>();
  RestockWatch watch_;
  platform::DesktopNotifications notifications_;
};

}  // namespace kelvaro
