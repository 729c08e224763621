/*
 * Runs a server for tests on a thread of its own and exchanges raw bytes with a local port. The
 * listener starts listening before its thread begins to serve, and the raw exchange opens a new
 * connection for each call.
 */
#include "pkg/transport/websocket/test_client.h"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "pkg/api/server/chain.h"
#include "pkg/logger/testing.h"

namespace kova::transport::websocket::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Listener::Listener(api::server::http::HandlerPtr handler) {
  server_ = api::server::NewServer(
      "127.0.0.1:0", api::server::WithMiddleware(std::move(handler), std::make_shared<logger::RecordingLogger>()));
  EXPECT_EQ(server_->Listen(), nullptr);
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

// The shutdown must come first, as the join waits for `Serve` to return.
Listener::~Listener() {
  server_->Shutdown();
  thread_.join();
}

std::string RawExchange(int port, const std::string& request) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  asio::write(s, asio::buffer(request));
  // Closes the sending half only, so the answer can still be read.
  s.shutdown(tcp::socket::shutdown_send);
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    // The peer's close ends the loop as an error too; what came before it is kept.
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace kova::transport::websocket::testing
