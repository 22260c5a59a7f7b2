// A connection of this process's own to a D-Bus message bus, spoken over the bus's Unix socket
// without the GUI library: every step has a deadline and can be cancelled through a descriptor,
// so a bus daemon that stops answering holds only the thread that waits on it, and only until
// its deadline.
//
// Only what the program needs: Unix addresses (path= and abstract=), EXTERNAL authentication,
// method calls with string, integer, string-array and string-dictionary arguments, and the
// first uint32 of a reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvaro::platform {

using BusClock = std::chrono::steady_clock;

// A method call's arguments, marshalled as they are added (little-endian).
class BusArguments {
 public:
  BusArguments& String(std::string_view value);
  BusArguments& Uint32(std::uint32_t value);
  BusArguments& Int32(std::int32_t value);
  BusArguments& StringArray(const std::vector<std::string>& values);
  // a{sv} whose values are all strings.
  BusArguments& StringDictionary(const std::vector<std::pair<std::string, std::string>>& entries);

  const std::string& signature() const { return signature_; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string signature_;
  std::string bytes_;
};

struct BusCall {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  BusArguments arguments;
};

struct BusReply {
  bool error = false;                   // the callee answered with an error
  std::optional<std::uint32_t> uint32;  // the reply's first value, when it is a uint32
};

class BusConnection {
 public:
  // Connects to the first entry of the address list `address` (DBUS_SESSION_BUS_ADDRESS's form)
  // that takes the connection, authenticates and registers on the bus, all by `deadline`. Gives
  // up at once when `cancel` (a descriptor; -1 for none) becomes readable. Empty on any failure.
  [[nodiscard]] static std::optional<BusConnection> Open(std::string_view address,
                                                         BusClock::time_point deadline,
                                                         int cancel = -1);

  BusConnection(BusConnection&& other) noexcept;
  BusConnection& operator=(BusConnection&& other) noexcept;
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  ~BusConnection();

  // Sends `call` and waits up to `deadline` for its reply (messages that are not the reply are
  // read and dropped). Nothing when the call could not be sent, no reply came in time, the
  // wait was cancelled or the connection broke; the connection is then closed (Usable() false),
  // since a late reply would still be on its way in it.
  [[nodiscard]] std::optional<BusReply> Call(const BusCall& call, BusClock::time_point deadline,
                                             int cancel = -1);
  bool Usable() const { return fd_ >= 0; }

  // Messages larger than this end the connection.
  static constexpr std::size_t kMaxMessageBytes = 64 * 1024;

 private:
  explicit BusConnection(int fd) : fd_(fd) {}
  struct Message;
  void Close();
  [[nodiscard]] bool WriteAll(std::string_view bytes, BusClock::time_point deadline, int cancel);
  [[nodiscard]] bool ReadMore(BusClock::time_point deadline, int cancel);
  [[nodiscard]] std::optional<std::string> ReadLine(BusClock::time_point deadline, int cancel);
  [[nodiscard]] std::optional<Message> ReadMessage(BusClock::time_point deadline, int cancel);
  [[nodiscard]] std::optional<BusReply> AwaitReply(std::uint32_t serial,
                                                   BusClock::time_point deadline, int cancel);
  [[nodiscard]] bool Authenticate(BusClock::time_point deadline, int cancel);

  int fd_ = -1;
  std::uint32_t serial_ = 0;
  std::string incoming_;  // bytes read and not yet taken
};

// The session bus's address as the user's session gives it: DBUS_SESSION_BUS_ADDRESS, or with
// none, the per-user bus of the session's runtime directory. Empty when there is neither. No
// other fallback: the bus library's own would launch a bus (autolaunch), which is not ours to do.
// Where HideStalledSessionBus hid the bus from the GUI library, the address it had.
std::string SessionBusAddress();

// Before the GUI library starts (no other thread may read the environment yet): a session bus
// that takes the connection but does not complete the handshake within `limit` is hidden from
// the GUI library, whose accessibility bridge would otherwise wait on it on the window's thread
// for as long as it does not answer. Returns true when it hid the bus. The program's own
// connections (SessionBusAddress) still try it, each within its own deadline.
bool HideStalledSessionBus(std::chrono::milliseconds limit);

}  // namespace kelvaro::platform
