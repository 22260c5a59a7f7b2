// A D-Bus session bus of the test's own: a dbus-daemon child that knows no services to start,
// so only what the test puts on the bus is there.
#pragma once

#include <sys/types.h>

#include <string>

namespace kelvaro::test {

class SessionBus {
 public:
  SessionBus() = default;
  ~SessionBus();  // ends the daemon
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Starts the daemon and waits (up to ten seconds) for the address it listens on.
  bool Start();
  // The address for DBUS_SESSION_BUS_ADDRESS; empty before Start.
  const std::string& address() const { return address_; }
  // The daemon's process (to stop and continue it); -1 before Start.
  pid_t pid() const { return pid_; }
  void Stop();

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string configFile_;
};

}  // namespace kelvaro::test
