// The connections of the process: channels kept for later requests and taken back by
// destination, the sockets a channel knows, kept-alive connections reused only while nothing waits
// on them, TLS sessions resumed, the trusted certificates read once, the bound on exchanges in
// flight, and the cancel that ends every exchange in flight.
#include "platform/http/connection_pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_test_fixture.h"
#include "platform/http/http_request.h"

namespace kelvaro::platform {
namespace {

using namespace http_test;
using http::Channel;
using http::ChannelPool;

std::unique_ptr<Channel> ChannelTo(const std::string& destination) {
  auto channel = std::make_unique<Channel>();
  channel->destination = destination;
  return channel;
}

TEST(ChannelPoolTest, TakesTheLatestChannelToTheDestinationElseTheLatestOfAll) {
  http::Shared();  // libcurl's global initialisation
  ChannelPool pool;
  std::unique_ptr<Channel> fresh = pool.Take("a");
  ASSERT_TRUE(fresh->ok());
  EXPECT_EQ(fresh->destination, "");

  std::unique_ptr<Channel> a1 = ChannelTo("a"), b = ChannelTo("b"), a2 = ChannelTo("a");
  const Channel* const pa1 = a1.get();
  const Channel* const pb = b.get();
  const Channel* const pa2 = a2.get();
  pool.Give(std::move(a1));
  pool.Give(std::move(b));
  pool.Give(std::move(a2));
  std::vector<std::unique_ptr<Channel>> taken;
  taken.push_back(pool.Take("a"));
  EXPECT_EQ(taken.back().get(), pa2);
  taken.push_back(pool.Take("a"));
  EXPECT_EQ(taken.back().get(), pa1);
  taken.push_back(pool.Take("c"));
  EXPECT_EQ(taken.back().get(), pb);
  taken.push_back(pool.Take("a"));
  EXPECT_EQ(taken.back()->destination, "");  // none idle: a new one
}

TEST(ChannelPoolTest, KeepsAtMostKMaxIdleChannelsDroppingTheOldest) {
  http::Shared();
  ChannelPool pool;
  for (std::size_t i = 0; i <= ChannelPool::kMaxIdle; ++i) {
    pool.Give(ChannelTo("d" + std::to_string(i)));
  }
  // "d0" went: asked for, the latest of all comes back.
  EXPECT_EQ(pool.Take("d0")->destination, "d" + std::to_string(ChannelPool::kMaxIdle));
  for (std::size_t i = 1; i < ChannelPool::kMaxIdle; ++i) {
    EXPECT_EQ(pool.Take("d" + std::to_string(i))->destination, "d" + std::to_string(i));
  }
  EXPECT_EQ(pool.Take("d1")->destination, "");
}

TEST(ChannelSocketsTest, OpenAndCloseKeepTheChannelsListOfSockets) {
  http::Shared();
  Channel channel;
  curl_sockaddr address{};
  address.family = AF_INET;
  address.socktype = SOCK_STREAM;
  address.protocol = IPPROTO_TCP;
  const curl_socket_t fd = http::OpenSocket(&channel, CURLSOCKTYPE_IPCXN, &address);
  ASSERT_NE(fd, CURL_SOCKET_BAD);
  ASSERT_EQ(channel.sockets.size(), 1u);
  EXPECT_EQ(channel.sockets[0].fd, fd);
  EXPECT_EQ(channel.sockets[0].requests, 0);
  // Not bound yet: no port to keep, and a look-up then finds it once it is bound.
  EXPECT_EQ(channel.SocketWithLocalPort(1), nullptr);
  EXPECT_EQ(channel.sockets[0].localPort, 0);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  const int port = ntohs(local.sin_port);
  EXPECT_EQ(channel.SocketWithLocalPort(port), &channel.sockets[0]);
  EXPECT_EQ(channel.SocketWithLocalPort(port == 65535 ? 1 : port + 1), nullptr);
  EXPECT_EQ(channel.sockets[0].localPort, port);
  EXPECT_EQ(channel.SocketWithLocalPort(port), &channel.sockets[0]);  // from the kept port

  EXPECT_EQ(http::CloseSocket(&channel, fd), 0);
  EXPECT_TRUE(channel.sockets.empty());
  EXPECT_EQ(channel.SocketWithLocalPort(port), nullptr);
}

TEST(SomethingWaitsTest, BytesOrTheEndOfTheStream) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_FALSE(http::SomethingWaits(fds[0]));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_TRUE(http::SomethingWaits(fds[0]));
  char byte = 0;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  EXPECT_FALSE(http::SomethingWaits(fds[0]));
  ::close(fds[1]);
  EXPECT_TRUE(http::SomethingWaits(fds[0]));
  ::close(fds[0]);
}

class ConnectionPoolTest : public HttpRequestTest {};

TEST_F(ConnectionPoolTest, CountsTheConnectionsItOpens) {
  TestHttpServer fresh;
  ASSERT_TRUE(fresh.Start());
  const long before = GetHttpConnectionStats().connectionsOpened;
  Request request;
  ASSERT_EQ(request.Get(fresh.url("/one")), S_OK);
  EXPECT_EQ(GetHttpConnectionStats().connectionsOpened, before + 1);
  ASSERT_EQ(request.Get(fresh.url("/two")), S_OK);  // on the kept-alive connection
  EXPECT_EQ(GetHttpConnectionStats().connectionsOpened, before + 1);
  EXPECT_EQ(fresh.connectionsAccepted(), 1);
}

class ConnectionPoolTlsTest : public HttpsTest {};

TEST_F(ConnectionPoolTest, KeptAliveConnectionIsReusedByLaterObjects) {
  for (int i = 0; i < 5; ++i) {
    Request request;
    ASSERT_EQ(request.Get(server.url("/k")), S_OK);
  }
  EXPECT_EQ(server.connectionsAccepted(), 1);
  for (const RecordedRequest& r : server.requests()) {
    EXPECT_EQ(r.connection, 1);
  }
}

TEST_F(ConnectionPoolTest, ConnectionClosedByTheServerIsReconnected) {
  // The server drops every connection after its reply without saying so.
  server.SetHandler([](const RecordedRequest&) { return Reply::Ok("fresh").CloseAfter(); });
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    Request request;
    ASSERT_EQ(request.Get(server.url("/r")), S_OK);
    EXPECT_EQ(request.Body(), "fresh");
    if (i % 2 == 1) {
      std::this_thread::sleep_for(50ms);  // both with and without the close seen
    }
  }
  EXPECT_EQ(server.connectionsAccepted(), 6);
}

