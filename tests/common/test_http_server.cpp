/*
 * Runs an HTTP/1.1 server, plain or TLS, on a loopback port inside the test process, and answers
 * with whatever a replaceable handler returns, including broken, slow or unending answers. One
 * thread accepts connections and gives each its own thread, which parses requests in a loop,
 * records each one, calls the handler and acts on the returned Reply. The mutex guards the
 * recorded requests, the handler, the open descriptors and the thread lists, and a condition
 * variable wakes waiting tests and sleeping connections. Stopping joins the accept thread first
 * and the connection threads after it, so no new connection appears during the clean-up.
 */
#include "common/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <random>

#include <httplib.h>
#include <zlib.h>
#include <utility>

#include "platform/base/automation_day.h"

namespace kelvaro::test {
namespace {

// Checked before each read, so a head may pass this 1 MiB limit by one read at most. The same
// limit bounds a chunk's size line and the trailers.
constexpr std::size_t kMaxHead = 1 << 20;
constexpr std::size_t kMaxBody = 256u << 20;

// The sizes are compared first because std::equal takes only the start of b and would read past
// its end. The casts matter because tolower is undefined for negative char values.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return std::string(s);
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool HasHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return EqualsIgnoreCase(h.name, name); });
}

// A length is added only when the reply names neither Content-Length nor Transfer-Encoding itself,
// so a handler can declare a length that differs from the body, or send a body it has chunked
// already.
std::string SerializeHead(const Reply& reply, std::size_t bodyLength, bool withLength) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    (reply.reason.empty() ? ReasonPhrase(reply.status) : reply.reason) + "\r\n";
  for (const HttpHeader& h : reply.headers)
    out += h.name + ": " + h.value + "\r\n";
  if (withLength && reply.addContentLength && !HasHeader(reply.headers, "Content-Length") &&
      !HasHeader(reply.headers, "Transfer-Encoding")) {
    out += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

// ---- RecordedRequest ----

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (EqualsIgnoreCase(h.name, name))
      return h.value;
  }
  return std::nullopt;
}

int RecordedRequest::HeaderCount(std::string_view name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const HttpHeader& h) {
    return EqualsIgnoreCase(h.name, name);
  }));
}

std::string RecordedRequest::Path() const {
  std::string_view t = target;
  if (auto scheme = t.find("://"); scheme != std::string_view::npos) {
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return std::string(t.substr(0, t.find('?')));
}

// ---- Reply ----

Reply Reply::Ok(std::string body, std::string contentType) {
  Reply r;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", std::move(contentType)});
  return r;
}

Reply Reply::WithStatus(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  r.body = "moved";
  return r;
}

Reply Reply::Stall() {
  Reply r;
  r.action = Action::Stall;
  return r;
}

Reply Reply::Reset(std::string partial) {
  Reply r;
  r.action = Action::Reset;
  r.body = std::move(partial);
  return r;
}

Reply Reply::Close() {
  Reply r;
  r.action = Action::Close;
  return r;
}

// Serve sends these bytes as they stand and then closes, so the status and headers of such a reply
// are not used.
Reply Reply::Raw(std::string bytes) {
  Reply r;
  r.action = Action::Raw;
  r.body = std::move(bytes);
  return r;
}

Reply Reply::Trickle(std::string body, std::chrono::milliseconds interval,
                     std::size_t bytesPerStep) {
  Reply r;
  r.action = Action::Trickle;
  r.body = std::move(body);
  r.trickleInterval = interval;
  // At least one byte per step: with zero, the sending loop in Serve would never get through the
  // body.
  r.trickleBytes = std::max<std::size_t>(1, bytesPerStep);
  return r;
}

// A declared length goes out as an ordinary header and does not limit what is sent: Serve keeps
// sending until the client leaves or the server stops. Without one, only the close marks the end
// of the body.
Reply Reply::Endless(std::optional<std::uint64_t> declaredLength) {
  Reply r;
  r.action = Action::Endless;
  r.headers.push_back({"Content-Type", "application/octet-stream"});
  if (declaredLength)
    r.headers.push_back({"Content-Length", std::to_string(*declaredLength)});
  return r;
}

// Appends and never replaces, so adding a name twice sends it twice. Returning the reply lets
// calls be chained.
Reply& Reply::Header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

// Frames data as HTTP chunks followed by the empty last chunk. With a chunkSize of 4, "abcdef"
// becomes a chunk of 4, a chunk of 2 and the final 0. Empty data gives just the final chunk, and a
// chunkSize of 0 counts as 1.
std::string ChunkedBody(std::string_view data, std::size_t chunkSize) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() + data.size() / std::max<std::size_t>(chunkSize, 1) * 12 + 16);
  while (!data.empty()) {
    std::string_view piece = data.substr(0, std::max<std::size_t>(chunkSize, 1));
    std::string size;
    // Builds the hexadecimal size from its lowest digit, putting each new digit in front: 26 gives
    // "a" (26 & 15 is 10), then 1 remains and the result is "1a".
    for (std::size_t n = piece.size(); n > 0; n >>= 4)
      size.insert(size.begin(), kHex[n & 15]);
    out += size + "\r\n";
    out += piece;
    out += "\r\n";
    data.remove_prefix(piece.size());
  }
  return out + "0\r\n\r\n";
}

