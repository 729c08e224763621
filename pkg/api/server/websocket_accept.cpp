// The websocket's opening handshake, compiled apart: it is the heaviest of its operations.
#include "pkg/api/server/websocket_impl.h"

namespace kova::api::server {

void WebSocketConnImpl::Accept(const beast::http::request<beast::http::buffer_body>& req,
                               std::function<void(beast::error_code)> done) {
  ws_.set_option(ws::stream_base::timeout{shared_->options.header_timeout, ws::stream_base::none(), false});
  ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) { OnControl(kind, payload); });
  ws_.async_accept(req, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) { done(ec); });
}

}  // namespace kova::api::server