// Bytes that come in on a kept-alive connection after its reply answer no request: the next
// request must not read them as its reply, and goes out on a new connection.
TEST_F(ConnectionPoolTest, KeptAliveConnectionWithBytesWaitingIsNotReused) {
  const std::string strayReply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstray!";
  struct Case {
    const char* name;
    Reply first;  // the answer to the first request, with what follows it on the connection
  };
  const Case cases[] = {
      {.name = "a stray reply", .first = Reply::Ok("first").ThenSend(strayReply, 20ms)},
      {.name = "a 408, then closed",
       .first = Reply::Ok("first")
                    .ThenSend(
                        "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 7\r\n"
                        "\r\ntimeout",
                        20ms)
                    .CloseAfter()},
      {.name = "a lone CR LF", .first = Reply::Ok("first").ThenSend("\r\n", 20ms)},
      {.name = "a body after a 204", .first = Reply::WithStatus(204).ThenSend("stray!", 20ms)},
      {.name = "a stray reply right behind the reply",
       .first = Reply::Ok("first").ThenSend(strayReply)},
      {.name = "a stray reply in the same write",
       .first = Reply::Ok("first" + strayReply).Header("Content-Length", "5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer fresh;
    ASSERT_TRUE(fresh.Start());
    fresh.SetHandler([&](const RecordedRequest& r) {
      return r.target == "/first" ? c.first : Reply::Ok("own " + r.target);
    });
    Request first;
    ASSERT_EQ(first.Get(fresh.url("/first")), S_OK);
    EXPECT_EQ(first.Body(), c.first.status == 204 ? "" : "first");
    if (!c.first.after.empty()) {
      ASSERT_TRUE(fresh.WaitForAfterBytesSent(1));
    }
    for (const char* path : {"/second", "/third"}) {
      Request next;
      ASSERT_EQ(next.Get(fresh.url(path)), S_OK) << path;
      EXPECT_EQ(next.Status(), 200) << path;
      EXPECT_EQ(next.Body(), std::string("own ") + path);
    }
    // The two later requests shared one new connection.
    const std::vector<RecordedRequest> requests = fresh.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection, 2);
    EXPECT_EQ(requests[2].connection, 2);
  }
}

TEST_F(ConnectionPoolTest, ZeroTimeoutsMeanNoLimitAndCancelEndsEveryExchange) {
  server.SetHandler([](const RecordedRequest&) { return Reply::Stall(); });
  constexpr int kThreads = 4;
  std::vector<HResult> results(kThreads, S_OK);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Request request;
      request.Call(u"SetTimeouts", {0, 0, 0, -1});
      results[i] = request.Get(server.url("/wait"));
    });
  }
  ASSERT_TRUE(server.WaitForRequests(kThreads));
  std::this_thread::sleep_for(300ms);  // none of them gives up on its own
  const auto start = Clock::now();
  CancelAllHttpRequests();
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_LT(Clock::now() - start, 3s);
  for (HResult hr : results) {
    EXPECT_EQ(hr, kHttpErrorCancelled);
  }

  // While cancelled nothing goes out; allowed again, requests work.
  server.SetHandler([](const RecordedRequest&) { return Reply::Ok(); });
  Request request;
  EXPECT_EQ(request.Get(server.url("/after")), kHttpErrorCancelled);
  AllowHttpRequests();
  EXPECT_EQ(request.Get(server.url("/after")), S_OK);
  EXPECT_EQ(server.requests().back().target, "/after");
}

