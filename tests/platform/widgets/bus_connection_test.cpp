// The program's own D-Bus connection against a real bus of the test's own (dbus-daemon), stopped
// and continued, and against a small server of the test's own that breaks the protocol.
#include "platform/widgets/bus_connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "common/session_bus.h"

namespace kelvaro::platform {
namespace {

using test::SessionBus;
using namespace std::chrono_literals;

// Asks the bus itself who owns a name. With the bus's own name it serves as a question that a
// working bus can answer, and with an unowned name it draws an error reply.
BusCall GetNameOwner(const std::string& name) {
  BusCall call{.destination = "org.freedesktop.DBus",
               .path = "/org/freedesktop/DBus",
               .interface = "org.freedesktop.DBus",
               .member = "GetNameOwner",
               .arguments = {}};
  call.arguments.String(name);
  return call;
}

// Turns a span into a fixed point in time, counted from the moment the argument is evaluated, so
// each call needs an In() of its own.
BusClock::time_point In(std::chrono::milliseconds span) {
  return BusClock::now() + span;
}

class BusConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Start()) << "dbus-daemon is needed (scripts/install-deps.sh)";
  }
  void TearDown() override {
    // A pid of 0 would signal the test's whole process group and -1 nearly every process of the
    // user, so a bus that never started is skipped.
    if (bus_.pid() > 0) {
      // A test that fails between SIGSTOP and SIGCONT leaves the bus stopped. This wakes it before
      // bus_ is destroyed; a running bus is not disturbed.
      kill(bus_.pid(), SIGCONT);
    }
  }
  SessionBus bus_;
};

TEST_F(BusConnectionTest, CallsAndReadsTheAnswerOrTheError) {
  std::optional<BusConnection> connection = BusConnection::Open(bus_.address(), In(5s));
  ASSERT_TRUE(connection.has_value());
  const auto owner = connection->Call(GetNameOwner("org.freedesktop.DBus"), In(5s));
  // Two levels: has_value() says an answer arrived at all, and error says whether that answer was
  // an error reply.
  ASSERT_TRUE(owner.has_value());
  EXPECT_FALSE(owner->error);
  // A name nobody owns: the bus answers with an error, and the connection goes on.
  const auto nobody = connection->Call(GetNameOwner("org.example.Nobody"), In(5s));
  ASSERT_TRUE(nobody.has_value());
  EXPECT_TRUE(nobody->error);
  EXPECT_TRUE(connection->Usable());
  EXPECT_TRUE(connection->Call(GetNameOwner("org.freedesktop.DBus"), In(5s)).has_value());
}

TEST_F(BusConnectionTest, AddressesItTakesAndAddressesItDoesNot) {
  // Cuts off whatever follows the first comma. Without a comma, find gives npos and the whole
  // address is kept.
  const std::string path = bus_.address().substr(0, bus_.address().find(','));
  ASSERT_EQ(path.rfind("unix:path=", 0), 0u) << bus_.address();
  std::string escaped = "unix:path=";
  // The prefix checked above is 10 characters long, so this walks the path alone. Only slashes are
  // escaped: "/tmp" becomes "%2ftmp".
  for (const char c : path.substr(10)) {
    char hex[4];
    // The cast keeps a byte above 0x7f from being sign-extended into eight hex digits. The buffer
    // fits the percent sign, two digits and the terminator.
    std::snprintf(hex, sizeof hex, "%%%02x", static_cast<unsigned char>(c));
    escaped += c == '/' ? std::string(hex) : std::string(1, c);
  }
  struct Row {
    const char* name;
    std::string address;
    bool opens;
  };
  // Entries are separated by semicolons, and one that cannot be used must not end the search. The
  // 201-character path is longer than a Unix socket address can hold.
  const Row rows[] = {
      {.name = "the bus's own address", .address = bus_.address(), .opens = true},
      {.name = "the path alone", .address = path, .opens = true},
      {.name = "the path percent-escaped", .address = escaped, .opens = true},
      {.name = "after a TCP entry and a missing socket",
       .address = "tcp:host=127.0.0.1,port=9;unix:path=/nonexistent/bus;" + path,
       .opens = true},
      {.name = "empty", .address = "", .opens = false},
      {.name = "not an address", .address = "nonsense", .opens = false},
      {.name = "a transport it does not speak",
       .address = "tcp:host=127.0.0.1,port=9",
       .opens = false},
      {.name = "a socket nobody listens on",
       .address = "unix:path=/nonexistent/bus",
       .opens = false},
      {.name = "an escape cut short", .address = path + "%4", .opens = false},
      {.name = "a path too long for a socket",
       .address = "unix:path=/" + std::string(200, 'a'),
       .opens = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(BusConnection::Open(row.address, In(5s)).has_value(), row.opens);
  }
}

// A stopped bus holds the caller only until the deadline, or until the cancel descriptor is
// readable; once the bus goes on, a new connection works.
TEST_F(BusConnectionTest, AStoppedBusHoldsTheCallerOnlyUntilItsDeadlineOrItsCancel) {
  std::optional<BusConnection> connection = BusConnection::Open(bus_.address(), In(5s));
  ASSERT_TRUE(connection.has_value());
  // The connection was opened first, so it is the call that has to wait. The kernel still takes
  // bytes for a stopped process, so sending alone shows nothing.
  ASSERT_EQ(kill(bus_.pid(), SIGSTOP), 0);
  EXPECT_FALSE(connection->Call(GetNameOwner("org.freedesktop.DBus"), In(300ms)).has_value());
  // Unlike after an error reply, the connection is given up here: the answer to the abandoned call
  // could still arrive and be taken for a later one.
  EXPECT_FALSE(connection->Usable());
  EXPECT_FALSE(BusConnection::Open(bus_.address(), In(300ms)).has_value());

  const int cancel = eventfd(1, EFD_CLOEXEC);  // readable from the start
  ASSERT_GE(cancel, 0);
  // The deadline is ten minutes off, so only the cancel descriptor can end this promptly. Nothing
  // reads the eventfd, which therefore stays readable.
  EXPECT_FALSE(BusConnection::Open(bus_.address(), In(600s), cancel).has_value());
  close(cancel);

  ASSERT_EQ(kill(bus_.pid(), SIGCONT), 0);
  std::optional<BusConnection> again = BusConnection::Open(bus_.address(), In(5s));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Call(GetNameOwner("org.freedesktop.DBus"), In(5s)).has_value());
}

