// The tests' websocket client, over the socket or TLS alike.
#include "pkg/api/server/ws_client_testing.h"

#include <memory>
#include <string>

#include <boost/beast/core/buffers_to_string.hpp>

namespace kova::api::server::listener_testing {

// The layer has to be connected already, with any TLS handshake done, since the websocket
// handshake is written to it at once. A failure throws.
void OpenWs(WsClient::Impl& impl, std::unique_ptr<ClientStream::Layer> layer, const std::string& host) {
  impl.ws.emplace(std::move(layer));
  impl.ws->handshake(host, "/api/ws");
}

WsClient::WsClient(int port) : impl_(std::make_unique<Impl>()) {
  beast::tcp_stream s(impl_->ioc);
  s.connect(Loopback(port));
  OpenWs(*impl_, std::make_unique<ClientLayer<beast::tcp_stream>>(std::move(s)), "127.0.0.1:" + std::to_string(port));
}

WsClient::~WsClient() = default;

std::string WsClient::Exchange(const std::string& text) {
  impl_->ws->write(asio::buffer(text));
  beast::flat_buffer buf;
  // Blocks until one whole message arrives, and throws if the connection closes instead.
  impl_->ws->read(buf);
  return beast::buffers_to_string(buf.data());
}

WsClient::Closed WsClient::SendUntilClosed(const std::string& text) {
  impl_->ws->write(asio::buffer(text));
  beast::flat_buffer buf;
  Closed out;
  // The error is returned in `out`, as a close is the expected end here. The reason is filled in
  // while the close frame is read, so it is taken only afterwards.
  impl_->ws->read(buf, out.ec);
  out.code = impl_->ws->reason().code;
  return out;
}

beast::error_code WsClient::Close() {
  beast::error_code ec;
  // Taking `ec` makes a failed closing handshake a result rather than an exception.
  impl_->ws->close(bws::close_code::normal, ec);
  return ec;
}

}  // namespace kova::api::server::listener_testing
