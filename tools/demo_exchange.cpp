// kelvaro-demo-exchange: a stand-in for the exchange centre's inventory service, for running the
// program without the real one and for tests and load tests.
//
// It answers POST /exchangecenter/orderCheckInventory.jhtml with {"invent":N}, N following a
// stock schedule, and can add latency or misbehave (a status code, a body of its own, a stall, a
// connection reset). It listens on 127.0.0.1 only and never connects anywhere.
//
// With --tag-replies every reply names itself: {"invent":-N} for the Nth inventory request (a
// stock below zero, so nothing rings), and the moment its last byte went to the kernel is kept on
// the machine's monotonic clock, for a client to tell how long the reply took to become its log
// line (GET /demo/reply-times).
//
// Each connection gets a thread of its own, up to --max-connections; past that, new connections
// wait in the listen queue. Threads that wait (latency, stall, keep-alive) wake at once on
// SIGTERM or SIGINT, so the server always ends promptly and cleanly.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define KELVARO_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVARO_TSAN_BUILD 1
#endif
#endif

#ifdef KELVARO_TSAN_BUILD
// The HTTP library is a prebuilt shared library, not instrumented: ThreadSanitizer cannot see
// the acquire on the inline fast path of its function-local statics, and reports the first
// connection's lazy initialisation as racing with the reads of every later one. Races in our
// own code are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kInventoryPath = "/exchangecenter/orderCheckInventory.jhtml";
constexpr const char* kStatsPath = "/demo/stats";
constexpr const char* kReplyTimesPath = "/demo/reply-times";
constexpr const char* kHost = "127.0.0.1";
constexpr int kDefaultPort = 18080;
constexpr int kListenBacklog = 4096;  // the kernel caps it at net.core.somaxconn
constexpr int kDefaultMaxConnections = 2048;
constexpr int kMaxMaxConnections = 16384;
constexpr long kMaxLatencyMs = 10L * 60 * 1000;
constexpr std::size_t kMaxBodyFileBytes = 16u << 20;
constexpr std::size_t kMaxRequestBodyBytes = 64u << 10;
constexpr std::size_t kMaxRecordedBodyBytes = 4u << 10;
constexpr std::size_t kKeepAliveRequests = 100;
// Reply times kept until a client takes them; past this, further ones are counted, not kept.
constexpr std::size_t kMaxReplyTimes = std::size_t{1} << 20;
constexpr auto kKeepAliveIdle = 5s;
constexpr auto kReadTimeout = 5s;
constexpr auto kWriteTimeout = 5s;
constexpr auto kPollSlice = 50ms;  // how often waiting threads look at the stop flag

const char kUsage[] = R"(Usage: kelvaro-demo-exchange [options]

A demo exchange centre on 127.0.0.1. It answers
  POST /exchangecenter/orderCheckInventory.jhtml   with {"invent":N}
  GET  /demo/stats                                 with its counters as JSON
  GET  /demo/reply-times                           with --tag-replies: "N NANOSECONDS" lines
                                                   for the replies written since the last call
The first line on stdout is "listening on 127.0.0.1:PORT". On SIGTERM or SIGINT it stops,
prints "requests: N" (inventory requests received) and exits with status 0.

Options:
  --port N             port to listen on (default 18080; 0 picks a free one)
  --stock SCHEDULE     the stock over time: VALUE@SECONDS,... with ascending times counted
                       from start-up, for example 0@0,3@10 (0 at first, 3 from the tenth
                       second on). A VALUE alone means VALUE@0; before the first time the stock
                       is 0. VALUE is a JSON number, null, true, false or a short string in
                       double quotes ("3"). Default: 0
  --cycle SECONDS      repeat the schedule every SECONDS (longer than its last time), for
                       example --stock 0@0,1@30,0@31 --cycle 60 restocks for one second a minute
  --latency MS         wait MS milliseconds before answering (default 0)
  --status CODE        answer with this HTTP status instead of 200
  --body TEXT          answer with TEXT instead of {"invent":N}
  --body-file PATH     answer with the bytes of PATH (read once at start-up, at most 16 MiB)
  --content-type TYPE  the reply's Content-Type (default application/json;charset=UTF-8)
  --stall              read each inventory request and never answer it
  --reset              read each inventory request and reset the connection (TCP RST)
  --tag-replies        answer the Nth inventory request with {"invent":-N} and keep the
                       moment each reply was written (CLOCK_MONOTONIC, once its last byte was
                       handed to the kernel); GET /demo/reply-times takes them
  --max-connections N  connections served at once (default 2048); more wait to be accepted
  --exit-with-parent   stop when the process that started this one ends
  --help               show this text
)";

