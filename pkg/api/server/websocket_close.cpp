// The websocket's closing handshake.
#include "pkg/api/server/websocket_impl.h"

namespace kova::api::server {

// Without `code` the reason stays empty and the close frame carries no status. A given code is
// narrowed to the frame's 16 bits.
void WebSocketConnImpl::WriteClose(std::optional<int> code, WriteDone done) {
  ws::close_reason reason;
  if (code) reason = ws::close_reason(static_cast<std::uint16_t>(*code));
  Write("websocket close", std::move(done), [self = shared_from_this(), reason](Done next) {
    self->ws_.async_close(reason, [next = std::move(next)](beast::error_code ec) { next(ec, 0); });
  });
}

}  // namespace kova::api::server
