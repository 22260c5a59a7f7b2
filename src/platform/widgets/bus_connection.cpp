/*
 * Speaks the client side of the D-Bus wire protocol over a Unix socket, with each wait bounded by
 * a deadline and a cancel descriptor. Open takes an address list, connects and authenticates; Call
 * then marshals a request, sends it and reads messages until the one that answers its serial
 * arrives. Bytes received but not yet used stay in incoming_, which the login lines and the binary
 * messages share, so reads must happen in stream order. A failed write or read closes the
 * connection, since the position in the stream is then no longer known. HideStalledSessionBus uses
 * the same login to detect a session bus that does not answer, and from then on SessionBusAddress
 * returns the remembered address instead of the environment's.
 */
#include "platform/widgets/bus_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kelvaro::platform {

namespace {

// Message types, as they stand in the second byte of a message.
constexpr char kMethodCall = 1;
constexpr char kMethodReturn = 2;
constexpr char kError = 3;

// Header field codes.
constexpr char kFieldPath = 1;
constexpr char kFieldInterface = 2;
constexpr char kFieldMember = 3;
constexpr char kFieldReplySerial = 5;
constexpr char kFieldDestination = 6;
constexpr char kFieldSignature = 8;

// Alignment is counted from the start of the buffer. A block built separately, like a call's
// arguments, therefore keeps its alignment only when it is later appended at a multiple of 8.
void Pad(std::string& bytes, std::size_t alignment) {
  while (bytes.size() % alignment != 0) {
    bytes.push_back('\0');
  }
}

// Least significant byte first, matching the 'l' that Marshal puts at the front. The padding comes
// before the value, so a caller that wants the value's position must take it after the call, as
// size minus 4.
void PutUint32(std::string& bytes, std::uint32_t value) {
  Pad(bytes, 4);
  for (int i = 0; i < 4; ++i) {
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// The length leaves out the closing zero byte: "abc" becomes 3, 0, 0, 0, 'a', 'b', 'c', 0.
void PutString(std::string& bytes, std::string_view value) {
  PutUint32(bytes, static_cast<std::uint32_t>(value.size()));
  bytes.append(value);
  bytes.push_back('\0');
}

void PutSignature(std::string& bytes, std::string_view value) {
  bytes.push_back(static_cast<char>(value.size()));
  bytes.append(value);
  bytes.push_back('\0');
}

// The length of an array goes in front of its elements, once they are written.
void SetUint32At(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// One header field: a structure aligned to 8, holding the code and a variant, which is a signature
// followed by its value. With path "/a" at offset 16, the code takes 16, the signature 17 to 19,
// the length 20 to 23 and the text with its zero 24 to 26; the next field is padded to 32.
void PutField(std::string& bytes, char code, char type, std::string_view value) {
  Pad(bytes, 8);
  bytes.push_back(code);
  PutSignature(bytes, std::string_view(&type, 1));
  // A signature has a one-byte length, while strings and object paths have a four-byte one.
  if (type == 'g') {
    PutSignature(bytes, value);
  } else {
    PutString(bytes, value);
  }
}

// Builds a whole message: 12 fixed bytes, the length of the field array, the fields, then the
// body. The fields' length is written as 0 and filled in once they are all there. Empty optional
// parts of the call leave their field out.
std::string Marshal(char type, std::uint32_t serial, const BusCall& call) {
  std::string message;
  message.push_back('l');
  message.push_back(type);
  message.push_back('\0');  // flags
  message.push_back('\1');  // protocol version
  PutUint32(message, static_cast<std::uint32_t>(call.arguments.bytes().size()));
  PutUint32(message, serial);
  const std::size_t fieldsLength = message.size();
  PutUint32(message, 0);
  const std::size_t fieldsStart = message.size();
  PutField(message, kFieldPath, 'o', call.path);
  if (!call.interface.empty()) {
    PutField(message, kFieldInterface, 's', call.interface);
  }
  PutField(message, kFieldMember, 's', call.member);
  if (!call.destination.empty()) {
    PutField(message, kFieldDestination, 's', call.destination);
  }
  if (!call.arguments.signature().empty()) {
    PutField(message, kFieldSignature, 'g', call.arguments.signature());
  }
  // This must come before the padding below: the gaps between fields count towards the array's
  // length, the gap between the last field and the body does not.
  SetUint32At(message, fieldsLength, static_cast<std::uint32_t>(message.size() - fieldsStart));
  // The body starts at a multiple of 8, so the alignment BusArguments worked out from its own
  // start still holds inside the message.
  Pad(message, 8);
  message.append(call.arguments.bytes());
  return message;
}

// Reads the wire format at positions counted from the message's start, which is where its
// alignment is counted from too. Every read checks its bounds.
class Reader {
 public:
  Reader(std::string_view bytes, bool bigEndian) : bytes_(bytes), bigEndian_(bigEndian) {}

  std::size_t position() const { return at_; }
  // Clamping keeps at_ from passing the end, so the subtractions of at_ from the size below cannot
  // wrap around.
  void Seek(std::size_t at) { at_ = std::min(at, bytes_.size()); }
  // Rounds up to the next multiple: position 13 with alignment 4 moves to 16. When that lies
  // beyond the end, the position stays where it was.
  bool Align(std::size_t alignment) {
    const std::size_t aligned = (at_ + alignment - 1) / alignment * alignment;
    if (aligned > bytes_.size()) {
      return false;
    }
    at_ = aligned;
    return true;
  }
  std::optional<unsigned char> Byte() {
    if (at_ >= bytes_.size()) {
      return std::nullopt;
    }
    return static_cast<unsigned char>(bytes_[at_++]);
  }
  std::optional<std::uint32_t> Uint32() {
    if (!Align(4) || bytes_.size() - at_ < 4) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const auto b = static_cast<unsigned char>(bytes_[at_ + static_cast<std::size_t>(i)]);
      // The sender chooses the byte order: the bytes 0, 0, 0, 1 are 1 in a big-endian message and
      // 16777216 in a little-endian one.
      value |= static_cast<std::uint32_t>(b) << (bigEndian_ ? 8 * (3 - i) : 8 * i);
    }
    at_ += 4;
    return value;
  }
  // A string or object path (length, bytes, zero byte).
  std::optional<std::string_view> String() {
    const auto length = Uint32();
    return length ? Terminated(*length) : std::nullopt;
  }
  // A signature (one-byte length, bytes, zero byte).
  std::optional<std::string_view> Signature() {
    const auto length = Byte();
    return length ? Terminated(*length) : std::nullopt;
  }

 private:
  // `length` bytes and the zero byte after them; nothing when the message ends first.
  std::optional<std::string_view> Terminated(std::size_t length) {
    if (bytes_.size() - at_ < length + 1) {
      return std::nullopt;
    }
    // The result is a view into the message's bytes, so it must be copied if it is to outlive
    // them.
    const std::string_view value = bytes_.substr(at_, length);
    at_ += length + 1;
    return value;
  }

  std::string_view bytes_;
  bool bigEndian_;
  std::size_t at_ = 0;
};

// One entry of an address list: a Unix socket's address, or nothing for another transport.
std::optional<sockaddr_un> UnixAddress(std::string_view entry, socklen_t& length) {
  if (entry.substr(0, 5) != "unix:") {
    return std::nullopt;
  }
  std::string_view rest = entry.substr(5);
  std::string path;
  bool abstract = false;
  bool found = false;
  // Goes through the comma-separated key=value pairs. Keys other than path and abstract, such as
  // guid, are skipped; if several usable ones appear, the last one counts.
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    const std::string_view key = pair.substr(0, equals);
    if (key != "path" && key != "abstract") {
      continue;
    }
    // Values are percent-escaped.
    std::string value;
    const std::string_view raw = pair.substr(equals + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        value.push_back(raw[i]);
        continue;
      }
      if (i + 2 >= raw.size()) {
        return std::nullopt;
      }
      // For example, "%2F" gives '/'. The end pointer shows whether both characters were taken as
      // hex digits; if not, the whole entry is given up.
      const std::string hex(raw.substr(i + 1, 2));
      char* end = nullptr;
      const long byte = std::strtol(hex.c_str(), &end, 16);
      if (end != hex.c_str() + 2) {
        return std::nullopt;
      }
      value.push_back(static_cast<char>(byte));
      i += 2;
    }
    path = value;
    abstract = key == "abstract";
    found = true;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name starts after a leading zero byte and so has one byte less room. The
  // comparison below also keeps one byte free, which ends a file path with a zero.
  const std::size_t room = sizeof address.sun_path - (abstract ? 1 : 0);
  if (!found || path.empty() || path.size() >= room || path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
  // The extra 1 is the closing zero of a path or the leading zero of an abstract name. The size of
  // the whole structure would not do for an abstract name, because its trailing zeros would become
  // part of the name.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

// Waits until `fd` is ready for `events` or the deadline passes or `cancel` becomes readable.
bool Wait(int fd, short events, BusClock::time_point deadline, int cancel) {
  // Each turn works out the remaining time anew, so an interrupted poll or one that ran its full
  // slice of at most 1000 ms does not extend the deadline. Rounding up keeps a last fraction of a
  // millisecond from becoming 0 and being taken for expiry.
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - BusClock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd fds[2] = {{fd, events, 0}, {cancel, POLLIN, 0}};
    const int ready =
        poll(fds, cancel >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) {
      return false;
    }
    if (ready > 0) {
      // A cancel wins even when fd is ready at the same moment. A negative cancel means there is
      // none, and poll is then given the first entry only.
      if (cancel >= 0 && (fds[1].revents & POLLIN) != 0) {
        return false;
      }
      // Errors and hang-ups count as ready too: the send or recv that follows then reports what
      // happened.
      return fds[0].revents != 0;
    }
  }
}

// The bus address that was in force before HideStalledSessionBus replaced the environment
// variable; empty until then.
struct HiddenBus {
  std::mutex mutex;
  std::optional<std::string> address;
};

// Allocated once and not destroyed, so it stays usable while the program exits.
HiddenBus& Hidden() {
  static HiddenBus& hidden = *new HiddenBus;
  return hidden;
}

}  // namespace

// Each of these methods extends the signature and the bytes together, so the two always describe
// the same values in the same order.
BusArguments& BusArguments::String(std::string_view value) {
  signature_.push_back('s');
  PutString(bytes_, value);
  return *this;
}

BusArguments& BusArguments::Uint32(std::uint32_t value) {
  signature_.push_back('u');
  PutUint32(bytes_, value);
  return *this;
}

BusArguments& BusArguments::Int32(std::int32_t value) {
  signature_.push_back('i');
  PutUint32(bytes_, static_cast<std::uint32_t>(value));
  return *this;
}

BusArguments& BusArguments::StringArray(const std::vector<std::string>& values) {
  signature_.append("as");
  PutUint32(bytes_, 0);
  // Taken after PutUint32, because that may have padded first. With 5 bytes present, the length
  // lands at 8 and the buffer ends at 12, so 12 - 4 finds it.
  const std::size_t length = bytes_.size() - 4;
  const std::size_t start = bytes_.size();
  for (const std::string& value : values) {
    PutString(bytes_, value);
  }
  SetUint32At(bytes_, length, static_cast<std::uint32_t>(bytes_.size() - start));
  return *this;
}

BusArguments& BusArguments::StringDictionary(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  signature_.append("a{sv}");
  PutUint32(bytes_, 0);
  const std::size_t length = bytes_.size() - 4;
  // The padding to the first entry's alignment is not part of the array's length.
  Pad(bytes_, 8);
  const std::size_t start = bytes_.size();
  for (const auto& [key, value] : entries) {
    // Each entry is a structure aligned to 8. From the second entry on this padding lies after
    // start and is counted in the array's length.
    Pad(bytes_, 8);
    PutString(bytes_, key);
    // The value is a variant, so it carries its own signature in front of it.
    PutSignature(bytes_, "s");
    PutString(bytes_, value);
  }
  SetUint32At(bytes_, length, static_cast<std::uint32_t>(bytes_.size() - start));
  return *this;
}

// A received message, cut down to what matching and reading a reply needs. The body is kept in the
// sender's byte order, which is why bigEndian travels with it.
struct BusConnection::Message {
  char type = 0;
  std::optional<std::uint32_t> replySerial;
  std::string signature;
  std::string body;
  bool bigEndian = false;
};

// Tries the entries of the list in order. Entries that are no usable Unix address or cannot be
// connected are passed over, but once a socket has connected, a failed login ends the search. The
// deadline covers the whole attempt.
std::optional<BusConnection> BusConnection::Open(std::string_view address,
                                                 BusClock::time_point deadline, int cancel) {
  while (!address.empty()) {
    const std::size_t semicolon = address.find(';');
    const std::string_view entry = address.substr(0, semicolon);
    address =
        semicolon == std::string_view::npos ? std::string_view() : address.substr(semicolon + 1);
    socklen_t length = 0;
    const std::optional<sockaddr_un> where = UnixAddress(entry, length);
    if (!where) {
      continue;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      return std::nullopt;
    }
    // The connection owns the descriptor from here on, so every way out of this turn closes it
    // unless the connection is returned.
    BusConnection connection(fd);
    // A Unix socket's connect does not wait: it succeeds, or fails at once (no listener, or a
    // backlog that a stopped daemon no longer empties).
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*where), length) != 0) {
      continue;
    }
    if (connection.Authenticate(deadline, cancel)) {
      return connection;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The source is left with -1, so only one of the two objects closes the descriptor. The serial
// moves along, so numbering goes on where it was.
BusConnection::BusConnection(BusConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      serial_(other.serial_),
      incoming_(std::move(other.incoming_)) {}

BusConnection& BusConnection::operator=(BusConnection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    serial_ = other.serial_;
    incoming_ = std::move(other.incoming_);
  }
  return *this;
}

BusConnection::~BusConnection() {
  Close();
}

// May be called repeatedly: a closed connection has fd_ at -1. Dropping the buffered bytes keeps
// half a message from being taken for the start of another.
void BusConnection::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  incoming_.clear();
}

bool BusConnection::WriteAll(std::string_view bytes, BusClock::time_point deadline, int cancel) {
  while (!bytes.empty()) {
    // Sending is tried first, and the deadline and cancel are looked at only when the socket is
    // full. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
    // could end the program.
    const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        Wait(fd_, POLLOUT, deadline, cancel)) {
      continue;
    }
    return false;
  }
  return true;
}