// ---- stop flag -----------------------------------------------------------------------------

class StopFlag {
 public:
  void Set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  // Read by every waiting connection many times a second, so without the lock.
  bool IsSet() const { return set_.load(); }
  // Waits for `duration` or until the flag is set; true when it is set.
  bool WaitFor(Clock::duration duration) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, duration, [&] { return set_.load(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> set_{false};
};

StopFlag stopping;

// ---- options -------------------------------------------------------------------------------

struct StockStep {
  double fromSeconds = 0;
  std::string json;
};

enum class Fault { None, Stall, Reset };

struct Options {
  int port = kDefaultPort;
  std::vector<StockStep> schedule{{0, "0"}};
  double cycleSeconds = 0;  // 0: the schedule runs once
  long latencyMs = 0;
  std::optional<int> status;
  std::optional<std::string> body;
  std::string contentType = "application/json;charset=UTF-8";
  Fault fault = Fault::None;
  int maxConnections = kDefaultMaxConnections;
  bool exitWithParent = false;
  bool tagReplies = false;
};

struct UsageError {
  std::string message;
};

// A JSON number as the grammar has it: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view text) {
  std::size_t at = 0;
  auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      ++at;
    }
    return at - from;
  };
  if (at < text.size() && text[at] == '-') {
    ++at;
  }
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (digits() == 0) {
    return false;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (digits() == 0) {
      return false;
    }
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      ++at;
    }
    if (digits() == 0) {
      return false;
    }
  }
  return at == text.size();
}

// A short JSON string of printable ASCII that needs no escapes.
bool IsPlainJsonString(std::string_view text) {
  if (text.size() < 2 || text.size() > 66 || text.front() != '"' || text.back() != '"') {
    return false;
  }
  return std::all_of(text.begin() + 1, text.end() - 1,
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

bool IsJsonScalar(const std::string& text) {
  return text == "null" || text == "true" || text == "false" || IsJsonNumber(text) ||
         IsPlainJsonString(text);
}

template <typename Number>
Number ParseNumber(const std::string& text, Number low, Number high, const char* what) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    throw UsageError{std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + text + "'"};
  }
  return value;
}

// Seconds with up to seven whole digits and six decimals: 10, 2.5.
double ParseSeconds(const std::string& text) {
  const std::size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? "1" : text.substr(point + 1);
  auto allDigits = [](const std::string& part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || whole.size() > 7 || fraction.empty() || fraction.size() > 6 ||
      !allDigits(whole) || !allDigits(fraction)) {
    throw UsageError{"a time must be seconds such as 10 or 2.5, not '" + text + "'"};
  }
  return std::stod(text);
}

std::vector<StockStep> ParseSchedule(const std::string& text) {
  std::vector<StockStep> schedule;
  std::stringstream entries(text);
  std::string entry;
  while (std::getline(entries, entry, ',')) {
    StockStep step;
    const std::size_t at = entry.rfind('@');
    step.json = entry.substr(0, at);
    step.fromSeconds = at == std::string::npos ? 0 : ParseSeconds(entry.substr(at + 1));
    if (!IsJsonScalar(step.json)) {
      throw UsageError{
          "a stock must be a JSON number, null, true, false or a short string in "
          "double quotes, not '" +
          step.json + "'"};
    }
    if (!schedule.empty() && step.fromSeconds <= schedule.back().fromSeconds) {
      throw UsageError{"the times in the stock schedule must ascend"};
    }
    schedule.push_back(step);
  }
  if (schedule.empty() || text.empty() || text.back() == ',') {
    throw UsageError{"the stock schedule is empty or ends in a comma"};
  }
  if (schedule.size() > 10000) {
    throw UsageError{"the stock schedule has more than 10000 entries"};
  }
  return schedule;
}

