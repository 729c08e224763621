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

// Every operation returns at once; its `done` runs later on the connection's I/O thread, where it
// must not block (it may start the next operation). At most one read and one write (a text, a
// ping or a close) are under way at a time; a read and a write may be under way together.
class WebSocket {
 public:
  using ReadDone = std::function<void(errors::Result<Message>)>;
  using WriteDone = std::function<void(errors::error)>;

  virtual ~WebSocket() = default;
  // The next data message; fails on close, error or a passed read deadline.
  virtual void Read(ReadDone done) = 0;
  virtual void WriteText(std::string text, WriteDone done) = 0;
  virtual void Ping(WriteDone done) = 0;
  // Sends a close frame; `code` absent sends one without a status.
  virtual void WriteClose(std::optional<int> code, WriteDone done) = 0;
  // Drops the connection; pending and later operations fail.
  virtual void Close() = 0;
  // Deadlines for the operations that follow (and a read under way); none by default.
  virtual void SetReadDeadline(std::optional<Clock::time_point> deadline) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Called on the I/O thread for every pong that arrives while a read is under way. Pings are
  // answered by the connection itself.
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