// Appends whatever one recv delivers, which may be part of a message or several; callers loop
// until they have enough.
bool BusConnection::ReadMore(BusClock::time_point deadline, int cancel) {
  for (;;) {
    char buffer[4096];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got > 0) {
      incoming_.append(buffer, static_cast<std::size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        Wait(fd_, POLLIN, deadline, cancel)) {
      continue;
    }
    return false;  // end of stream, an error, the deadline or the cancel
  }
}

std::optional<std::string> BusConnection::ReadLine(BusClock::time_point deadline, int cancel) {
  for (;;) {
    const std::size_t end = incoming_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = incoming_.substr(0, end);
      // Only the line and its CR LF are removed. Anything after them stays for the next read.
      incoming_.erase(0, end + 2);
      return line;
    }
    // The bound stops a peer that never ends its line from growing the buffer without limit.
    if (incoming_.size() > 1024 || !ReadMore(deadline, cancel)) {
      return std::nullopt;
    }
  }
}

bool BusConnection::Authenticate(BusClock::time_point deadline, int cancel) {
  // EXTERNAL: the server knows our user from the socket; we name it in hex of its decimal text.
  std::string auth("\0AUTH EXTERNAL ", 15);
  static const char kHex[] = "0123456789abcdef";
  for (const char c : std::to_string(geteuid())) {
    // User 1000 is the text "1000", whose characters are 0x31, 0x30, 0x30, 0x30, so "31303030" is
    // sent.
    auth.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xF]);
    auth.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
  }
  auth.append("\r\n");
  if (!WriteAll(auth, deadline, cancel)) {
    Close();
    return false;
  }
  const std::optional<std::string> answer = ReadLine(deadline, cancel);
  if (!answer || answer->rfind("OK ", 0) != 0) {
    Close();
    return false;
  }
  // The bus expects Hello as the first call on a new connection, before it accepts others, so it
  // belongs to the login. BEGIN has no answer of its own, which lets both go out in one write.
  BusCall hello{.destination = "org.freedesktop.DBus",
                .path = "/org/freedesktop/DBus",
                .interface = "org.freedesktop.DBus",
                .member = "Hello",
                .arguments = {}};
  const std::uint32_t serial = ++serial_;
  if (!WriteAll("BEGIN\r\n" + Marshal(kMethodCall, serial, hello), deadline, cancel)) {
    Close();
    return false;
  }
  const std::optional<BusReply> reply = AwaitReply(serial, deadline, cancel);
  if (!reply || reply->error) {
    Close();
    return false;
  }
  return true;
}

