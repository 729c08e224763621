#pragma once
// The tests' websocket client over `Next`, a unit for each stream type it runs on
// (ws_client_testing.cpp, wss_client_testing.cpp).
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "pkg/api/server/listener_testing.h"

namespace kova::api::server::listener_testing {

namespace bws = boost::beast::websocket;

class WsClient::Impl {
 public:
  virtual ~Impl() = default;
  virtual std::string Exchange(const std::string& text) = 0;
  virtual Closed SendUntilClosed(const std::string& text) = 0;
  virtual beast::error_code Close() = 0;
};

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
  bws::stream<Next, false> ws;
};

}  // namespace kova::api::server::listener_testing
