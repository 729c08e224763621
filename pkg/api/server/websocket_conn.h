#pragma once
// A websocket taken over from an HTTP connection; every operation runs on the connection's loop.
// Listener units only.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/beast/websocket.hpp>

#include "pkg/api/server/http/websocket.h"
#include "pkg/api/server/loop_bridge.h"

namespace kova::api::server {

namespace ws = boost::beast::websocket;

template <class Stream>
class WebSocketConn final : public http::WebSocket,
                            public Closable,
                            public std::enable_shared_from_this<WebSocketConn<Stream>> {
 public:
  WebSocketConn(Stream stream, std::shared_ptr<Shared> shared)
      : ws_(std::move(stream)),
        shared_(std::move(shared)),
        read_timer_(ws_.get_executor()),
        write_timer_(ws_.get_executor()) {}

  // Runs the handshake on the I/O thread.
  template <class Req>
  void Accept(const Req& req, std::function<void(beast::error_code)> done) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(ws::stream_base::timeout{shared_->options.header_timeout, ws::stream_base::none(), false});
    ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) { OnControl(kind, payload); });
    ws_.async_accept(req, [self = this->shared_from_this(), done](beast::error_code ec) { done(ec); });
  }

  errors::Result<http::Message> Read() override {
    auto self = this->shared_from_this();
    auto out = RunBlocking(ws_.get_executor(), *shared_, [self](Done done) {
      self->reading_ = true;
      self->ArmRead();
      self->ws_.async_read(self->rbuf_, [self, done](beast::error_code ec, std::size_t n) {
        self->reading_ = false;
        self->read_timer_.cancel();
        done(ec, n);
      });
    });
    if (out.ec) {
      close_code_ = CodeOf(out.ec);
      return Fail("websocket read", out.ec);
    }
    http::Message m{ws_.got_text(), beast::buffers_to_string(rbuf_.data())};
    rbuf_.consume(rbuf_.size());
    return m;
  }

  errors::error WriteText(std::string_view text) override {
    auto data = std::make_shared<std::string>(text);
    return Write("websocket write", [self = this->shared_from_this(), data](Done done) {
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(*data), [done, data](beast::error_code ec, std::size_t n) { done(ec, n); });
    });
  }

  errors::error Ping(std::string_view data) override {
    auto cut = data.substr(0, std::min<std::size_t>(data.size(), 125));
    ws::ping_data payload(cut.data(), cut.size());
    return Write("websocket ping", [self = this->shared_from_this(), payload](Done done) {
      self->ws_.async_ping(payload, [done](beast::error_code ec) { done(ec, 0); });
    });
  }

  errors::error WriteClose(std::optional<int> code) override {
    ws::close_reason reason;
    if (code) reason = ws::close_reason(static_cast<std::uint16_t>(*code));
    return Write("websocket close", [self = this->shared_from_this(), reason](Done done) {
      self->ws_.async_close(reason, [done](beast::error_code ec) { done(ec, 0); });
    });
  }

  void Close() override { Drop(); }
  void Drop() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { CloseLowest(self->ws_); });
  }

  void SetReadDeadline(std::optional<http::Clock::time_point> d) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), d] {
      self->read_deadline_ = d;
      if (self->reading_) self->ArmRead();
    });
  }
  void SetWriteDeadline(std::optional<http::Clock::time_point> d) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), d] { self->write_deadline_ = d; });
  }
  void SetPingHandler(std::function<void(std::string_view)> fn) override {
    std::lock_guard lock(mu_);
    on_ping_ = std::move(fn);
  }
  void SetPongHandler(std::function<void(std::string_view)> fn) override {
    std::lock_guard lock(mu_);
    on_pong_ = std::move(fn);
  }
  void SetMaxMessageSize(std::uint64_t size) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), size] { self->ws_.read_message_max(size); });
  }
  std::optional<int> CloseCode() const override {
    return close_code_.load() ? std::optional<int>(close_code_) : std::nullopt;
  }

 private:
  int CodeOf(const beast::error_code& ec) const {
    if (ec == ws::error::closed) {
      auto code = static_cast<int>(ws_.reason().code);
      return code == 0 ? http::kCloseNoStatus : code;
    }
    if (ec == ws::error::message_too_big) return http::kCloseTooBig;
    return http::kCloseAbnormal;
  }

  errors::error Write(std::string_view what, std::function<void(Done)> start) {
    auto self = this->shared_from_this();
    auto out = RunBlocking(ws_.get_executor(), *shared_, [self, start](Done done) {
      self->ArmWrite();
      start([self, done](beast::error_code ec, std::size_t n) {
        self->write_timer_.cancel();
        done(ec, n);
      });
    });
    return out.ec ? Fail(what, out.ec) : nullptr;
  }

  void Arm(asio::steady_timer& timer, const std::optional<http::Clock::time_point>& deadline) {
    if (!deadline) {
      timer.cancel();
      return;
    }
    timer.expires_at(*deadline);
    timer.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) CloseLowest(self->ws_);
    });
  }
  void ArmRead() { Arm(read_timer_, read_deadline_); }
  void ArmWrite() { Arm(write_timer_, write_deadline_); }

  void OnControl(ws::frame_type kind, beast::string_view payload) {
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lock(mu_);
      fn = kind == ws::frame_type::ping ? on_ping_ : kind == ws::frame_type::pong ? on_pong_ : nullptr;
    }
    if (fn) fn(std::string_view(payload.data(), payload.size()));
  }

  ws::stream<Stream> ws_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer rbuf_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  std::optional<http::Clock::time_point> read_deadline_;
  std::optional<http::Clock::time_point> write_deadline_;
  bool reading_ = false;
  std::atomic<int> close_code_{0};
  std::mutex mu_;
  std::function<void(std::string_view)> on_ping_;
  std::function<void(std::string_view)> on_pong_;
};

}  // namespace kova::api::server