// Takes exactly one message off incoming_. On failure the buffer may hold part of a message, so
// the caller must close the connection.
std::optional<BusConnection::Message> BusConnection::ReadMessage(BusClock::time_point deadline,
                                                                 int cancel) {
  while (incoming_.size() < 16) {
    if (!ReadMore(deadline, cancel)) {
      return std::nullopt;
    }
  }
  const char endian = incoming_[0];
  if (endian != 'l' && endian != 'B') {
    return std::nullopt;
  }
  Message message;
  message.bigEndian = endian == 'B';
  message.type = incoming_[1];
  Reader fixed(std::string_view(incoming_).substr(0, 16), message.bigEndian);
  fixed.Seek(4);
  // These reads cannot come back empty: 16 bytes are present, and positions 4, 8 and 12 are
  // already aligned.
  const std::uint32_t bodyLength = *fixed.Uint32();
  fixed.Uint32();  // serial
  const std::uint32_t fieldsLength = *fixed.Uint32();
  // The header is padded to a multiple of 8 before the body: 61 bytes of fields end at 77, and the
  // body starts at 80.
  const std::size_t headerLength = (16 + std::size_t{fieldsLength} + 7) / 8 * 8;
  // Checked before waiting for the rest, so a huge announced length cannot make the buffer grow to
  // match.
  if (fieldsLength > kMaxMessageBytes || bodyLength > kMaxMessageBytes ||
      headerLength + bodyLength > kMaxMessageBytes) {
    return std::nullopt;
  }
  const std::size_t total = headerLength + bodyLength;
  while (incoming_.size() < total) {
    if (!ReadMore(deadline, cancel)) {
      return std::nullopt;
    }
  }
  const std::string bytes = incoming_.substr(0, total);
  incoming_.erase(0, total);
  // The view ends with the fields, so a damaged field length cannot make a read run on into the
  // body.
  Reader fields(std::string_view(bytes).substr(0, 16 + fieldsLength), message.bigEndian);
  fields.Seek(16);
  while (fields.position() < 16 + std::size_t{fieldsLength}) {
    if (!fields.Align(8)) {
      return std::nullopt;
    }
    const auto code = fields.Byte();
    const auto type = fields.Signature();
    if (!code || !type || type->size() != 1) {
      return std::nullopt;
    }
    switch ((*type)[0]) {
      case 'u': {
        const auto value = fields.Uint32();
        if (!value) {
          return std::nullopt;
        }
        // Only the reply serial and the signature are kept. The other fields are still read in
        // full, as that is the only way to find where the next one starts.
        if (*code == kFieldReplySerial) {
          message.replySerial = *value;
        }
        break;
      }
      case 's':
      case 'o':
        if (!fields.String()) {
          return std::nullopt;
        }
        break;
      case 'g': {
        const auto value = fields.Signature();
        if (!value) {
          return std::nullopt;
        }
        if (*code == kFieldSignature) {
          message.signature = std::string(*value);
        }
        break;
      }
      default:
        return std::nullopt;  // no header field of the protocol has another type
    }
  }
  // Cut at a multiple of 8, so a Reader that starts at 0 in the body finds the same alignment as
  // in the whole message.
  message.body = bytes.substr(headerLength);
  return message;
}

