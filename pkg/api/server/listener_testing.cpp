/*
 * Builds the router, the middleware chain and the listener that the package's tests talk to. Plain
 * wraps the routes of TestRouter with Chained and hands them to NewServer; Running then listens,
 * serves on a second thread and shuts the server down when it goes out of scope. The routes cover
 * large and failing replies, bodies read whole or streamed, and a websocket echo.
 */
#include "pkg/api/server/listener_testing.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "pkg/api/middleware/handlers.h"
#include "pkg/api/server/chain.h"
#include "pkg/api/server/http/websocket.h"
#include "pkg/logger/testing.h"

namespace kova::api::server::listener_testing {
namespace {

// Answers every message with "echo:" and the message, until the socket ends.
void Echo(const std::shared_ptr<http::WebSocket>& conn) {
  // Each callback holds a copy of conn, which keeps the socket alive between operations; once a
  // read or write fails, no further one is started and these copies go.
  conn->Read([conn](errors::Result<http::Message> m) {
    if (!m) return;
    conn->WriteText("echo:" + m->data, [conn](const errors::error& err) {
      if (!err) Echo(conn);
    });
  });
}

}  // namespace

std::string Pattern(std::size_t size) {
  std::string out(size, 'a');
  // The block size of /api/big, 1000, is no multiple of 26, so a lost or repeated block shifts the
  // letters: index 1000 holds 'm', not 'a'.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

std::shared_ptr<Router> TestRouter() {
  auto r = std::make_shared<Router>();
  // Writes Pattern(size) a thousand bytes at a time; with "fail" it throws once 2 MB are out.
  r->Handle("/api/big", http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) {
              auto query = r.Query();
              // A query without "size" throws here, as the list of values is empty.
              const auto size = std::stoul(query["size"].at(0));
              const bool fail = query.count("fail") > 0;
              w.Header().Set("Content-Type", "text/csv");
              const auto body = Pattern(size);
              for (std::size_t at = 0; at < size; at += 1000) {
                // Takes effect only for sizes above 2000000: the throw comes after 2000 pieces
                // have been written.
                if (fail && at >= 2000000) throw std::runtime_error("export failed");
                if (w.Write(std::string_view(body).substr(at, 1000))) return;
              }
            }))
      .Methods({"GET", "HEAD"});
  r->Handle("/api/version", middleware::App([](http::ResponseWriter&, http::Request&) {
              return responses::OK(responses::Json{R"({"version":"v1.18.0"})"});
            }))
      .Methods({"GET"});
  // Answers the size of the body it read; a body it cannot read, 500 "too large" or "unread".
  auto count = http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) {
    std::size_t total = 0;
    char buf[4096];
    for (;;) {
      auto n = r.ReadSome(buf, sizeof buf);
      if (!n) {
        w.WriteHeader(500);
        EXPECT_EQ(w.Write(http::IsTooLarge(n.err()) ? "too large" : "unread"), nullptr);
        return;
      }
      if (*n == 0) break;
      total += *n;
    }
    EXPECT_EQ(w.Write(std::to_string(total)), nullptr);
  });
  r->Handle("/api/echo", count).Methods({"POST"});
  // A body where none may go.
  r->Handle("/api/empty", http::HandlerFunc([](http::ResponseWriter& w, http::Request&) {
              w.WriteHeader(204);
              EXPECT_EQ(w.Write("stray"), nullptr);
            }))
      .Methods({"GET"});
  // The same handler as for /api/echo, but streaming: here up to 1000 bytes, on the next route up
  // to 1048576.
  r->Handle("/api/users/import", count).Methods({"POST"}).StreamBody(1000);
  r->Handle("/api/upload", count).Methods({"POST"}).StreamBody(1 << 20);
  // Refuses a streamed body without reading any of it.
  r->Handle("/api/refuse", http::HandlerFunc([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(401); }))
      .Methods({"POST"})
      .StreamBody(1 << 30);
  r->Handle("/api/ws", middleware::App([](http::ResponseWriter& w, http::Request& r) -> responses::ProducerPtr {
              auto conn = http::AcceptWebSocket(w, r);
              if (!conn) return responses::Fail(500, conn.err());
              // The callbacks in Echo are std::functions, which need copyable captures, so the
              // unique owner becomes a shared one.
              Echo(std::shared_ptr<http::WebSocket>(std::move(*conn)));
              return nullptr;
            }))
      .Methods({"GET", "POST"})
      .WebSocket();
  return r;
}

http::HandlerPtr Chained(http::HandlerPtr router) {
  return WithMiddleware(std::move(router), std::make_shared<logger::RecordingLogger>());
}

Running::Running(std::unique_ptr<Server> s) : server(std::move(s)) {
  // Listen returns before the serving thread starts; a failure is recorded by the test but does
  // not stop the constructor.
  EXPECT_EQ(server->Listen(), nullptr);
  thread = std::thread([this] { EXPECT_EQ(server->Serve(), nullptr); });
}

Running::~Running() {
  // Shutdown comes first, because join waits until Serve returns.
  server->Shutdown();
  thread.join();
}

std::unique_ptr<Server> Plain(const Options& options) {
  // Port 0 lets the system pick a free port; Running::Port tells which.
  return NewServer("127.0.0.1:0", Chained(TestRouter()), options);
}

tcp::endpoint Loopback(int port) { return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

}  // namespace kova::api::server::listener_testing
