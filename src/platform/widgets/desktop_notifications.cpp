/*
 * Passes each summary from the calling thread to one worker thread, which sends it over a bus
 * connection it keeps between notifications. Callers only fill a one-place slot under a mutex,
 * while the connection and the last notification's id are locals of the worker and need no lock.
 * Ending has to reach the worker in two kinds of wait, so it sets a flag and wakes the condition
 * variable, then writes to an eventfd that the bus calls watch.
 */
#include "platform/widgets/desktop_notifications.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/widgets/bus_connection.h"

namespace kelvaro::platform {

namespace {

// A file URI for an absolute path: bytes outside the unreserved set and "/" are escaped.
std::string FileUri(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : path) {
    // Made unsigned first, since a plain char above 0x7F may be negative and its shifted value
    // would index outside kHex. Byte 0xC3 gives the digits C and 3, so it is written %C3.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                       c == '~' || c == '/';
    if (plain) {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[byte >> 4]);
      uri.push_back(kHex[byte & 0xF]);
    }
  }
  return uri;
}

}  // namespace

class DesktopNotifications::Client {
 public:
  explicit Client(Identity identity)
      : identity_(std::move(identity)), address_(SessionBusAddress()) {
    cancel_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without a descriptor or an address no thread starts, and Show then drops every summary
    // because thread_ is not joinable.
    if (cancel_ < 0 || address_.empty()) {
      return;
    }
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread to be had: no notifications, as without a bus.
    }
  }

  ~Client() {
    {
      // Set under the mutex, so the flag cannot change between the worker's check of it and its
      // going to sleep, which would lose the wake-up.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (cancel_ >= 0) {
      const std::uint64_t one = 1;
      // Ends a wait inside Open or Call, which the condition variable cannot reach. Without it the
      // join below could last until the connect or reply deadline.
      [[maybe_unused]] const ssize_t written = write(cancel_, &one, sizeof one);
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    if (cancel_ >= 0) {
      // Closed only after the join, as the worker hands this descriptor to its bus calls until it
      // returns.
      close(cancel_);
    }
  }

  void Show(std::string summary) {
    if (!thread_.joinable()) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      pending_ = std::move(summary);
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::optional<BusConnection> connection;
    std::uint32_t replacesId = 0;
    for (;;) {
      std::string summary;
      {
        std::unique_lock lock(mutex_);
        // The condition also catches a Show made before the worker first waits. Stopping is tested
        // ahead of the slot, so a summary still pending at the end is not sent.
        wake_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
        if (stopping_) {
          return;
        }
        summary = *std::exchange(pending_, std::nullopt);
      }
      // A connection kept from before may have broken since (the bus restarted): one more try
      // on a new one.
      for (int attempt = 0; attempt < 2; ++attempt) {
        // A failed Call closes its connection, so the second attempt finds it unusable and opens
        // another.
        const bool fresh = !connection || !connection->Usable();
        if (fresh) {
          connection = BusConnection::Open(
              address_, BusClock::now() + std::chrono::milliseconds(kConnectTimeoutMs), cancel_);
          if (!connection) {
            break;  // no bus, or one that does not answer: the next Show tries again
          }
        }
        const std::optional<BusReply> reply =
            connection->Call(NotifyCall(summary, replacesId),
                             BusClock::now() + std::chrono::milliseconds(kReplyTimeoutMs), cancel_);
        if (reply) {
          // No service, or one that failed: the next notification is sent as before.
          if (!reply->error && reply->uint32) {
            // Kept across reconnections and left unchanged by an error reply. The initial 0 asks
            // the service for a new notification.
            replacesId = *reply->uint32;
          }
          break;
        }
        if (fresh || Stopping()) {
          break;
        }
      }
    }
  }

  bool Stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  BusCall NotifyCall(const std::string& summary, std::uint32_t replacesId) const {
    BusCall call{.destination = "org.freedesktop.Notifications",
                 .path = "/org/freedesktop/Notifications",
                 .interface = "org.freedesktop.Notifications",
                 .member = "Notify",
                 .arguments = {}};
    std::vector<std::pair<std::string, std::string>> hints = {
        {"desktop-entry", identity_.desktopEntry}};
    std::string icon = identity_.icon;
    if (!identity_.iconFile.empty()) {
      icon = FileUri(identity_.iconFile);
      hints.emplace_back("image-path", identity_.iconFile);
    }
    // The order of these calls is the order of Notify's parameters and builds the signature
    // susssasa{sv}i. The closing -1 leaves the display time to the service.
    call.arguments.String(identity_.applicationName)
        .Uint32(replacesId)
        .String(icon)
        .String(summary)
        .String("")
        .StringArray({})
        .StringDictionary(hints)
        .Int32(-1);
    return call;
  }

  const Identity identity_;
  const std::string address_;
  int cancel_ = -1;  // readable once the notifications are ending
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<std::string> pending_;
  std::thread thread_;  // last: started once everything it uses is in place
};

DesktopNotifications::DesktopNotifications(Identity identity)
    : client_(std::make_unique<Client>(std::move(identity))) {}

// Defined here, where Client is complete, because unique_ptr needs the whole type to delete it.
DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::Show(std::string_view summary) {
  client_->Show(std::string(summary));
}

}  // namespace kelvaro::platform