// Reads on until the answer to `serial` arrives, dropping everything else. The one deadline covers
// all the messages in between, as long as reading them has to wait.
std::optional<BusReply> BusConnection::AwaitReply(std::uint32_t serial,
                                                  BusClock::time_point deadline, int cancel) {
  for (;;) {
    const std::optional<Message> message = ReadMessage(deadline, cancel);
    if (!message) {
      Close();
      return std::nullopt;
    }
    // A message without a reply serial compares unequal to any number and is skipped as well.
    if ((message->type != kMethodReturn && message->type != kError) ||
        message->replySerial != serial) {
      continue;  // a signal (NameAcquired), or a late answer to an earlier call
    }
    BusReply reply;
    reply.error = message->type == kError;
    // Only a leading unsigned 32-bit value is extracted; for other replies uint32 stays empty. An
    // error reply is still an answer: it comes back with error set, and the connection stays open.
    if (!reply.error && !message->signature.empty() && message->signature[0] == 'u') {
      Reader body(message->body, message->bigEndian);
      reply.uint32 = body.Uint32();
    }
    return reply;
  }
}

// An empty result means the exchange itself failed and the connection is closed; further calls
// then return at once. An error sent by the called service arrives as a reply instead.
std::optional<BusReply> BusConnection::Call(const BusCall& call, BusClock::time_point deadline,
                                            int cancel) {
  if (fd_ < 0) {
    return std::nullopt;
  }
  const std::uint32_t serial = ++serial_;
  if (!WriteAll(Marshal(kMethodCall, serial, call), deadline, cancel)) {
    Close();
    return std::nullopt;
  }
  std::optional<BusReply> reply = AwaitReply(serial, deadline, cancel);
  if (!reply) {
    Close();
  }
  return reply;
}

