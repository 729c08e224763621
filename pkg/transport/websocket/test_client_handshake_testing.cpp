// The test client's opening handshake.
#include <memory>
#include <string>

#include "pkg/transport/websocket/test_client_socket.h"

namespace kova::transport::websocket::testing {

// The client works in blocking steps up to here; only a failed handshake is reported through the
// members, while a failed open or connect throws.
Client::Client(int port, const std::string& target, const Options& options) : socket_(std::make_unique<Socket>()) {
  auto& ws = socket_->ws;
  auto& sock = ws.next_layer();
  sock.open(tcp::v4());
  // Set between open and connect because the TCP window scale is agreed while connecting, so a
  // size set later may not take full effect.
  if (options.receive_buffer) sock.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  // The stream applies this while building the upgrade request, so it must be set before the
  // handshake.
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

}  // namespace kova::transport::websocket::testing
