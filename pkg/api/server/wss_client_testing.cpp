// The tests' websocket client over TLS.
#include <memory>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/api/server/ws_client_testing.h"

namespace kova::api::server::listener_testing {

WsClient::WsClient(int port, const std::string& cert) {
  auto c = std::make_unique<WsOver<beast::ssl_stream<beast::tcp_stream>>>(cert);
  ConnectTls(c->ws.next_layer(), port);
  c->ws.handshake("localhost:" + std::to_string(port), "/api/ws");
  impl_ = std::move(c);
}

}  // namespace kova::api::server::listener_testing