// A server of the test's own that authenticates anyone and then answers Hello with `reply`.
class BrokenBus {
 public:
  explicit BrokenBus(std::string reply) : reply_(std::move(reply)) {
    path_ = (std::filesystem::temp_directory_path() /
             ("kelvaro-broken-bus-" + std::to_string(getpid())))
                .string();
    // bind fails if the path already exists, for instance as a socket left by an earlier run.
    unlink(path_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    // Listening starts before the constructor returns, so a client can connect at once and wait in
    // the queue until the thread accepts it.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0) {
      return;
    }
    // The thread uses this object's members through this, so the object must stay in place until
    // the destructor has joined it.
    thread_ = std::thread([this] {
      const int peer = accept(listener_, nullptr, nullptr);
      if (peer < 0) {
        return;
      }
      char buffer[4096];
      std::string got;
      // A stream may deliver the handshake in pieces, so the bytes are gathered until BEGIN shows
      // up. The OK goes out once, after a complete line with AUTH in it, and its 21 bytes leave
      // out the terminator.
      while (got.find("BEGIN\r\n") == std::string::npos) {
        if (got.find("AUTH") != std::string::npos && got.find("\r\n") != std::string::npos &&
            !answered_) {
          answered_ = true;
          [[maybe_unused]] ssize_t n = write(peer, "OK 0123456789abcdef\r\n", 21);
        }
        const ssize_t n = read(peer, buffer, sizeof buffer);
        if (n <= 0) {
          break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
      }
      [[maybe_unused]] ssize_t n = write(peer, reply_.data(), reply_.size());
      // Holds the connection until the client closes it.
      while (read(peer, buffer, sizeof buffer) > 0) {
      }
      close(peer);
    });
  }
  ~BrokenBus() {
    // Wakes the thread if it is still waiting in accept, so that the join below can end. A thread
    // that already has a client ends only when that client closes its side.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (thread_.joinable()) {
      thread_.join();
    }
    unlink(path_.c_str());
  }
  std::string address() const { return "unix:path=" + path_; }

 private:
  std::string reply_;
  std::string path_;
  int listener_ = -1;
  bool answered_ = false;
  std::thread thread_;
};

// Builds 16 bytes: four single ones, then the body length, a constant 1 and the fields length as
// 32-bit numbers in the chosen byte order. A length of 8 is 08 00 00 00 for 'l' and 00 00 00 08
// for 'B'.
std::string Header(char endian, std::uint32_t bodyLength, std::uint32_t fieldsLength) {
  // The braces list single characters, so the zero byte is kept; a plain string literal would end
  // there.
  std::string header = {endian, '\2', '\0', '\1'};
  for (const std::uint32_t value : {bodyLength, std::uint32_t{1}, fieldsLength}) {
    for (int i = 0; i < 4; ++i) {
      const int shift = endian == 'l' ? 8 * i : 8 * (3 - i);
      header.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
  }
  return header;
}

TEST(BusConnectionAgainstABrokenBus, FailsOnWhatIsNotTheProtocolAndPastTheCap) {
  struct Row {
    const char* name;
    std::string reply;
  };
  // The lengths are only claims: the rows over the cap send no body or fields at all. The field
  // strings give their size of 8 explicitly because they contain zero bytes.
  const Row rows[] = {
      {.name = "a body over the cap", .reply = Header('l', BusConnection::kMaxMessageBytes + 1, 0)},
      {.name = "header fields over the cap, big-endian",
       .reply = Header('B', 0, BusConnection::kMaxMessageBytes + 1)},
      {.name = "not a message", .reply = "HTTP/1.1 200 OK\r\n\r\n"},
      {.name = "a header field of a type no field has",
       .reply = Header('l', 0, 8) + std::string("\5\1d\0\0\0\0\0", 8)},
      {.name = "fields that run past their length",
       .reply = Header('l', 0, 4) + std::string("\5\1u\0\1\0\0\0", 8)},
      {.name = "the connection closed mid-message", .reply = Header('l', 100, 0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has its own server on the same path, so one must be gone before the next is made.
    BrokenBus bus(row.reply);
    EXPECT_FALSE(BusConnection::Open(bus.address(), In(2s)).has_value());
  }
}

}  // namespace
}  // namespace kelvaro::platform
