// The tests' HTTPS client: HTTP over the erased client stream, TLS under it.
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "pkg/api/server/client_stream_testing.h"

namespace kova::api::server::listener_testing {

// The context accepts a server only if its certificate chains to `cert`, which is PEM text.
// Without verify_peer the handshake would not check it.
asio::ssl::context Trusting(const std::string& cert) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(cert));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

struct TlsClient::Impl {
  asio::io_context ioc;
  asio::ssl::context ctx;
  // Declared last, as it is built from ioc and ctx and has to be destroyed before them.
  ClientStream s;

  Impl(const std::string& cert, int port) : ctx(Trusting(cert)), s(TlsLayer(ioc, ctx, port)) {}
};

TlsClient::TlsClient(int port, const std::string& cert) : impl_(std::make_unique<Impl>(cert, port)) {}

// Defaulted here, where Impl is complete, because unique_ptr needs that to delete it.
TlsClient::~TlsClient() = default;

Response TlsClient::Get(const std::string& target) { return GetOn(impl_->s, "localhost", target); }

}  // namespace kova::api::server::listener_testing
