#pragma once
// A websocket taken over from an HTTP connection; every operation runs on the connection's loop
// and takes no thread of its own.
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
    ws_.set_option(ws::stream_base::timeout{shared_->options.header_timeout, ws::stream_base::none(), false});
    ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) { OnControl(kind, payload); });
    ws_.async_accept(req,
                     [self = this->shared_from_this(), done = std::move(done)](beast::error_code ec) { done(ec); });
  }

  void Read(ReadDone done) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), done = std::move(done)] {
      self->reading_ = true;
      self->ArmRead();
      self->ws_.async_read(self->rbuf_, [self, done](beast::error_code ec, std::size_t) {
        self->reading_ = false;
        self->read_timer_.cancel();
        if (ec) {
          self->close_code_ = self->CodeOf(ec);
          return done(Fail("websocket read", ec));
        }
        http::Message m{self->ws_.got_text(), beast::buffers_to_string(self->rbuf_.data())};
        self->rbuf_.consume(self->rbuf_.size());
        done(std::move(m));
      });
    });
  }

  void WriteText(std::string text, WriteDone done) override {
    auto data = std::make_shared<std::string>(std::move(text));
    Write("websocket write", std::move(done), [self = this->shared_from_this(), data](Done next) {
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(*data),
                            [next = std::move(next), data](beast::error_code ec, std::size_t n) { next(ec, n); });
    });
  }

  void Ping(WriteDone done) override {
    Write("websocket ping", std::move(done), [self = this->shared_from_this()](Done next) {
      self->ws_.async_ping({}, [next = std::move(next)](beast::error_code ec) { next(ec, 0); });
    });
  }

  void WriteClose(std::optional<int> code, WriteDone done) override {
    ws::close_reason reason;
    if (code) reason = ws::close_reason(static_cast<std::uint16_t>(*code));
    Write("websocket close", std::move(done), [self = this->shared_from_this(), reason](Done next) {
      self->ws_.async_close(reason, [next = std::move(next)](beast::error_code ec) { next(ec, 0); });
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

  // Starts a write on the loop under the write deadline; `done` gets its outcome.
  void Write(std::string_view what, WriteDone done, std::function<void(Done)> start) {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), what = std::string(what), done = std::move(done),
                                    start = std::move(start)] {
      self->ArmWrite();
      start([self, what, done](beast::error_code ec, std::size_t) {
        self->write_timer_.cancel();
        done(ec ? Fail(what, ec) : nullptr);
      });
    });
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
    if (kind != ws::frame_type::pong) return;
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lock(mu_);
      fn = on_pong_;
    }
    if (fn) fn(std::string_view(payload.data(), payload.size()));
  }

  ws::stream<Stream, false> ws_;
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
