#pragma once
// A test router and a listener on a free loopback port, with raw-request helpers.
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pkg/api/middleware/handlers.h"
#include "pkg/api/server/chain.h"
#include "pkg/api/server/http/websocket.h"
#include "pkg/api/server/router.h"
#include "pkg/api/server/server.h"
#include "pkg/logger/testing.h"

namespace kova::api::server::listener_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// `size` bytes of a repeating alphabet.
inline std::string Pattern(std::size_t size) {
  std::string out(size, 'a');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// Answers every message with "echo:" and the message, until the socket ends.
inline void Echo(const std::shared_ptr<http::WebSocket>& conn) {
  conn->Read([conn](errors::Result<http::Message> m) {
    if (!m) return;
    conn->WriteText("echo:" + m->data, [conn](const errors::error& err) {
      if (!err) Echo(conn);
    });
  });
}

inline std::shared_ptr<Router> TestRouter() {
  auto r = std::make_shared<Router>();
  // Writes Pattern(size) a thousand bytes at a time; with "fail" it throws once 2 MB are out.
  r->Handle("/api/big", http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) {
              auto query = r.Query();
              const auto size = std::stoul(query["size"].at(0));
              const bool fail = query.count("fail") > 0;
              w.Header().Set("Content-Type", "text/csv");
              const auto body = Pattern(size);
              for (std::size_t at = 0; at < size; at += 1000) {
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
  r->Handle("/api/users/import", count).Methods({"POST"}).StreamBody(1000);
  r->Handle("/api/upload", count).Methods({"POST"}).StreamBody(1 << 20);
  // Refuses a streamed body without reading any of it.
  r->Handle("/api/refuse", http::HandlerFunc([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(401); }))
      .Methods({"POST"})
      .StreamBody(1 << 30);
  r->Handle("/api/ws", middleware::App([](http::ResponseWriter& w, http::Request& r) -> responses::ProducerPtr {
              auto conn = http::AcceptWebSocket(w, r);
              if (!conn) return responses::Fail(500, conn.err());
              Echo(std::shared_ptr<http::WebSocket>(std::move(*conn)));
              return nullptr;
            }))
      .Methods({"GET", "POST"})
      .WebSocket();
  return r;
}

inline http::HandlerPtr Chained(http::HandlerPtr router) {
  return WithMiddleware(std::move(router), std::make_shared<logger::RecordingLogger>());
}

// A listener serving on its own thread.
struct Running {
  std::unique_ptr<Server> server;
  std::thread thread;

  explicit Running(std::unique_ptr<Server> s) : server(std::move(s)) {
    EXPECT_EQ(server->Listen(), nullptr);
    thread = std::thread([this] { EXPECT_EQ(server->Serve(), nullptr); });
  }
  ~Running() {
    server->Shutdown();
    thread.join();
  }
  std::string Port() const { return std::to_string(server->Port()); }
};

inline std::unique_ptr<Server> Plain(const Options& options = {}) {
  return NewServer("127.0.0.1:0", Chained(TestRouter()), options);
}

inline bhttp::response<bhttp::string_body> Get(beast::tcp_stream& s, const std::string& target) {
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  return res;
}

// Sends raw bytes and reads the answer until the server closes or the response is whole.
inline bhttp::response<bhttp::string_body> Raw(int port, const std::string& bytes, bool* closed = nullptr) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(bytes));
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  beast::error_code ec;
  bhttp::read(s, buf, res, ec);
  if (closed) {
    char c;
    s.read_some(asio::buffer(&c, 1), ec);
    *closed = ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  return res;
}

}  // namespace kova::api::server::listener_testing
