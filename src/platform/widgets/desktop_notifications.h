// Desktop notifications: the freedesktop notification service (org.freedesktop.Notifications)
// on the user's session bus.
//
// A missing bus or a missing service is not an error: nothing is shown and nothing is said.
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
    std::string icon;             // an icon name of the desktop's theme, or an image file's path
    std::string desktopEntry;     // the desktop entry's file name without ".desktop"
  };

  // Connects to nothing yet: the session bus is reached on the first Show.
  explicit DesktopNotifications(Identity identity);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Window's thread. Shows `summary` (UTF-8) in place of the notification this object showed
  // before, if the service still shows that one. Returns without waiting for the service: its
  // answer (the notification's id) comes back through the event loop. A Show while the service
  // has not answered the one before goes out once it has, so the replacement always knows what
  // it replaces; of several such Shows only the last goes out.
  void Show(std::string_view summary);

 private:
  class Client;
  std::unique_ptr<Client> client_;
};

}  // namespace kelvaro::platform
