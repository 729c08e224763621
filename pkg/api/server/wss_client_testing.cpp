// The tests' websocket client over TLS.
#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/api/server/ws_client_testing.h"

namespace kova::api::server::listener_testing {

WsClient::WsClient(int port, const std::string& cert) : impl_(std::make_unique<Impl>()) {
  beast::ssl_stream<beast::tcp_stream> s(impl_->ioc, impl_->tls.emplace(Trusting(cert)));
  ConnectTls(s, port);
  OpenWs(*impl_, std::make_unique<ClientLayer<beast::ssl_stream<beast::tcp_stream>>>(std::move(s)),
         "localhost:" + std::to_string(port));
}

}  // namespace kova::api::server::listener_testing
