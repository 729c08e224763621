#pragma once
// What the websocket's units share (websocket_*.cpp only).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "pkg/api/server/websocket_conn.h"

namespace kova::api::server {

namespace ws = boost::beast::websocket;

// The websocket connection behind WebSocketConn. Its Beast operations are compiled once: the
// reads here, the handshake and the writes (the closing handshake with them) each in a unit of
// their own (websocket_accept.cpp, websocket_write.cpp).
class WebSocketConnImpl final : public WebSocketConn, public std::enable_shared_from_this<WebSocketConnImpl> {
 public:
  WebSocketConnImpl(ErasedStream stream, std::shared_ptr<Shared> shared);
  // Declared first, so that the class's virtual table and what it holds are compiled with it,
  // in websocket_conn.cpp.
  ~WebSocketConnImpl() override;

  void Accept(const beast::http::request<beast::http::buffer_body>& req,
              std::function<void(beast::error_code)> done) override;
  void Read(ReadDone done) override;
  void WriteText(std::string text, WriteDone done) override;
  void Ping(WriteDone done) override;
  void WriteClose(std::optional<int> code, WriteDone done) override;
  void Close() override { Drop(); }
  void Drop() override;
  void SetReadDeadline(std::optional<http::Clock::time_point> d) override;
  void SetWriteDeadline(std::optional<http::Clock::time_point> d) override;
  void SetPongHandler(std::function<void(std::string_view)> fn) override;
  void SetMaxMessageSize(std::uint64_t size) override;
  std::optional<int> CloseCode() const override;

 private:
  int CodeOf(const beast::error_code& ec) const;
  // Starts a write on the loop under the write deadline; `done` gets its outcome.
  void Write(std::string_view what, WriteDone done, std::function<void(Done)> start);
  // Closes the socket once `deadline` passes, unless it is armed again first.
  void Arm(asio::steady_timer& timer, const std::optional<http::Clock::time_point>& deadline);
  void ArmRead() { Arm(read_timer_, read_deadline_); }
  void ArmWrite() { Arm(write_timer_, write_deadline_); }
  void OnControl(ws::frame_type kind, beast::string_view payload);

  ws::stream<ErasedStream, false> ws_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer rbuf_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  std::optional<http::Clock::time_point> read_deadline_;
  std::optional<http::Clock::time_point> write_deadline_;
  bool reading_ = false;
  std::atomic<int> close_code_{0};
  std::mutex mu_;
  std::function<void(std::string_view)> on_pong_;
};

}  // namespace kova::api::server