std::string ReadBodyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw UsageError{"cannot read the body file '" + path + "'"};
  }
  std::string body;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    body.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (body.size() > kMaxBodyFileBytes) {
      throw UsageError{"the body file '" + path + "' is larger than 16 MiB"};
    }
  }
  return body;
}

// Returns nothing when --help was asked for.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  std::optional<std::string> bodyText;
  std::optional<std::string> bodyFile;
  bool stall = false;
  bool reset = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::optional<std::string> inlineValue;
    if (const std::size_t equals = name.find('=');
        name.rfind("--", 0) == 0 && equals != std::string::npos) {
      inlineValue = name.substr(equals + 1);
      name.resize(equals);
    }
    auto value = [&]() -> std::string {
      if (inlineValue) {
        return *inlineValue;
      }
      if (i + 1 >= argc) {
        throw UsageError{name + " needs a value"};
      }
      return argv[++i];
    };
    auto flag = [&] {
      if (inlineValue) {
        throw UsageError{name + " takes no value"};
      }
    };
    if (name == "--help" || name == "-h") {
      return std::nullopt;
    } else if (name == "--port") {
      options.port = ParseNumber<int>(value(), 0, 65535, "--port");
    } else if (name == "--stock") {
      options.schedule = ParseSchedule(value());
    } else if (name == "--cycle") {
      options.cycleSeconds = ParseSeconds(value());
      if (options.cycleSeconds <= 0) {
        throw UsageError{"--cycle must be longer than 0 seconds"};
      }
    } else if (name == "--latency") {
      options.latencyMs = ParseNumber<long>(value(), 0, kMaxLatencyMs, "--latency");
    } else if (name == "--status") {
      options.status = ParseNumber<int>(value(), 100, 599, "--status");
    } else if (name == "--body") {
      bodyText = value();
    } else if (name == "--body-file") {
      bodyFile = value();
    } else if (name == "--content-type") {
      options.contentType = value();
      if (options.contentType.find_first_of("\r\n") != std::string::npos) {
        throw UsageError{"--content-type must be one line"};
      }
    } else if (name == "--stall") {
      flag();
      stall = true;
    } else if (name == "--reset") {
      flag();
      reset = true;
    } else if (name == "--max-connections") {
      options.maxConnections =
          ParseNumber<int>(value(), 1, kMaxMaxConnections, "--max-connections");
    } else if (name == "--exit-with-parent") {
      flag();
      options.exitWithParent = true;
    } else if (name == "--tag-replies") {
      flag();
      options.tagReplies = true;
    } else {
      throw UsageError{"unknown option '" + name + "'"};
    }
  }
  if (options.cycleSeconds > 0 && options.cycleSeconds <= options.schedule.back().fromSeconds) {
    throw UsageError{"--cycle must be longer than the stock schedule's last time"};
  }
  if (bodyText && bodyFile) {
    throw UsageError{"--body and --body-file exclude each other"};
  }
  if (stall && reset) {
    throw UsageError{"--stall and --reset exclude each other"};
  }
  if (options.tagReplies && (stall || reset || bodyText || bodyFile)) {
    throw UsageError{"--tag-replies answers with its own body, so it takes no other"};
  }
  if ((stall || reset) && (bodyText || bodyFile || options.status)) {
    throw UsageError{"--stall and --reset never answer, so they take no --status or body"};
  }
  options.fault = stall ? Fault::Stall : reset ? Fault::Reset : Fault::None;
  if (bodyFile) {
    options.body = ReadBodyFile(*bodyFile);
  } else if (bodyText) {
    options.body = *bodyText;
  }
  return options;
}

// ---- counters ------------------------------------------------------------------------------

struct Counters {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::int64_t> inFlight{0};
  std::atomic<std::int64_t> peakInFlight{0};
  std::mutex lastMutex;
  std::string lastBody;
  std::string lastContentType;
  // --tag-replies: the tag of each reply written and when, until GET /demo/reply-times.
  std::atomic<std::uint64_t> tags{0};
  std::mutex replyTimesMutex;
  std::vector<std::pair<std::uint64_t, std::int64_t>> replyTimes;
  std::uint64_t replyTimesDropped = 0;
};