std::string Gzip(std::string_view data) {
  z_stream stream{};
  // 15 + 16: the gzip wrapper rather than zlib's own.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  // deflateBound gives room for the worst case, so one deflate call with Z_FINISH can take all the
  // input. The string is then cut to the bytes really written, and any result but Z_STREAM_END
  // returns an empty string.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END ? out : std::string();
}

// ---- TLS ----

struct TestHttpServer::Tls {
  // Owned here and freed with the struct, so the early returns in StartTls need no clean-up.
  // SSL_CTX_free accepts null.
  SSL_CTX* context = nullptr;
  ~Tls() { SSL_CTX_free(context); }
};

namespace {

// A self-signed certificate for `name` that can act as its own trust anchor.
bool MakeCertificate(const std::string& name, SSL_CTX* context, std::string& pem) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    std::random_device random;
    // X.509 versions count from zero, so 2 means version 3, the one that allows the extensions
    // added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(random() & 0x7fffffff));
    // Valid from an hour ago until seven days from now, so a clock slightly behind still accepts
    // it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * platform::kSecondsPerDay);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is passed as both issuer and subject, matching the issuer name set above: it
    // signs itself.
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    in_addr ip{};
    std::string san = (inet_pton(AF_INET, name.c_str(), &ip) == 1 ? "IP:" : "DNS:") + name;
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      ok = ok && ext && X509_add_ext(cert, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
    ok = ok && SSL_CTX_use_certificate(context, cert) == 1 &&
         SSL_CTX_use_PrivateKey(context, key) == 1;
    if (ok) {
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(bio, cert);
      char* data = nullptr;
      long size = BIO_get_mem_data(bio, &data);
      // The data belongs to the BIO, so it is copied out before the BIO is freed.
      pem.assign(data, static_cast<std::size_t>(size));
      BIO_free(bio);
    }
  }
  // The context holds its own references to the certificate and key, so these are released on
  // success as well as failure. Both calls accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

// ---- Connection I/O ----

class TestHttpServer::Connection {
 public:
  // Takes ownership of ssl, which is null for a plain connection, but not of the descriptor: Serve
  // closes that after this object is gone.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection() {
    if (ssl_)
      SSL_free(ssl_);
  }

  // Bytes read into `buffer`, appended; false at end of stream or on error.
  bool ReadMore(std::string& buffer) {
    char chunk[16384];
    long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0)
      return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Loops because send may take only part of the data. MSG_NOSIGNAL covers plain sockets;
  // SSL_write has no such flag and relies on Listen ignoring SIGPIPE.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void Reset() {
    // Lingering for zero seconds makes the later close send a reset instead of an orderly end,
    // dropping bytes not yet sent. Nothing happens until Serve closes the descriptor.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }

 private:
  int fd_;
  SSL* ssl_;
};

// ---- TestHttpServer ----

TestHttpServer::TestHttpServer() : handler_([](const RecordedRequest&) { return Reply::Ok(); }) {}

// The threads use this object's members, and destroying a joinable std::thread ends the program,
// so everything must be joined first.
TestHttpServer::~TestHttpServer() {
  Stop();
}

