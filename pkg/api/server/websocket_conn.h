#pragma once
// A websocket taken over from an HTTP connection; every operation runs on the connection's loop
// and takes no thread of its own. Listener units only.
#include <functional>
#include <memory>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include "pkg/api/server/erased_stream.h"
#include "pkg/api/server/http/websocket.h"
#include "pkg/api/server/loop_bridge.h"

namespace kova::api::server {

class WebSocketConn : public http::WebSocket, public Closable {
 public:
  // Answers the upgrade request `req`, on the connection's loop.
  virtual void Accept(const beast::http::request<beast::http::buffer_body>& req,
                      std::function<void(beast::error_code)> done) = 0;
};

std::shared_ptr<WebSocketConn> NewWebSocketConn(ErasedStream stream, std::shared_ptr<Shared> shared);

// The handle a handler holds: it keeps the shared connection alive, and closes it when it goes.
std::unique_ptr<http::WebSocket> WebSocketHandle(std::shared_ptr<WebSocketConn> conn);

}  // namespace kova::api::server
