// The tests' HTTPS client.
#include "pkg/api/server/listener_testing.h"

#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

namespace kova::api::server::listener_testing {

asio::ssl::context Trusting(const std::string& cert) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(cert));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

void ConnectTls(beast::ssl_stream<beast::tcp_stream>& s, int port) {
  SSL_set_tlsext_host_name(s.native_handle(), "localhost");
  beast::get_lowest_layer(s).connect(Loopback(port));
  s.handshake(asio::ssl::stream_base::client);
}

struct TlsClient::Impl {
  asio::io_context ioc;
  asio::ssl::context ctx;
  beast::ssl_stream<beast::tcp_stream> s;

  explicit Impl(const std::string& cert) : ctx(Trusting(cert)), s(ioc, ctx) {}
};

TlsClient::TlsClient(int port, const std::string& cert) : impl_(std::make_unique<Impl>(cert)) {
  ConnectTls(impl_->s, port);
}

TlsClient::~TlsClient() = default;

Response TlsClient::Get(const std::string& target) { return GetOn(impl_->s, "localhost", target); }

}  // namespace kova::api::server::listener_testing
