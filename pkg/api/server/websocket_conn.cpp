/*
 * Carries a websocket's reads, deadlines and pongs on the executor of its stream. Calls that touch
 * the stream, the timers or the deadlines post their work there, while the pong handler sits
 * behind a mutex and the close code is atomic, so both can be reached from other threads. Posted
 * work and its completions hold a shared_ptr to the connection, which therefore outlives its
 * pending operations. A deadline acts by closing the lowest socket, and the pending operation then
 * completes with an error. Handle gives one owner the shared connection and closes it on
 * destruction.
 */
#include "pkg/api/server/websocket_impl.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_to_string.hpp>

namespace kova::api::server {

WebSocketConnImpl::WebSocketConnImpl(ErasedStream stream, std::shared_ptr<Shared> shared)
    : ws_(std::move(stream)),
      shared_(std::move(shared)),
      read_timer_(ws_.get_executor()),
      write_timer_(ws_.get_executor()) {}

WebSocketConnImpl::~WebSocketConnImpl() = default;

void WebSocketConnImpl::Read(ReadDone done) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), done = std::move(done)] {
    self->reading_ = true;
    self->ArmRead();
    self->ws_.async_read(self->rbuf_, [self, done](beast::error_code ec, std::size_t) {
      // Cleared before `done` runs, so that a later SetReadDeadline does not arm the timer when no
      // read is pending.
      self->reading_ = false;
      self->read_timer_.cancel();
      if (ec) {
        // Stored before `done`, so that the callback can already ask CloseCode why the read
        // failed.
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
    // With no read pending the deadline is only kept, and the next Read arms it.
    if (self->reading_) self->ArmRead();
  });
}

void WebSocketConnImpl::SetWriteDeadline(std::optional<http::Clock::time_point> d) {
  // A write already in flight keeps the deadline it began with; the next one takes this value.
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
  // Zero stands for "no read has failed yet", which the caller sees as no code.
  return close_code_.load() ? std::optional<int>(close_code_) : std::nullopt;
}

int WebSocketConnImpl::CodeOf(const beast::error_code& ec) const {
  if (ec == ws::error::closed) {
    auto code = static_cast<int>(ws_.reason().code);
    // A close frame may carry no status, which leaves the code at 0; it is replaced so that
    // CloseCode can tell it from a connection still open.
    return code == 0 ? http::kCloseNoStatus : code;
  }
  if (ec == ws::error::message_too_big) return http::kCloseTooBig;
  // Other failures, such as a socket closed by a deadline, count as an abnormal end.
  return http::kCloseAbnormal;
}

void WebSocketConnImpl::Arm(asio::steady_timer& timer, const std::optional<http::Clock::time_point>& deadline) {
  if (!deadline) {
    timer.cancel();
    return;
  }
  // Setting the expiry aborts a wait still pending, whose handler then gets an error and closes
  // nothing. A deadline already past completes the new wait at once.
  timer.expires_at(*deadline);
  timer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) CloseLowest(self->ws_);
  });
}

void WebSocketConnImpl::OnControl(ws::frame_type kind, beast::string_view payload) {
  if (kind != ws::frame_type::pong) return;
  std::function<void(std::string_view)> fn;
  {
    // The handler is copied under the lock and called after it, so it may itself call
    // SetPongHandler without deadlocking on mu_.
    std::lock_guard lock(mu_);
    fn = on_pong_;
  }
  if (fn) fn(std::string_view(payload.data(), payload.size()));
}

void WebSocketConnImpl::Write(std::string_view what, WriteDone done, std::function<void(Done)> start) {
  // The text of `what` is copied because the view may be gone by the time the posted work runs.
  asio::post(ws_.get_executor(),
             [self = shared_from_this(), what = std::string(what), done = std::move(done), start = std::move(start)] {
               self->ArmWrite();
               // `start` passes this completion to its Beast operation. It stops the deadline
               // before reporting, so a finished write cannot leave its timer running.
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
    // Posting the close may throw, and an exception leaving a destructor would end the process.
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
