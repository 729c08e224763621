#pragma once
// A message-based websocket connection taken over from an HTTP request.
#include <memory>
#include <string_view>

#include "pkg/api/server/http/http.h"
#include "pkg/errors/errors.h"
#include "pkg/transport/websocket/conn.h"

namespace kova::api::server::http {

using transport::websocket::Clock;
using transport::websocket::kCloseAbnormal;
using transport::websocket::kCloseGoingAway;
using transport::websocket::kCloseNormal;
using transport::websocket::kCloseNoStatus;
using transport::websocket::kCloseTooBig;
using transport::websocket::Message;

// Performs the opening handshake on `r`. A refused handshake (400 not a websocket request,
// 405 another method than GET, 403 foreign origin) is answered here, and nothing more is written
// on `w` afterwards.
errors::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(ResponseWriter& w, Request& r,
                                                           const WebSocketOptions& options = {});

// The request `r` as the hub's upgrade: refused with an error answer, accepted by AcceptWebSocket.
class RequestUpgrade final : public transport::websocket::Upgrade {
 public:
  RequestUpgrade(ResponseWriter& w, Request& r) : w_(w), r_(r) {}
  void Refuse(int status, std::string_view text) override { Error(w_, text, status); }
  errors::Result<std::unique_ptr<WebSocket>> Accept(const WebSocketOptions& options) override {
    return AcceptWebSocket(w_, r_, options);
  }

 private:
  ResponseWriter& w_;
  Request& r_;
};

}  // namespace kova::api::server::http
