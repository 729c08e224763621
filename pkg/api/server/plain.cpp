// The listener's connections in plain HTTP.
#include "pkg/api/server/session.h"

namespace kova::api::server {

template class Session<PlainStream>;
template class WebSocketConn<PlainStream>;

void StartPlainSession(tcp::socket socket, const std::shared_ptr<Shared>& shared) {
  auto s = std::make_shared<Session<PlainStream>>(PlainStream(std::move(socket)), shared);
  shared->Track(s);
  s->Start();
}

}  // namespace kova::api::server
