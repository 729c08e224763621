// The tests' websocket client over a plain connection.
#include "pkg/api/server/ws_client_testing.h"

#include <memory>

namespace kova::api::server::listener_testing {

WsClient::WsClient(int port) {
  auto c = std::make_unique<WsOver<beast::tcp_stream>>();
  beast::get_lowest_layer(c->ws).connect(Loopback(port));
  c->ws.handshake("127.0.0.1:" + std::to_string(port), "/api/ws");
  impl_ = std::move(c);
}

WsClient::~WsClient() = default;

std::string WsClient::Exchange(const std::string& text) { return impl_->Exchange(text); }
WsClient::Closed WsClient::SendUntilClosed(const std::string& text) { return impl_->SendUntilClosed(text); }
beast::error_code WsClient::Close() { return impl_->Close(); }

}  // namespace kova::api::server::listener_testing
