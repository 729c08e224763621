/*
 * Drives the plain and the TLS listener over real loopback sockets and checks what a client sees:
 * status, body, and whether the connection stays open. A test puts a listener in a `Running`, asks
 * the server for its bound port and connects there, so tests share no port or connection. Some
 * requests go through an HTTP or WebSocket client, others as raw bytes, because framing, early
 * closes and half-sent requests are what is being checked. Options are lowered where a limit or
 * time-out must be reached quickly. Expected bodies depend on the routes of the test router; its
 * echo route, for one, answers with the length of the body, not the body itself.
 */
#include "pkg/api/server/server.h"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "pkg/api/server/listener_testing.h"

namespace kova::api::server {
namespace {

namespace bws = boost::beast::websocket;
using namespace listener_testing;

TEST(Listener, KeepsConnectionsAlive) {
  Running run(Plain());
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), run.server->Port()));
  for (int i = 0; i < 3; ++i) {
    auto res = Get(s, "/api/version");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), R"({"version":"v1.18.0"})");
    EXPECT_EQ(res[bhttp::field::content_type], "application/json");
    EXPECT_TRUE(res.keep_alive());
  }
  EXPECT_EQ(Get(s, "/nothing").result_int(), 404);

  // A 204 carries no body, so a stray byte after its head would be taken for the start of the next
  // answer; the request that follows on the same stream would show it.
  auto empty = Get(s, "/api/empty");
  EXPECT_EQ(empty.result_int(), 204);
  EXPECT_EQ(empty.body(), "");
  EXPECT_EQ(Get(s, "/api/version").result_int(), 200) << "the connection survives a bodiless status";

  // Requests sent together are answered in order on the same connection.
  const std::string one = "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n";
  // One write carries three requests, so the session may find the second already in its buffer
  // after answering the first. It must then parse what it holds instead of waiting for the socket
  // to bring more.
  asio::write(s.socket(), asio::buffer(one + one + one));
  // Shared by the three reads, since one read from the socket may bring in several answers; a
  // buffer per read would lose the surplus.
  beast::flat_buffer buf;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Read(s, buf).body(), R"({"version":"v1.18.0"})");
}

// Builds a chunked POST in pieces of 100 bytes, which is 64 in the hexadecimal that chunk sizes
// use. The body is `size` rounded up to a multiple of 100: 1000 gives 10 chunks, 1001 would give
// 11 and 1100 bytes. A size of 0 leaves just the closing chunk.
std::string Chunked(const std::string& target, std::size_t size) {
  std::ostringstream out;
  out << "POST " << target << " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t sent = 0; sent < size; sent += 100) out << "64\r\n" << std::string(100, 'a') << "\r\n";
  out << "0\r\n\r\n";
  return out.str();
}

TEST(Listener, BoundsBodies) {
  Options o;
  // Lower than what the huge declared body has left, so the session drops that connection right
  // after its 413. Under the default limit it would first try to drain bytes that this client
  // never sends.
  o.drain_limit = 1 << 20;
  Running run(Plain(o));
  // Declares one byte over the default limit but sends only 1000 bytes: the refusal has to come
  // from the declared length alone.
  const std::string huge_declared =
      "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(http::kDefaultBodyLimit + 1) +
      "\r\n\r\n" + std::string(1000, 'a');
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string body;
    bool closed;
  } cases[] = {
      {"declared_over_32MiB_refused_unread", huge_declared, 413, "request body too large\n", true},
      {"buffered_within_limit", Chunked("/api/echo", 2000), 200, "2000", false},
      // A route that streams its body answers one over its limit itself.
      {"streamed_over_route_limit", Chunked("/api/users/import", 2000), 500, "too large", true},
      {"streamed_within_route_limit", Chunked("/api/users/import", 1000), 200, "1000", false},
      {"declared_over_route_limit",
       "POST /api/users/import HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'a'), 500,
       "too large", true},
  };
  // The import route's limit lies at 1000 bytes: 1000 pass, while a declared 1001 and a chunked
  // 2000 get the handler's own 500 rather than the listener's 413.
  for (const auto& c : cases) {
    bool closed = false;
    // A close is looked for only in the rows that expect one; in the others `closed` keeps its
    // initial false.
    auto res = Raw(run.server->Port(), c.bytes, c.closed ? &closed : nullptr);
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_EQ(res.body(), c.body) << c.name;
    EXPECT_EQ(closed, c.closed) << c.name;
  }
}

