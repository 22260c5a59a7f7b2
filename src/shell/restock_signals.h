// What reaches the user on a restock besides the alarm: the main window asks for attention
// whenever a check rings the alarm while it is not the active window, and the desktop shows one
// notification each time the stock comes up ("有货 — Stock:3", from the application Kelvaro).
#pragma once

#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "check/restock_watch.h"
#include "platform/widgets/desktop_notifications.h"
#include "support/text.h"

namespace kelvaro {

class RestockSignals {
 public:
  // Window's thread. Notifications name the program as the installed desktop entry and icon
  // ("kelvaro") do, and carry the installed icon's file where there is one beside the program.
  explicit RestockSignals(QWidget* window);
  ~RestockSignals();  // reports still on their way are dropped
  RestockSignals(const RestockSignals&) = delete;
  RestockSignals& operator=(const RestockSignals&) = delete;

  // For the checks' setup (stockLogged): follows each logged stock text in the watch and hands
  // those above zero (an alarm, and perhaps a restock to notify) to the window's thread, and
  // returns at once; the window's thread acts on them in the order they were handed over. Safe
  // to call after this object is gone (the report is dropped).
  std::function<void(const Text& stock)> Reporter();

  // The notification's text for a stock text, in UTF-8.
  static std::string NotificationText(const Text& stock);
  // The installed icon's file for a program installed at `executable` (the icon
  // `cmake --install` puts under the same prefix), or empty when it is not there.
  static std::string InstalledIconFile(const std::filesystem::path& executable);

 private:
  // A logged stock that the window's thread acts on: one above zero, which rings the alarm;
  // `notify` when it is the first of a restock.
  struct Report {
    Text stock;
    bool notify = false;
  };

  // What the checks' threads share with the window's thread: the reports cross in this queue,
  // under its own lock, and a descriptor that the window's event loop watches says that some are
  // waiting (nothing else crosses; the log box's appends wake the window the same way). The watch
  // follows every logged stock under the same lock, in the order the reports come, so a stock
  // that asks nothing of the window (none, or not above zero) does not wake it.
  struct Target {
    std::mutex mutex;
    bool open = true;  // false once the signals are gone
    int wakeFd = -1;
    RestockWatch watch;
    std::deque<Report> reports;
  };

  void DrainReports();                  // window's thread
  void OnLogged(const Report& report);  // window's thread

  QPointer<QWidget> window_;
  std::shared_ptr<Target> target_ = std::make_shared<Target>();
  std::unique_ptr<QSocketNotifier> wake_;
  platform::DesktopNotifications notifications_;
};

}  // namespace kelvaro