bool TestHttpServer::Listen() {
  // A client that goes away mid-answer must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0)
    return false;
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below. Servers in
  // parallel tests therefore do not compete for a fixed number.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = ntohs(address.sin_port);
  // Cleared before the thread starts, since AcceptLoop would return at once on the flag left by an
  // earlier Stop. The socket already listens, so clients may connect as soon as this returns.
  stopping_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

bool TestHttpServer::Start() {
  if (listenFd_ >= 0)
    return false;
  return Listen();
}

bool TestHttpServer::StartTls(const std::string& commonName) {
  if (listenFd_ >= 0)
    return false;
  auto tls = std::make_shared<Tls>();
  tls->context = SSL_CTX_new(TLS_server_method());
  if (!tls->context || !MakeCertificate(commonName, tls->context, certificatePem_))
    return false;
  static const unsigned char kSessionContext[] = "kelvaro-test";
  // A session is resumed only where this id matches. The length leaves out the terminating null.
  SSL_CTX_set_session_id_context(tls->context, kSessionContext, sizeof kSessionContext - 1);
  // Set before Listen starts the accept thread, because Serve reads tls_ without the lock.
  tls_ = std::move(tls);
  return Listen();
}

void TestHttpServer::Stop() {
  if (listenFd_ < 0)
    return;
  {
    std::lock_guard lock(mutex_);
    // Changed under the lock so that a thread in SleepUnlessStopping cannot check the flag, miss
    // the notification and then sleep its full time.
    stopping_ = true;
  }
  changed_.notify_all();
  // shutdown() wakes the threads blocked in accept() and recv() on these sockets.
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable())
    acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : openFds_)
      ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each one takes it at the end
    // of Serve and would otherwise wait for ever.
    threads.swap(connectionThreads_);
  }
  for (std::thread& t : threads)
    t.join();
  ::close(listenFd_);
  listenFd_ = -1;
}

std::string TestHttpServer::url(std::string_view path) const {
  return "http" + std::string(tls_ ? "s" : "") + "://" + hostPort() + std::string(path);
}

std::string TestHttpServer::hostPort() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void TestHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Returns a copy, so the caller can go through it while connections keep recording.
std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TestHttpServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void TestHttpServer::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Counts all requests held since the last ClearRequests, not just new ones: waiting for 2 with one
// already recorded needs one more. A request counts before its handler runs, so its answer may not
// have been sent yet.
bool TestHttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool TestHttpServer::WaitForAfterBytesSent(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return afterBytesSent_ >= count; });
}

// True when the whole duration passed, false as soon as the server stops. Other events notify the
// same condition variable, but the predicate sends the thread back to waiting.
bool TestHttpServer::SleepUnlessStopping(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

void TestHttpServer::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED && errno != EMFILE))
        return;
      continue;
    }
    // Without this, small writes could be held back and merged, which would blur the separate
    // steps of a trickled answer.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int number = ++connectionsAccepted_;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    // Threads of connections that have ended are joined as new ones come, so that a server
    // taking thousands of short connections does not keep thousands of threads' stacks.
    for (const std::thread::id ended : endedThreads_) {
      const auto it = std::find_if(connectionThreads_.begin(), connectionThreads_.end(),
                                   [&](const std::thread& t) { return t.get_id() == ended; });
      if (it != connectionThreads_.end()) {
        it->join();  // it is past its last use of the lock
        connectionThreads_.erase(it);
      }
    }
    endedThreads_.clear();
    // Started while the lock is held: the new thread needs the lock to report its end, so its id
    // cannot reach endedThreads_ before the thread is in connectionThreads_.
    connectionThreads_.emplace_back([this, fd, number] { Serve(fd, number); });
  }
}

