// TestHttpServer: a loopback HTTP/1.1 server that tests start on an ephemeral port.
//
// It records every request it reads (method, target exactly as in the request line, headers in
// order, the decoded body and the raw head) and answers each one with the Reply its handler
// returns. A Reply is an ordinary answer or a fault: stall, reset, close, trickle, an endless
// body or raw bytes. Because it records the target as sent, it also serves as an HTTP proxy in
// tests: a client configured to use it sends the absolute URL and its Proxy-Authorization header
// here, and Forward() relays such a request to the origin server.
//
// Written on plain POSIX sockets so that every fault is under the test's control; the optional
// TLS mode (StartTls) presents a self-signed certificate made at run time.
//
//   TestHttpServer server;
//   ASSERT_TRUE(server.Start());
//   server.SetHandler([](const RecordedRequest& r) { return Reply::Ok("hello"); });
//   ... request server.url("/path") ...
//   EXPECT_EQ(server.requests().at(0).method, "GET");
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kelvaro::test {

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct RecordedRequest {
  std::string method;
  std::string target;   // as in the request line: "/p?q", or "http://host:port/p" through a proxy
  std::string version;  // "HTTP/1.1"
  std::vector<HttpHeader> headers;  // in the order received, names as sent
  std::string body;                 // the body, de-chunked
  std::string head;    // request line and header lines as received, blank line included
  int connection = 0;  // 1-based number of the connection that carried the request
  bool tls = false;

  // The first value of a header (names compare case-insensitively), nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
  int HeaderCount(std::string_view name) const;
  // The target's path without the query, also for an absolute target.
  std::string Path() const;
};

struct Reply {
  enum class Action {
    Answer,   // status line, headers and body
    Stall,    // read the request, never answer; the connection stays open until the client goes
    Reset,    // send `body` (may be empty) unframed, then reset the connection (RST)
    Close,    // close the connection without answering
    Trickle,  // the whole answer, `trickleBytes` bytes every `trickleInterval`
    Endless,  // status line and headers, then body bytes until the client goes (as chunks when
              // the headers name a "Transfer-Encoding")
    Raw,      // `body` exactly as given, then close
  };

  Action action = Action::Answer;
  int status = 200;
  std::string reason;  // the standard phrase when empty
  std::vector<HttpHeader> headers;
  std::string body;
  // Adds "Content-Length" unless the headers hold it or "Transfer-Encoding" (Answer, Trickle).
  bool addContentLength = true;
  // Closes the connection after the answer without saying so (no "Connection: close"), as a
  // server does that drops an idle kept-alive connection.
  bool closeAfter = false;
  std::size_t trickleBytes = 1;
  std::chrono::milliseconds trickleInterval{100};
  // Trickle: the status line and headers go at once, only the body trickles.
  bool trickleHeadAtOnce = false;
  // Bytes sent on the connection once the answer is out and `afterDelay` has passed, as if they
  // were the start of another answer (a stray reply, a 408 before closing, a lone CR LF); with
  // closeAfter the connection is closed after them (Answer only).
  std::string after;
  std::chrono::milliseconds afterDelay{0};

  static Reply Ok(std::string body = "ok", std::string contentType = "text/plain");
  static Reply WithStatus(int status, std::string body = {});
  static Reply Redirect(int status, std::string location);
  static Reply Stall();
  static Reply Reset(std::string partial = {});
  static Reply Close();
  static Reply Raw(std::string bytes);
  static Reply Trickle(std::string body, std::chrono::milliseconds interval,
                       std::size_t bytesPerStep = 1);
  // With a declared length the head carries "Content-Length" (the body still never ends).
  static Reply Endless(std::optional<std::uint64_t> declaredLength = std::nullopt);

  Reply& Header(std::string name, std::string value);
  Reply& CloseAfter() {
    closeAfter = true;
    return *this;
  }
  Reply& HeadAtOnce() {
    trickleHeadAtOnce = true;
    return *this;
  }
  Reply& ThenSend(std::string bytes, std::chrono::milliseconds delay = {}) {
    after = std::move(bytes);
    afterDelay = delay;
    return *this;
  }
};

// A body in chunked framing: chunks of at most `chunkSize` bytes and the last, empty chunk.
std::string ChunkedBody(std::string_view data, std::size_t chunkSize = 16384);
// The gzip format (RFC 1952) of `data`, at the best compression.
std::string Gzip(std::string_view data);

class TestHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Listens on 127.0.0.1 on an ephemeral port. False when the socket cannot be set up.
  bool Start();
  // The same over TLS with a freshly made self-signed certificate for `commonName` (also its
  // only subject alternative name, as DNS name or IP address).
  bool StartTls(const std::string& commonName = "localhost");
  // Closes the listener and every connection and waits for their threads; called on destruction.
  void Stop();

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;  // "http://127.0.0.1:port/path"
  std::string hostPort() const;                        // "127.0.0.1:port"
  // The PEM text of the TLS certificate (empty unless StartTls succeeded).
  const std::string& certificatePem() const { return certificatePem_; }

  // The handler runs on the connection's own thread and may run for several connections at once.
  // The default answers 200 "ok".
  void SetHandler(Handler handler);
  // Accepts connections but never reads from them (the client's send buffer fills up).
  void SetStallWithoutReading(bool stall) { stallWithoutReading_ = stall; }

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  void ClearRequests();
  // Waits until at least `count` requests have been recorded; false on time-out.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int connectionsAccepted() const { return connectionsAccepted_.load(); }
  // Waits until the `after` bytes of at least `count` answers have been sent (they are then in
  // the client's receive buffer, on loopback); false on time-out.
  bool WaitForAfterBytesSent(int count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int tlsSessionsResumed() const { return tlsSessionsResumed_.load(); }

  // Relays a request received as a proxy (absolute "http://" target) to its origin server and
  // returns the origin's answer; 502 when the target is not absolute or the origin cannot be
  // reached.
  static Reply Forward(const RecordedRequest& request);

 private:
  class Connection;
  bool Listen();
  void AcceptLoop();
  void Serve(int fd, int number);
  bool SleepUnlessStopping(std::chrono::milliseconds duration);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stallWithoutReading_{false};
  std::atomic<int> connectionsAccepted_{0};
  std::atomic<int> tlsSessionsResumed_{0};
  std::thread acceptThread_;

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  int afterBytesSent_ = 0;
  std::vector<int> openFds_;
  std::vector<std::thread> connectionThreads_;
  std::vector<std::thread::id> endedThreads_;  // served their connection, not yet joined

  struct Tls;
  std::shared_ptr<Tls> tls_;
  std::string certificatePem_;
};

}  // namespace kelvaro::test
