// The websocket's reads.
#include "pkg/api/server/websocket_impl.h"

#include <boost/beast/core/buffers_to_string.hpp>

namespace kova::api::server {

// Completes once per whole message, however many frames it came in. The next Read has to wait for
// `done`, since the stream takes one read at a time and rbuf_ is shared.
void WebSocketConnImpl::Read(ReadDone done) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), done = std::move(done)] {
    self->reading_ = true;
    self->ArmRead();
    self->ws_.async_read(self->rbuf_, [self, done](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      self->read_timer_.cancel();
      if (ec) {
        self->close_code_ = self->CodeOf(ec);
        return done(Fail("websocket read", ec));
      }
      http::Message m{self->ws_.got_text(), beast::buffers_to_string(self->rbuf_.data())};
      // Without this the next message would be appended to this one.
      self->rbuf_.consume(self->rbuf_.size());
      done(std::move(m));
    });
  });
}

}  // namespace kova::api::server