void TestHttpServer::Serve(int fd, int number) {
  SSL* ssl = nullptr;
  bool handshakeOk = true;
  if (tls_) {
    ssl = SSL_new(tls_->context);
    SSL_set_fd(ssl, fd);
    handshakeOk = SSL_accept(ssl) == 1;
    if (handshakeOk && SSL_session_reused(ssl))
      ++tlsSessionsResumed_;
  }
  {
    Connection connection(fd, ssl);
    // Lives as long as the connection: bytes read beyond one request stay here and begin the next.
    std::string buffer;
    // Handles one request and its answer. True means the connection may carry another; false ends
    // it.
    auto serveOne = [&]() -> bool {
      // Keeps the connection open without taking a byte from it, until the server stops.
      if (stallWithoutReading_) {
        while (SleepUnlessStopping(std::chrono::milliseconds(50))) {
        }
        return false;
      }
      std::size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHead || !connection.ReadMore(buffer))
          return false;
      }
      RecordedRequest request;
      // Requests with the same number came over one kept-alive connection.
      request.connection = number;
      request.tls = ssl != nullptr;
      request.head = buffer.substr(0, headEnd + 4);
      buffer.erase(0, headEnd + 4);

      std::string_view head = request.head;
      std::size_t lineEnd = head.find("\r\n");
      std::string_view requestLine = head.substr(0, lineEnd);
      // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and
      // 6, giving "/a". A line with fewer than two spaces ends the connection.
      std::size_t sp1 = requestLine.find(' ');
      std::size_t sp2 = requestLine.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1)
        return false;
      request.method = requestLine.substr(0, sp1);
      request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      request.version = requestLine.substr(sp2 + 1);
      for (std::size_t pos = lineEnd + 2; pos < head.size();) {
        std::size_t end = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty())
          break;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
          continue;
        request.headers.push_back(
            {std::string(line.substr(0, colon)), Trim(line.substr(colon + 1))});
      }

      // A client that sends this header may hold its body back until the interim answer arrives,
      // so it goes out before the body is read.
      if (auto expect = request.Header("Expect");
          expect && EqualsIgnoreCase(*expect, "100-continue")) {
        if (!connection.Send("HTTP/1.1 100 Continue\r\n\r\n"))
          return false;
      }
      auto need = [&](std::size_t bytes) {
        while (buffer.size() < bytes) {
          if (!connection.ReadMore(buffer))
            return false;
        }
        return true;
      };
      auto encoding = request.Header("Transfer-Encoding");
      // Chunked framing takes precedence over Content-Length; a request with neither gets an empty
      // body.
      if (encoding && EqualsIgnoreCase(*encoding, "chunked")) {
        for (;;) {
          std::size_t end;
          while ((end = buffer.find("\r\n")) == std::string::npos) {
            if (buffer.size() > kMaxHead || !connection.ReadMore(buffer))
              return false;
          }
          // Parsing stops at the first character that is not a hexadecimal digit, so a chunk
          // extension is ignored: "1a;x=y" gives 26.
          std::size_t size = std::strtoull(buffer.c_str(), nullptr, 16);
          buffer.erase(0, end + 2);
          if (size == 0) {
            // Trailers, if any, end with an empty line.
            while ((end = buffer.find("\r\n")) != 0) {
              if (end != std::string::npos) {
                buffer.erase(0, end + 2);
              } else if (buffer.size() > kMaxHead || !connection.ReadMore(buffer)) {
                return false;
              }
            }
            buffer.erase(0, 2);
            break;
          }
          // The two extra bytes are the line break after the chunk's data. For "5", "hello", seven
          // bytes must be present; five are kept and seven removed.
          if (request.body.size() + size > kMaxBody || !need(size + 2))
            return false;
          request.body.append(buffer, 0, size);
          buffer.erase(0, size + 2);
        }
      } else if (auto length = request.Header("Content-Length")) {
        std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
        if (size > kMaxBody || !need(size))
          return false;
        request.body = buffer.substr(0, size);
        buffer.erase(0, size);
      }

      Handler handler;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // The handler is copied and called without the lock, so it may use this server's own
        // methods, and a SetHandler meanwhile affects later requests only. Connections can run it
        // at the same time, so state it shares needs its own guard.
        handler = handler_;
      }
      changed_.notify_all();
      Reply reply = handler(request);
      bool headOnly = request.method == "HEAD";
      switch (reply.action) {
        case Reply::Action::Answer: {
          std::string out = SerializeHead(reply, reply.body.size(), true);
          // A HEAD answer keeps the length of the body it leaves out.
          if (!headOnly)
            out += reply.body;
          if (!connection.Send(out))
            return false;
          if (!reply.after.empty()) {
            if (reply.afterDelay.count() > 0 && !SleepUnlessStopping(reply.afterDelay))
              return false;
            const bool sent = connection.Send(reply.after);
            {
              std::lock_guard lock(mutex_);
              // Counted once the send has returned, even if it failed, so WaitForAfterBytesSent is
              // not left waiting when the client has already gone.
              ++afterBytesSent_;
            }
            changed_.notify_all();
            if (!sent)
              return false;
          }
          break;
        }
        case Reply::Action::Stall:
          // Wait for the client to give up (or the server to stop); whatever it sends is dropped.
          while (connection.ReadMore(buffer))
            buffer.clear();
          return false;
        case Reply::Action::Reset:
          connection.Send(reply.body);
          connection.Reset();
          return false;
        case Reply::Action::Close:
          return false;
        case Reply::Action::Raw:
          connection.Send(reply.body);
          return false;
        case Reply::Action::Trickle: {
          std::string out = SerializeHead(reply, reply.body.size(), true);
          if (reply.trickleHeadAtOnce) {
            if (!connection.Send(out))
              return false;
            out.clear();
          }
          if (!headOnly)
            out += reply.body;
          // Sends 10 bytes with a step of 4 as 4, 4 and 2, with a pause between pieces but none
          // after the last. Unless the head went out at once, it is trickled too.
          std::string_view rest = out;
          while (!rest.empty()) {
            std::string_view piece = rest.substr(0, reply.trickleBytes);
            if (!connection.Send(piece))
              return false;
            rest.remove_prefix(piece.size());
            if (!rest.empty() && !SleepUnlessStopping(reply.trickleInterval))
              return false;
          }
          break;
        }
        case Reply::Action::Endless: {
          if (!connection.Send(SerializeHead(reply, 0, false)))
            return false;
          std::string block(64 * 1024, 'x');
          if (HasHeader(reply.headers, "Transfer-Encoding")) {
            // Hexadecimal 10000 is 65536, the 64 KiB of the block, so the same valid chunk can be
            // sent over and over.
            block = "10000\r\n" + block + "\r\n";
          }
          // Send blocks while the client does not read; it fails once the client has gone or Stop
          // has shut the socket down.
          while (!stopping_ && connection.Send(block)) {
          }
          return false;
        }
      }
      if (reply.closeAfter)
        return false;
      auto connectionHeader = request.Header("Connection");
      return !(connectionHeader && EqualsIgnoreCase(*connectionHeader, "close"));
    };
    if (handshakeOk) {
      while (!stopping_ && serveOne()) {
      }
    }
    if (ssl && handshakeOk)
      SSL_shutdown(ssl);
  }
  std::lock_guard lock(mutex_);
  // Removed and closed under one lock, so Stop cannot shut down a descriptor number the system has
  // meanwhile given to something else.
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
  endedThreads_.push_back(std::this_thread::get_id());
}