std::int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// ---- connections ---------------------------------------------------------------------------

bool WaitForSocket(int sock, short events, Clock::duration timeout, bool wakeOnStop) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (wakeOnStop && stopping.IsSet()) {
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd fd{sock, events, 0};
    const int ready = ::poll(&fd, 1,
                             static_cast<int>(std::min<std::int64_t>(
                                 left.count(), std::chrono::milliseconds(kPollSlice).count())));
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

// One accepted connection, as the HTTP layer reads and writes it. A handler can have the
// connection dropped without an answer (abandon) or reset.
class Connection : public httplib::Stream {
 public:
  explicit Connection(int sock) : sock_(sock) {}

  bool is_readable() const override {
    return WaitForSocket(sock_, POLLIN, kReadTimeout, /*wakeOnStop=*/true);
  }
  bool is_writable() const override {
    return !abandoned && WaitForSocket(sock_, POLLOUT, kWriteTimeout, /*wakeOnStop=*/false);
  }
  ssize_t read(char* data, size_t size) override {
    if (!is_readable()) {
      return -1;
    }
    ssize_t n;
    do {
      n = ::recv(sock_, data, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t write(const char* data, size_t size) override {
    if (!is_writable()) {
      return -1;
    }
    ssize_t n;
    do {
      n = ::send(sock_, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

  bool abandoned = false;
  bool reset = false;
  std::uint64_t tag = 0;  // the tagged reply being answered, 0 for none

 private:
  template <typename Query>
  void Address(Query query, std::string& ip, int& port) const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    char text[INET_ADDRSTRLEN] = "";
    if (query(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET) {
      ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
      port = ntohs(address.sin_port);
    }
    ip = text;
  }

  int sock_;
};

thread_local Connection* currentConnection = nullptr;

class DemoServer : public httplib::Server {
 public:
  explicit DemoServer(Counters& counters) : counters_(counters) {}

  int listeningSocket() const { return svr_sock_; }

 private:
  // Our own connection loop, so that handlers can stall or reset the connection they serve and
  // every wait watches the stop flag.
  bool process_and_close_socket(socket_t sock) override {
    counters_.connections.fetch_add(1);
    Connection connection(sock);
    currentConnection = &connection;
    bool ok = true;
    for (std::size_t left = kKeepAliveRequests; left > 0; --left) {
      if (!WaitForSocket(sock, POLLIN, kKeepAliveIdle, /*wakeOnStop=*/true)) {
        break;
      }
      bool closed = false;
      ok = process_request(connection, left == 1 || stopping.IsSet(), closed, nullptr);
      if (connection.tag != 0) {
        // The whole reply has gone to the kernel (the last send returned).
        RecordReplyTime(connection.tag, ok && !connection.abandoned);
        connection.tag = 0;
      }
      if (!ok || closed || connection.abandoned) {
        break;
      }
    }
    currentConnection = nullptr;
    if (connection.reset) {
      // Closing with a zero linger time sends RST instead of FIN.
      linger hard{1, 0};
      ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
      ::shutdown(sock, SHUT_RDWR);
    }
    ::close(sock);
    return ok;
  }

  void RecordReplyTime(std::uint64_t tag, bool written) {
    const std::int64_t at = MonotonicNanoseconds();
    if (!written) {
      return;
    }
    std::lock_guard lock(counters_.replyTimesMutex);
    if (counters_.replyTimes.size() < kMaxReplyTimes) {
      counters_.replyTimes.emplace_back(tag, at);
    } else {
      ++counters_.replyTimesDropped;
    }
  }

  Counters& counters_;
};

// A thread for each connection, at most `limit` at a time. The accept loop waits here when all
// are taken, which leaves further connections in the kernel's listen queue.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t limit) : limit_(limit) {}

  void enqueue(std::function<void()> work) override {
    std::unique_lock lock(mutex_);
    while (active_ >= limit_ && !stopping.IsSet()) {
      freed_.wait_for(lock, kPollSlice);
    }
    std::vector<std::thread> done = TakeFinished();
    if (active_ >= limit_) {
      // Shutting down: the connection closes at once, run it here.
      lock.unlock();
      work();
    } else {
      ++active_;
      const std::uint64_t id = nextId_++;
      threads_.emplace(id, std::thread([this, id, work = std::move(work)] {
                         work();
                         std::lock_guard finishing(mutex_);
                         --active_;
                         finished_.push_back(id);
                         freed_.notify_all();
                       }));
      lock.unlock();
    }
    for (std::thread& thread : done) {
      thread.join();
    }
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return active_ == 0; });
    std::vector<std::thread> done = TakeFinished();
    lock.unlock();
    for (std::thread& thread : done) {
      thread.join();
    }
  }

 private:
  // Called with mutex_ held. A thread is in finished_ only once it is past its last use of
  // mutex_, so joining it cannot wait on us.
  std::vector<std::thread> TakeFinished() {
    std::vector<std::thread> done;
    for (std::uint64_t id : finished_) {
      auto found = threads_.find(id);
      done.push_back(std::move(found->second));
      threads_.erase(found);
    }
    finished_.clear();
    return done;
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t active_ = 0;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
};

// ---- handlers ------------------------------------------------------------------------------

class Exchange {
 public:
  Exchange(const Options& options, Counters& counters)
      : options_(options), counters_(counters), start_(Clock::now()) {}

  void Inventory(const httplib::Request& request, httplib::Response& response) {
    counters_.requests.fetch_add(1);
    {
      std::lock_guard lock(counters_.lastMutex);
      counters_.lastBody = request.body.substr(0, kMaxRecordedBodyBytes);
      counters_.lastContentType = request.get_header_value("Content-Type");
    }
    const std::int64_t inFlight = counters_.inFlight.fetch_add(1) + 1;
    std::int64_t peak = counters_.peakInFlight.load();
    while (peak < inFlight && !counters_.peakInFlight.compare_exchange_weak(peak, inFlight)) {
    }
    Answer(response);
    counters_.inFlight.fetch_sub(1);
  }

  void Stats(const httplib::Request&, httplib::Response& response) {
    std::ostringstream json;
    json << "{\"requests\":" << counters_.requests.load()
         << ",\"answered\":" << counters_.answered.load()
         << ",\"in_flight\":" << counters_.inFlight.load()
         << ",\"peak_in_flight\":" << counters_.peakInFlight.load()
         << ",\"connections\":" << counters_.connections.load() << ",\"uptime_ms\":" << ElapsedMs();
    {
      std::lock_guard lock(counters_.lastMutex);
      json << ",\"last_content_type\":" << JsonString(counters_.lastContentType)
           << ",\"last_body\":" << JsonString(counters_.lastBody);
    }
    json << "}";
    response.set_content(json.str(), "application/json;charset=UTF-8");
  }

  // Takes the reply times kept so far: "TAG NANOSECONDS" lines, then "dropped N".
  void ReplyTimes(const httplib::Request&, httplib::Response& response) {
    std::vector<std::pair<std::uint64_t, std::int64_t>> taken;
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(counters_.replyTimesMutex);
      taken.swap(counters_.replyTimes);
      dropped = std::exchange(counters_.replyTimesDropped, 0);
    }
    std::string text;
    text.reserve(taken.size() * 24 + 16);
    for (const auto& [tag, at] : taken) {
      text += std::to_string(tag);
      text += ' ';
      text += std::to_string(at);
      text += '\n';
    }
    text += "dropped " + std::to_string(dropped) + "\n";
    response.set_content(text, "text/plain");
  }

 private:
  void Answer(httplib::Response& response) {
    Connection* connection = currentConnection;
    if (options_.latencyMs > 0 && stopping.WaitFor(std::chrono::milliseconds(options_.latencyMs))) {
      Abandon(connection);
      return;
    }
    switch (options_.fault) {
      case Fault::Stall:
        while (!stopping.WaitFor(1h)) {
        }
        Abandon(connection);
        return;
      case Fault::Reset:
        if (connection != nullptr) {
          connection->reset = true;
        }
        Abandon(connection);
        return;
      case Fault::None:
        break;
    }
    const std::int64_t elapsedMs = ElapsedMs();
    response.status = options_.status.value_or(200);
    response.set_header("X-Demo-Elapsed-Ms", std::to_string(elapsedMs));
    std::string stock;
    if (options_.tagReplies) {
      const std::uint64_t tag = counters_.tags.fetch_add(1) + 1;
      if (connection != nullptr) {
        connection->tag = tag;
      }
      stock = std::to_string(tag);
      stock.insert(stock.begin(), '-');
    } else {
      stock = StockAt(elapsedMs / 1000.0);
    }
    response.set_content(options_.body ? *options_.body : "{\"invent\":" + stock + "}",
                         options_.contentType);
    counters_.answered.fetch_add(1);
  }

  static void Abandon(Connection* connection) {
    if (connection != nullptr) {
      connection->abandoned = true;
    }
  }

  std::string StockAt(double seconds) const {
    if (options_.cycleSeconds > 0) {
      seconds = std::fmod(seconds, options_.cycleSeconds);
    }
    std::string stock = "0";
    for (const StockStep& step : options_.schedule) {
      if (step.fromSeconds > seconds) {
        break;
      }
      stock = step.json;
    }
    return stock;
  }

  std::int64_t ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }

  const Options& options_;
  Counters& counters_;
  const Clock::time_point start_;
};

// Only SO_REUSEADDR: the library's default adds SO_REUSEPORT, which would let a second server
// share a port that is taken instead of failing to start.
void SocketOptions(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // A reply goes out as its headers and then its body. With Nagle's algorithm the body waits for
  // the client's acknowledgement of the headers, which a client on a kept-alive connection
  // delays by up to 40 ms. Accepted connections inherit this from the listening socket.
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> parsed;
  try {
    parsed = ParseOptions(argc, argv);
  } catch (const UsageError& error) {
    std::cerr << "kelvaro-demo-exchange: " << error.message << " (see --help)\n";
    return 2;
  }
  if (!parsed) {
    std::cout << kUsage;
    return 0;
  }
  const Options options = *parsed;

  // Every thread started from here on inherits the blocked signals; one thread takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  if (options.exitWithParent) {
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
      kill(getpid(), SIGTERM);
    }
  }

  // Each connection takes a descriptor; raise the soft limit towards the hard one if needed.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0) {
    const rlim_t wanted = static_cast<rlim_t>(options.maxConnections) + 64;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
      files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
      setrlimit(RLIMIT_NOFILE, &files);
    }
  }

  Counters counters;
  Exchange exchange(options, counters);
  DemoServer server(counters);
  server.set_socket_options(SocketOptions);
  server.set_payload_max_length(kMaxRequestBodyBytes);
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(kKeepAliveIdle).count());
  server.new_task_queue = [&] { return new ConnectionThreads(options.maxConnections); };
  server.Post(kInventoryPath, [&](const httplib::Request& request, httplib::Response& response) {
    exchange.Inventory(request, response);
  });
  server.Get(kStatsPath, [&](const httplib::Request& request, httplib::Response& response) {
    exchange.Stats(request, response);
  });
  server.Get(kReplyTimesPath, [&](const httplib::Request& request, httplib::Response& response) {
    exchange.ReplyTimes(request, response);
  });

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(kHost);
  } else if (!server.bind_to_port(kHost, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "kelvaro-demo-exchange: cannot listen on " << kHost << ":" << options.port << " ("
              << std::strerror(errno) << ")\n";
    return 1;
  }
  ::listen(server.listeningSocket(), kListenBacklog);
  std::cout << "listening on " << kHost << ":" << port << std::endl;

  std::atomic<bool> served{false};
  std::thread signalWaiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    stopping.Set();
    // stop() does nothing until the accept loop runs, so keep at it until the loop has ended.
    while (!served) {
      server.stop();
      std::this_thread::sleep_for(10ms);
    }
  });

  const bool clean = server.listen_after_bind() || stopping.IsSet();
  served = true;
  if (!stopping.IsSet()) {
    stopping.Set();
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
  }
  signalWaiter.join();
  std::cout << "requests: " << counters.requests.load() << std::endl;
  return clean ? 0 : 1;
}
