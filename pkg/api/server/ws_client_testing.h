#pragma once
// The tests' websocket client, over the erased client stream (client_stream_testing.h), so that
// Beast's websocket code is compiled once for plain and TLS connections (ws_client_testing.cpp).
// The package's *_testing.cpp only.
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "pkg/api/server/client_stream_testing.h"

namespace kova::api::server::listener_testing {

class WsClient::Impl {
 public:
  asio::io_context ioc;
  std::optional<asio::ssl::context> tls;
  std::optional<bws::stream<ClientStream, false>> ws;
};

// Runs the websocket handshake of "/api/ws" naming `host` over `layer`.
void OpenWs(WsClient::Impl& impl, std::unique_ptr<ClientStream::Layer> layer, const std::string& host);

}  // namespace kova::api::server::listener_testing
