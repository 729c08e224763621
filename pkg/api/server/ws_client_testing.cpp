#include "pkg/api/server/listener_testing.h"

#include <optional>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>


namespace kova::api::server::listener_testing {

namespace bws = boost::beast::websocket;

class WsClient::Impl {
 public:
  virtual ~Impl() = default;
  virtual std::string Exchange(const std::string& text) = 0;
  virtual Closed SendUntilClosed(const std::string& text) = 0;
  virtual beast::error_code Close() = 0;
};

namespace {

// A client websocket over `Next`, with the loop (and the TLS context) it runs on.
template <class Next>
class WsOver final : public WsClient::Impl {
 public:
  WsOver() : ws(ioc) {}
  explicit WsOver(const std::string& cert) : tls(Trusting(cert)), ws(ioc, *tls) {}

  std::string Exchange(const std::string& text) override {
    ws.write(asio::buffer(text));
    beast::flat_buffer buf;
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }

  WsClient::Closed SendUntilClosed(const std::string& text) override {
    ws.write(asio::buffer(text));
    beast::flat_buffer buf;
    WsClient::Closed out;
    ws.read(buf, out.ec);
    out.code = ws.reason().code;
    return out;
  }

  beast::error_code Close() override {
    beast::error_code ec;
    ws.close(bws::close_code::normal, ec);
    return ec;
  }

  asio::io_context ioc;
  std::optional<asio::ssl::context> tls;
  bws::stream<Next> ws;
};

}  // namespace

WsClient::WsClient(int port) {
  auto c = std::make_unique<WsOver<beast::tcp_stream>>();
  beast::get_lowest_layer(c->ws).connect(Loopback(port));
  c->ws.handshake("127.0.0.1:" + std::to_string(port), "/api/ws");
  impl_ = std::move(c);
}

WsClient::WsClient(int port, const std::string& cert) {
  auto c = std::make_unique<WsOver<beast::ssl_stream<beast::tcp_stream>>>(cert);
  ConnectTls(c->ws.next_layer(), port);
  c->ws.handshake("localhost:" + std::to_string(port), "/api/ws");
  impl_ = std::move(c);
}

WsClient::~WsClient() = default;

std::string WsClient::Exchange(const std::string& text) { return impl_->Exchange(text); }
WsClient::Closed WsClient::SendUntilClosed(const std::string& text) { return impl_->SendUntilClosed(text); }
beast::error_code WsClient::Close() { return impl_->Close(); }

}  // namespace kova::api::server::listener_testing
