// The tests' TLS layer, under the HTTPS and websocket clients alike.
#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/api/server/ws_client_testing.h"

namespace kova::api::server::listener_testing {

void ConnectTls(beast::ssl_stream<beast::tcp_stream>& s, int port) {
  // The server name travels in the first message of the TLS handshake, so it has to be set before
  // that.
  SSL_set_tlsext_host_name(s.native_handle(), "localhost");
  beast::get_lowest_layer(s).connect(Loopback(port));
  s.handshake(asio::ssl::stream_base::client);
}

std::unique_ptr<ClientStream::Layer> TlsLayer(asio::io_context& ioc, asio::ssl::context& ctx, int port) {
  beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
  ConnectTls(s, port);
  // Wrapped only after connecting and the handshake, so the caller can write to the layer at once.
  return std::make_unique<ClientLayer<beast::ssl_stream<beast::tcp_stream>>>(std::move(s));
}

WsClient::WsClient(int port, const std::string& cert) : impl_(std::make_unique<Impl>()) {
  // emplace keeps the context in Impl and returns a reference to it, so the stream built on it
  // does not refer to a temporary.
  OpenWs(*impl_, TlsLayer(impl_->ioc, impl_->tls.emplace(Trusting(cert)), port), "localhost:" + std::to_string(port));
}

}  // namespace kova::api::server::listener_testing
