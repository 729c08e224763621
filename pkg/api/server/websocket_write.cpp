// The websocket's writes: messages, pings and the closing handshake.
#include "pkg/api/server/websocket_impl.h"

namespace kova::api::server {

void WebSocketConnImpl::WriteText(std::string text, WriteDone done) {
  // async_write refers to the bytes without copying them, so the completion below shares their
  // ownership until the write ends.
  auto data = std::make_shared<std::string>(std::move(text));
  Write("websocket write", std::move(done), [self = shared_from_this(), data](Done next) {
    // Set on the loop right before the write, as it marks the message that starts next.
    self->ws_.text(true);
    self->ws_.async_write(asio::buffer(*data),
                          [next = std::move(next), data](beast::error_code ec, std::size_t n) { next(ec, n); });
  });
}

void WebSocketConnImpl::Ping(WriteDone done) {
  Write("websocket ping", std::move(done), [self = shared_from_this()](Done next) {
    // Completion means that the ping was sent; the pong comes in through a pending Read.
    self->ws_.async_ping({}, [next = std::move(next)](beast::error_code ec) { next(ec, 0); });
  });
}

void WebSocketConnImpl::WriteClose(std::optional<int> code, WriteDone done) {
  ws::close_reason reason;
  if (code) reason = ws::close_reason(static_cast<std::uint16_t>(*code));
  Write("websocket close", std::move(done), [self = shared_from_this(), reason](Done next) {
    // async_close also waits for the peer's close frame, so the write deadline covers that wait
    // too.
    self->ws_.async_close(reason, [next = std::move(next)](beast::error_code ec) { next(ec, 0); });
  });
}

}  // namespace kova::api::server