Reply TestHttpServer::Forward(const RecordedRequest& request) {
  constexpr std::string_view kPrefix = "http://";
  if (request.target.compare(0, kPrefix.size(), kPrefix) != 0) {
    return Reply::WithStatus(502, "not a proxy request");
  }
  std::string rest = request.target.substr(kPrefix.size());
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::size_t colon = authority.rfind(':');
  std::string host = authority.substr(0, colon);
  int port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);

  httplib::Client client(host, port);
  client.set_keep_alive(false);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(30));
  httplib::Request forwarded;
  forwarded.method = request.method;
  forwarded.path = path;
  forwarded.body = request.body;
  for (const HttpHeader& h : request.headers) {
    // These headers concern the link between client and proxy, or the body's framing, which the
    // client library sets afresh for the forwarded body.
    if (EqualsIgnoreCase(h.name, "Proxy-Authorization") ||
        EqualsIgnoreCase(h.name, "Proxy-Connection") || EqualsIgnoreCase(h.name, "Connection") ||
        EqualsIgnoreCase(h.name, "Content-Length") ||
        EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
      continue;
    }
    forwarded.headers.emplace(h.name, h.value);
  }
  // Only a failure to get an answer becomes a 502; an error status from the origin is passed on as
  // it came.
  httplib::Result result = client.send(forwarded);
  if (!result)
    return Reply::WithStatus(502, "origin unreachable");
  Reply reply;
  reply.status = result->status;
  reply.body = result->body;
  for (const auto& [name, value] : result->headers) {
    // The body is already read in full and free of chunk framing, so the origin's framing headers
    // no longer fit it; SerializeHead adds the length when the reply is sent.
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
        EqualsIgnoreCase(name, "Connection")) {
      continue;
    }
    reply.headers.push_back({name, value});
  }
  return reply;
}

}  // namespace kelvaro::test
