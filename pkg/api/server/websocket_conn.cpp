#include "pkg/api/server/websocket_conn.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kova::api::server {

namespace ws = boost::beast::websocket;

// The websocket connection behind WebSocketConn; its Beast operations are compiled here once.
class WebSocketConnImpl final : public WebSocketConn, public std::enable_shared_from_this<WebSocketConnImpl> {
 public:
  WebSocketConnImpl(ErasedStream stream, std::shared_ptr<Shared> shared);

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

WebSocketConnImpl::WebSocketConnImpl(ErasedStream stream, std::shared_ptr<Shared> shared)
    : ws_(std::move(stream)),
      shared_(std::move(shared)),
      read_timer_(ws_.get_executor()),
      write_timer_(ws_.get_executor()) {}

void WebSocketConnImpl::Accept(const beast::http::request<beast::http::buffer_body>& req,
                               std::function<void(beast::error_code)> done) {
  ws_.set_option(ws::stream_base::timeout{shared_->options.header_timeout, ws::stream_base::none(), false});
  ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) { OnControl(kind, payload); });
  ws_.async_accept(req, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) { done(ec); });
}

void WebSocketConnImpl::Read(ReadDone done) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), done = std::move(done)] {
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

void WebSocketConnImpl::Drop() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] { CloseLowest(self->ws_); });
}

void WebSocketConnImpl::SetReadDeadline(std::optional<http::Clock::time_point> d) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), d] {
    self->read_deadline_ = d;
    if (self->reading_) self->ArmRead();
  });
}

void WebSocketConnImpl::SetWriteDeadline(std::optional<http::Clock::time_point> d) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), d] { self->write_deadline_ = d; });
}

void WebSocketConnImpl::SetPongHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(mu_);
  on_pong_ = std::move(fn);
}

void WebSocketConnImpl::SetMaxMessageSize(std::uint64_t size) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), size] { self->ws_.read_message_max(size); });
}

std::optional<int> WebSocketConnImpl::CloseCode() const {
  return close_code_.load() ? std::optional<int>(close_code_) : std::nullopt;
}

int WebSocketConnImpl::CodeOf(const beast::error_code& ec) const {
  if (ec == ws::error::closed) {
    auto code = static_cast<int>(ws_.reason().code);
    return code == 0 ? http::kCloseNoStatus : code;
  }
  if (ec == ws::error::message_too_big) return http::kCloseTooBig;
  return http::kCloseAbnormal;
}

void WebSocketConnImpl::Arm(asio::steady_timer& timer, const std::optional<http::Clock::time_point>& deadline) {
  if (!deadline) {
    timer.cancel();
    return;
  }
  timer.expires_at(*deadline);
  timer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) CloseLowest(self->ws_);
  });
}

void WebSocketConnImpl::OnControl(ws::frame_type kind, beast::string_view payload) {
  if (kind != ws::frame_type::pong) return;
  std::function<void(std::string_view)> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_pong_;
  }
  if (fn) fn(std::string_view(payload.data(), payload.size()));
}

void WebSocketConnImpl::WriteText(std::string text, WriteDone done) {
  auto data = std::make_shared<std::string>(std::move(text));
  Write("websocket write", std::move(done), [self = shared_from_this(), data](Done next) {
    self->ws_.text(true);
    self->ws_.async_write(asio::buffer(*data),
                          [next = std::move(next), data](beast::error_code ec, std::size_t n) { next(ec, n); });
  });
}

void WebSocketConnImpl::Ping(WriteDone done) {
  Write("websocket ping", std::move(done), [self = shared_from_this()](Done next) {
    self->ws_.async_ping({}, [next = std::move(next)](beast::error_code ec) { next(ec, 0); });
  });
}

void WebSocketConnImpl::WriteClose(std::optional<int> code, WriteDone done) {
  ws::close_reason reason;
  if (code) reason = ws::close_reason(static_cast<std::uint16_t>(*code));
  Write("websocket close", std::move(done), [self = shared_from_this(), reason](Done next) {
    self->ws_.async_close(reason, [next = std::move(next)](beast::error_code ec) { next(ec, 0); });
  });
}

void WebSocketConnImpl::Write(std::string_view what, WriteDone done, std::function<void(Done)> start) {
  asio::post(ws_.get_executor(),
             [self = shared_from_this(), what = std::string(what), done = std::move(done), start = std::move(start)] {
               self->ArmWrite();
               start([self, what, done](beast::error_code ec, std::size_t) {
                 self->write_timer_.cancel();
                 done(ec ? Fail(what, ec) : nullptr);
               });
             });
}

namespace {

// Keeps the shared connection alive behind a unique handle.
class Handle final : public http::WebSocket {
 public:
  explicit Handle(std::shared_ptr<WebSocketConn> c) : c_(std::move(c)) {}
  // A close that cannot be queued (no memory) leaves the socket to close when its last
  // operation ends and lets it go.
  ~Handle() override {
    try {
      c_->Close();
    } catch (...) {
    }
  }
  void Read(ReadDone done) override { c_->Read(std::move(done)); }
  void WriteText(std::string t, WriteDone done) override { c_->WriteText(std::move(t), std::move(done)); }
  void Ping(WriteDone done) override { c_->Ping(std::move(done)); }
  void WriteClose(std::optional<int> code, WriteDone done) override { c_->WriteClose(code, std::move(done)); }
  void Close() override { c_->Close(); }
  void SetReadDeadline(std::optional<http::Clock::time_point> d) override { c_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<http::Clock::time_point> d) override { c_->SetWriteDeadline(d); }
  void SetPongHandler(std::function<void(std::string_view)> fn) override { c_->SetPongHandler(std::move(fn)); }
  void SetMaxMessageSize(std::uint64_t s) override { c_->SetMaxMessageSize(s); }
  std::optional<int> CloseCode() const override { return c_->CloseCode(); }

 private:
  std::shared_ptr<WebSocketConn> c_;
};

}  // namespace

std::shared_ptr<WebSocketConn> NewWebSocketConn(ErasedStream stream, std::shared_ptr<Shared> shared) {
  return std::make_shared<WebSocketConnImpl>(std::move(stream), std::move(shared));
}

std::unique_ptr<http::WebSocket> WebSocketHandle(std::shared_ptr<WebSocketConn> conn) {
  return std::make_unique<Handle>(std::move(conn));
}

}  // namespace kova::api::server