// The remembered address comes first, as the variable no longer names the real bus after hiding.
// Without either, XDG_RUNTIME_DIR=/run/user/1000 gives "unix:path=/run/user/1000/bus". Empty means
// no address is known.
std::string SessionBusAddress() {
  {
    std::lock_guard lock(Hidden().mutex);
    if (Hidden().address) {
      return *Hidden().address;
    }
  }
  if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS"); given && *given) {
    return given;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::string("unix:path=") + runtime + "/bus";
  }
  return {};
}

// Blocks for up to about `limit` while it tries a full login, and drops the connection again at
// once. Returns true only when the bus was hidden.
bool HideStalledSessionBus(std::chrono::milliseconds limit) {
  const std::string address = SessionBusAddress();
  if (address.empty()) {
    return false;
  }
  // A bus that is not there, or refuses us, fails the GUI library's connection at once as it
  // fails this one, and needs no hiding: only one that runs out the time does.
  const BusClock::time_point deadline = BusClock::now() + limit;
  if (BusConnection::Open(address, deadline).has_value() || BusClock::now() < deadline) {
    return false;
  }
  {
    // Keeps the real address before the variable is replaced, so SessionBusAddress can go on
    // returning it.
    std::lock_guard lock(Hidden().mutex);
    Hidden().address = address;
  }
  // An address that fails at once: nothing listens at a path that cannot exist.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvaro-session-bus-not-answering", 1);
  return true;
}

}  // namespace kelvaro::platform
