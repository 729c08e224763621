#pragma once
// A message-based websocket connection taken over from an HTTP request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/api/server/http/http.h"
#include "pkg/errors/errors.h"

namespace kova::api::server::http {

struct WebSocketOptions {
  // Refuse with 403 a request whose "Origin" names another host than its "Host".
  bool check_origin = true;
  // Inbound messages over this size close the connection with code 1009.
  std::uint64_t max_message_size = 512;
};

// Close codes.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseTooBig = 1009;

struct Message {
  bool text = true;
  std::string data;
};

using Clock = std::chrono::steady_clock;

// One reader and one writer may use a connection at the same time, each from its own thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Waits for the next data message; fails on close, error or a passed read deadline.
  virtual errors::Result<Message> Read() = 0;
  virtual errors::error WriteText(std::string_view text) = 0;
  virtual errors::error Ping(std::string_view data = {}) = 0;
  // Sends a close frame; `code` absent sends one without a status.
  virtual errors::error WriteClose(std::optional<int> code = std::nullopt) = 0;
  // Drops the connection; pending and later calls fail.
  virtual void Close() = 0;
  // Deadlines for the reads and writes that follow (and a read under way); none by default.
  virtual void SetReadDeadline(std::optional<Clock::time_point> deadline) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Called on the reader's thread while Read waits, for every ping or pong that arrives.
  // Pings are answered by the connection itself.
  virtual void SetPingHandler(std::function<void(std::string_view)> fn) = 0;
  virtual void SetPongHandler(std::function<void(std::string_view)> fn) = 0;
  virtual void SetMaxMessageSize(std::uint64_t size) = 0;
  // The close code of a failed Read: the peer's, kCloseTooBig, or kCloseAbnormal when the
  // connection dropped; absent while reading has not ended.
  virtual std::optional<int> CloseCode() const = 0;
};

// Performs the opening handshake on `r`. A refused handshake (400 not a websocket request,
// 405 another method than GET, 403 foreign origin) is answered here, and nothing more is written
// on `w` afterwards.
errors::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(ResponseWriter& w, Request& r,
                                                           const WebSocketOptions& options = {});

}  // namespace kova::api::server::http