// Sends the whole request, as most clients do before they read, then reads the answer; the
// failure to send or to read, if any.
std::string SendThenRead(int port, const std::string& bytes, Response& res) {
  // Errors are returned as text rather than thrown, prefixed with the stage that failed, so that a
  // reset while sending can be told from one while reading. Empty means success; `res` is
  // untouched when sending fails.
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
  if (ec) return "sending: " + ec.message();
  res = Read(s, ec);
  if (ec) return "reading: " + ec.message();
  return {};
}

// An answer given before the body has arrived whole reaches a client that goes on sending it:
// the rest of the body is read and dropped before the connection closes.
TEST(Listener, AnEarlyAnswerReachesAClientStillSending) {
  // The default drain limit of 64 MiB applies here, well above the 8 MiB sent, so the session can
  // swallow the whole rest.
  Running run(Plain());
  const std::size_t size = 8 << 20;  // more than the sockets hold
  const auto declared = [&](const std::string& target) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'a');
  };
  const struct {
    const char* name;
    std::string bytes;
    int status;
    std::string body;
  } cases[] = {
      {"refused unread, declared", declared("/api/refuse"), 401, ""},
      {"refused unread, chunked", Chunked("/api/refuse", size), 401, ""},
      {"over the route's limit, declared", declared("/api/users/import"), 500, "too large"},
      {"over the route's limit, chunked", Chunked("/api/users/import", size), 500, "too large"},
  };
  for (const auto& c : cases) {
    Response res;
    EXPECT_EQ(SendThenRead(run.server->Port(), c.bytes, res), "") << c.name;
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_EQ(res.body(), c.body) << c.name;
    // The body was not consumed by the handler, so the answer must announce that the connection
    // ends.
    EXPECT_FALSE(res.keep_alive()) << c.name;
  }
  EXPECT_EQ(Raw(run.server->Port(), "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 200);
}

TEST(Listener, AnswersExpectContinue) {
  Running run(Plain());
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), run.server->Port()));
  asio::write(s, asio::buffer(std::string("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                          "Expect: 100-continue\r\n\r\n")));
  asio::streambuf buf;
  // The body is held back until the interim answer is in. The session sends nothing more before
  // the body arrives, so the buffer can be emptied whole afterwards.
  asio::read_until(s, buf, "\r\n\r\n");
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 100 Continue")) << head;
  buf.consume(buf.size());
  asio::write(s, asio::buffer(std::string("hello")));
  beast::error_code ec;
  EXPECT_EQ(Read(s, ec).body(), "5");
  EXPECT_FALSE(ec) << ec.message();
}

TEST(Listener, ReportsATakenPort) {
  Running run(Plain());
  // Only `Listen` is called on the second server, so the failure comes from binding and not from
  // serving.
  auto second = NewServer("127.0.0.1:" + run.Port(), Chained(TestRouter()));
  auto err = second->Listen();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(errors::Text(err).find("bind"), std::string::npos) << errors::Text(err);
}

TEST(Listener, ClosesIdleConnections) {
  Options o;
  o.idle_timeout = std::chrono::milliseconds(200);
  o.header_timeout = std::chrono::milliseconds(200);
  Running run(Plain(o));
  // The first pass stalls on a fresh connection, the second after a served request, where the wait
  // begins under the idle time-out and moves to the header time-out once bytes arrive.
  for (bool first_request_done : {false, true}) {
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), run.server->Port()));
    if (first_request_done) {
      EXPECT_EQ(Get(s, "/api/version").result_int(), 200);
    }
    asio::write(s, asio::buffer(std::string("GET /api/version HTTP/1.1\r\n")));  // never finished
    s.expires_after(std::chrono::seconds(20));
    char c;
    beast::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    // A late header is dropped without any answer, so the client reads end of stream and not a
    // 408.
    EXPECT_EQ(ec, asio::error::eof) << first_request_done;
  }
}

