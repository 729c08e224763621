#pragma once
// A websocket client and a listener for tests.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "pkg/api/server/chain.h"
#include "pkg/api/server/server.h"
#include "pkg/logger/testing.h"

namespace kova::transport::websocket::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A listener on a free port of 127.0.0.1, serving `handler` on its own thread.
class Listener {
 public:
  explicit Listener(api::server::http::HandlerPtr handler) {
    server_ = api::server::NewServer(
        "127.0.0.1:0", api::server::WithMiddleware(std::move(handler), std::make_shared<logger::RecordingLogger>()));
    EXPECT_EQ(server_->Listen(), nullptr);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Listener() {
    server_->Shutdown();
    thread_.join();
  }
  int Port() const { return server_->Port(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }

 private:
  std::unique_ptr<api::server::Server> server_;
  std::thread thread_;
};

struct ClientOptions {
  std::optional<std::string> origin;
  int receive_buffer = 0;  // bytes; 0 keeps the system's
};

// One browser socket; every wait is bounded.
class Client {
 public:
  using Options = ClientOptions;

  // Opens `target`; on a refused handshake `status` holds the answer's status.
  Client(int port, const std::string& target, const Options& options = {}) : ws_(ioc_) {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.open(tcp::v4());
    if (options.receive_buffer) sock.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws_.set_option(bws::stream_base::decorator([o = options.origin](bws::request_type& req) {
      if (o) req.set(bhttp::field::origin, *o);
    }));
    bws::response_type res;
    beast::error_code ec;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    status = static_cast<int>(res.result_int());
    open = !ec;
  }

  // The next text message, or nothing when the socket ended or `timeout` passed; a read that
  // timed out goes on at the next call.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 5s) {
    if (!pending_) {
      pending_ = true;
      done_ = false;
      ws_.async_read(buf_, [this](beast::error_code e, std::size_t) {
        done_ = true;
        ec = e;
      });
    }
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done_) return std::nullopt;
    pending_ = false;
    if (ec) return std::nullopt;
    auto out = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    return out;
  }

  bool Send(const std::string& text) {
    beast::error_code e;
    ws_.text(true);
    ws_.write(asio::buffer(text), e);
    return !e;
  }

  // True when the socket ends (a close frame or a dropped connection) within `timeout`.
  bool Ends(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!Read(left) && done_ && ec) return true;
    }
    return false;
  }

  int CloseCode() const { return ws_.reason().code; }

  int status = 0;
  bool open = false;
  beast::error_code ec;

 private:
  asio::io_context ioc_;
  bws::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  bool pending_ = false;
  bool done_ = false;
};

// Sends a raw request and gives the whole answer text.
inline std::string RawExchange(int port, const std::string& request) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  asio::write(s, asio::buffer(request));
  s.shutdown(tcp::socket::shutdown_send);
  std::string out;
  beast::error_code ec;
  char buf[4096];
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace kova::transport::websocket::testing
