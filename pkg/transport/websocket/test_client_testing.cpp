#include "pkg/transport/websocket/test_client.h"

#include <gtest/gtest.h>
#include <boost/asio/write.hpp>

#include "pkg/api/server/chain.h"
#include "pkg/logger/testing.h"
#include "pkg/transport/websocket/test_client_socket.h"

namespace kova::transport::websocket::testing {

Listener::Listener(api::server::http::HandlerPtr handler) {
  server_ = api::server::NewServer(
      "127.0.0.1:0", api::server::WithMiddleware(std::move(handler), std::make_shared<logger::RecordingLogger>()));
  EXPECT_EQ(server_->Listen(), nullptr);
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

Listener::~Listener() {
  server_->Shutdown();
  thread_.join();
}

Client::Client(int port, const std::string& target, const Options& options) : socket_(std::make_unique<Socket>()) {
  auto& ws = socket_->ws;
  auto& sock = beast::get_lowest_layer(ws).socket();
  sock.open(tcp::v4());
  if (options.receive_buffer) sock.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  ws.set_option(bws::stream_base::decorator([o = options.origin](bws::request_type& req) {
    if (o) req.set(bhttp::field::origin, *o);
  }));
  bws::response_type res;
  beast::error_code ec;
  ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  status = static_cast<int>(res.result_int());
  open = !ec;
}

Client::~Client() = default;

bool Client::Send(const std::string& text) {
  beast::error_code e;
  socket_->ws.text(true);
  socket_->ws.write(asio::buffer(text), e);
  return !e;
}

int Client::CloseCode() const { return socket_->ws.reason().code; }

bool Client::Failed() const { return static_cast<bool>(socket_->ec); }

bool Client::ClosedByPeer() const { return socket_->ec == bws::error::closed; }

std::string RawExchange(int port, const std::string& request) {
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
