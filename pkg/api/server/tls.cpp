// The listener's connections over TLS.
#include "pkg/api/server/session.h"

namespace kova::api::server {

template class Session<TlsStream>;
template class WebSocketConn<TlsStream>;

void StartTlsSession(tcp::socket socket, asio::ssl::context& tls, const std::shared_ptr<Shared>& shared) {
  auto s = std::make_shared<Session<TlsStream>>(TlsStream(std::move(socket), tls), shared);
  // Registered with the shared state before Start, so that none of the session's operations can
  // begin while it is still untracked.
  shared->Track(s);
  s->Start();
}

}  // namespace kova::api::server