// Past the bound on exchanges in flight Send fails at once, without a request going out; a place
// given back lets the next one through.
TEST_F(ConnectionPoolTest, PastTheBoundOnExchangesInFlightSendFailsAtOnce) {
  SetHttpExchangesInFlightLimitForTesting(2);
  server.SetHandler([](const RecordedRequest&) { return Reply::Stall(); });
  std::vector<HResult> results(2, S_OK);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      Request request;
      request.Call(u"SetTimeouts", {0, 0, 0, -1});
      results[i] = request.Get(server.url("/held"));
    });
  }
  ASSERT_TRUE(server.WaitForRequests(2));
  const long refusedBefore = GetHttpExchangeBoundsStats().exchangesRefused;
  {
    Request request;
    const auto start = Clock::now();
    EXPECT_EQ(request.Get(server.url("/third")), kHttpErrorOutOfHandles);
    EXPECT_LT(Clock::now() - start, 1s);
  }
  EXPECT_EQ(GetHttpExchangeBoundsStats().exchangesRefused, refusedBefore + 1);
  EXPECT_GE(GetHttpExchangeBoundsStats().peakExchangesInFlight, 2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.requestCount(), 2u);  // the third never went out

  CancelAllHttpRequests();
  for (std::thread& t : threads) {
    t.join();
  }
  AllowHttpRequests();
  for (HResult hr : results) {
    EXPECT_EQ(hr, kHttpErrorCancelled);
  }
  server.SetHandler([](const RecordedRequest&) { return Reply::Ok(); });
  Request request;
  EXPECT_EQ(request.Get(server.url("/after")), S_OK);
  SetHttpExchangesInFlightLimitForTesting(-1);
  EXPECT_GT(GetHttpExchangeBoundsStats().limit, 0);
}

TEST_F(ConnectionPoolTest, SeveralThreadsAtOnce) {
  server.SetHandler([](const RecordedRequest& r) { return Reply::Ok("echo " + r.target); });
  constexpr int kThreads = 8, kEach = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Request request;
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        if (request.Get(server.url(path)) == S_OK && request.Body() == "echo " + path) {
          ++good;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_LE(server.connectionsAccepted(), kThreads * kEach);
}

TEST_F(ConnectionPoolTlsTest, KeptAliveAndResumedTlsSessions) {
  TestHttpServer server;
  ASSERT_TRUE(server.StartTls("127.0.0.1"));
  SetHttpTrustedCertificatesForTesting(server.certificatePem());
  const HttpTlsStats before = GetHttpTlsStats();
  for (int i = 0; i < 3; ++i) {
    Request request;
    ASSERT_EQ(request.Get(server.url("/k")), S_OK);
  }
  EXPECT_EQ(server.connectionsAccepted(), 1);  // no new handshake on a kept-alive connection

  // A connection the server drops is replaced, resuming the earlier TLS session.
  server.SetHandler([](const RecordedRequest&) { return Reply::Ok().CloseAfter(); });
  for (int i = 0; i < 3; ++i) {
    Request request;
    ASSERT_EQ(request.Get(server.url("/c")), S_OK);
  }
  EXPECT_GE(server.connectionsAccepted(), 3);
  EXPECT_GE(server.tlsSessionsResumed(), 1);
  // One reading of the certificates for every connection; each connection one handshake, and
  // the client saw the resumptions the server counted.
  const HttpTlsStats after = GetHttpTlsStats();
  EXPECT_EQ(after.trustStoreLoads - before.trustStoreLoads, 1);
  EXPECT_EQ(after.handshakes - before.handshakes, server.connectionsAccepted());
  EXPECT_EQ(after.resumed - before.resumed, server.tlsSessionsResumed());
}

}  // namespace
}  // namespace kelvaro::platform