TEST(Listener, ServesTls) {
  auto pem = SelfSigned();
  auto made = NewSecureServer("127.0.0.1:0", {pem.cert, pem.key, ""}, Chained(TestRouter()));
  ASSERT_TRUE(made.ok()) << errors::Text(made.err());
  Running run(std::move(*made));
  TlsClient client(run.server->Port(), pem.cert);
  // Answers over TLS are sent from the loop through the stream, never written straight to the
  // socket as plain ones are, so this takes a different path back to waiting for a request.
  for (int i = 0; i < 2; ++i) {
    auto res = client.Get("/api/version");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), R"({"version":"v1.18.0"})");
  }
}

TEST(Listener, RefusesABadKeyPair) {
  auto a = SelfSigned();
  auto b = SelfSigned();
  // The first pair is made of two valid halves that do not belong together, the second has a
  // certificate that cannot be parsed. Both must fail when the server is made, before anything
  // listens.
  for (const TlsPem& tls : {TlsPem{a.cert, b.key, ""}, TlsPem{"not a cert", a.key, ""}}) {
    auto made = NewSecureServer("127.0.0.1:0", tls, Chained(TestRouter()));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(errors::CodeOf(made.err()), errors::cause::InternalError);
  }
}

TEST(WebSocket, EchoesAndLimitsMessages) {
  Running run(Plain());
  WsClient ws(run.server->Port());
  // 512 bytes is the largest message the route takes; the 513 sent below must end in a close with
  // the too-big code, not a bare disconnect.
  for (std::string text : {std::string("hello"), std::string(512, 'x')}) EXPECT_EQ(ws.Exchange(text), "echo:" + text);
  auto closed = ws.SendUntilClosed(std::string(513, 'y'));
  EXPECT_EQ(closed.ec, bws::error::closed);
  EXPECT_EQ(closed.code, bws::close_code::too_big);
}

// Over TLS the frames go through the same stream as HTTP, and a closing handshake from either
// side ends with the TLS session's own.
TEST(WebSocket, EchoesAndClosesOverTls) {
  auto pem = SelfSigned();
  auto made = NewSecureServer("127.0.0.1:0", {pem.cert, pem.key, ""}, Chained(TestRouter()));
  ASSERT_TRUE(made.ok()) << errors::Text(made.err());
  Running run(std::move(*made));
  // Each round needs its own connection, as both ways of closing use it up: the client's own
  // close, then the server's close on a message one byte over the limit.
  for (bool client_closes : {true, false}) {
    WsClient ws(run.server->Port(), pem.cert);
    for (std::string text : {std::string("hello"), std::string(512, 'x')}) {
      EXPECT_EQ(ws.Exchange(text), "echo:" + text) << client_closes;
    }
    if (client_closes) {
      auto ec = ws.Close();
      EXPECT_FALSE(ec) << ec.message();
      continue;
    }
    auto closed = ws.SendUntilClosed(std::string(513, 'y'));
    EXPECT_EQ(closed.ec, bws::error::closed);
    EXPECT_EQ(closed.code, bws::close_code::too_big);
  }
}

TEST(WebSocket, RefusedHandshakeWritesOnlyTheRefusal) {
  Running run(Plain());
  // The rows follow the order of the checks: upgrade headers first (400), then the method (405),
  // then the origin (403). Hence a POST without upgrade headers gets 400, and only one with them
  // gets 405.
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"not_an_upgrade", "GET /api/ws HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"post_not_an_upgrade", "POST /api/ws HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 400},
      {"post",
       "POST /api/ws HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       405},
      {"foreign_origin",
       "GET /api/ws HTTP/1.1\r\nHost: a:1\r\nOrigin: http://b:1\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       403},
  };
  for (const auto& c : cases) {
    auto res = Raw(run.server->Port(), c.request);
    // A refusal seals the answer, so whatever the handler writes afterwards is discarded and the
    // body is exactly the status text and a newline.
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_EQ(res.body(), std::string(http::StatusText(c.status)) + "\n") << c.name;
  }
}

}  // namespace
}  // namespace kova::api::server
