// Desktop notifications: the freedesktop notification service (org.freedesktop.Notifications)
// on the user's session bus.
//
// A missing bus or a missing service is not an error: nothing is shown and nothing is said. The
// bus is reached from a thread of the notifications' own, never from the caller's: a bus that
// stops answering holds back nothing but the notification.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelvaro::platform {

class DesktopNotifications {
 public:
  // How the notifications name the program to the desktop.
  struct Identity {
    std::string applicationName;  // the service's app_name
    std::string icon;             // an icon name of the desktop's theme
    // The installed icon's absolute path, empty when unknown. Sent in place of the name (as a
    // file URI, and as the image-path hint): a daemon finds a file where its theme lookup may
    // not find the name.
    std::string iconFile;
    std::string desktopEntry;  // the desktop entry's file name without ".desktop"
  };

  // Starts the notifications' thread; connects to nothing yet: the session bus (its address as
  // SessionBusAddress gives it now) is reached on the first Show.
  explicit DesktopNotifications(Identity identity);
  // Ends the thread at once, whatever the bus does: a notification on its way is dropped.
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Any thread; returns at once. Shows `summary` (UTF-8) in place of the notification this
  // object showed before, if the service still shows that one. One notification is on its way
  // at a time, so the replacement always knows what it replaces; a Show while one is on its way
  // waits for it, and of several such Shows only the last goes out.
  void Show(std::string_view summary);

  // How long the service has to answer one notification, and the bus to take a connection.
  static constexpr int kReplyTimeoutMs = 5000;
  static constexpr int kConnectTimeoutMs = 2000;

 private:
  class Client;
  std::unique_ptr<Client> client_;
};

}  // namespace kelvaro::platform
