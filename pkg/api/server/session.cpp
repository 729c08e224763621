#include "pkg/api/server/session.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "pkg/api/server/session_io.h"
#include "pkg/api/server/websocket_conn.h"
#include "pkg/api/server/wire.h"

namespace kova::api::server {
namespace {

namespace bhttp = boost::beast::http;

class Session final : public Closable, public std::enable_shared_from_this<Session> {
  using Clock = std::chrono::steady_clock;
  using RequestPtr = std::shared_ptr<http::Request>;
  class Writer;

 public:
  Session(ErasedStream stream, std::shared_ptr<Shared> shared)
      : stream_(std::move(stream)), shared_(std::move(shared)) {}

  void Start() {
    beast::error_code ec;
    auto peer = beast::get_lowest_layer(stream_).remote_endpoint(ec);
    remote_ = ec ? std::string() : EndpointText(peer);
    if (!stream_.Secure()) return WaitForRequest();
    SetDeadline(shared_->options.header_timeout);
    stream_.AsyncHandshake([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->Drop();
      self->WaitForRequest();
    });
  }

  void Drop() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      std::lock_guard lock(self->close_mu_);
      if (!self->upgraded_) CloseLowest(self->stream_);
    });
  }

  void DropIfLate(Clock::time_point now) override {
    if (!Late(now)) return;
    // Checked again on the loop: the peer may have spoken meanwhile.
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), now] {
      if (self->Late(now)) self->OnLate();
    });
  }

  // Reads a body chunk for the handler thread of a route that streams its body.
  errors::Result<std::size_t> ReadBody(char* data, std::size_t size) {
    auto self = this->shared_from_this();
    auto out = RunBlocking(stream_.get_executor(), *shared_, [self, data, size](Done done) {
      self->SendContinueThen([self, data, size, done = std::move(done)] {
        self->reading_stream_ = true;
        self->ReadChunk(data, size, [self, done](beast::error_code ec, std::size_t n) {
          self->reading_stream_ = false;
          self->ClearDeadline();
          done(ec, n);
        });
      });
    });
    if (body_stalled_) return Fail("http: the request body stalled", asio::error::timed_out);
    if (out.ec) {
      body_malformed_ = Malformed(out.ec);
      return Fail("http: reading the request body", out.ec);
    }
    return out.n;
  }

  errors::Result<std::unique_ptr<http::WebSocket>> Upgrade(Answer& answer, http::Request& r,
                                                           const http::WebSocketOptions& options) {
    if (auto refusal = HandshakeRefusal(r, options)) {
      answer.status = refusal;
      answer.headers = {};
      answer.headers.Set("Content-Type", "text/plain; charset=utf-8");
      answer.headers.Set("X-Content-Type-Options", "nosniff");
      answer.body = std::string(http::StatusText(refusal)) + "\n";
      answer.sealed = true;
      return errors::New(fmt::format("websocket: handshake refused with {}", refusal));
    }
    auto self = this->shared_from_this();
    std::shared_ptr<WebSocketConn> conn;
    auto out = RunBlocking(stream_.get_executor(), *shared_, [self, &conn](Done done) {
      self->upgraded_ = true;
      conn = NewWebSocketConn(std::move(self->stream_), self->shared_);
      self->shared_->Track(conn);
      conn->Accept(self->parser_->get(), [done = std::move(done)](beast::error_code ec) { done(ec, 0); });
    });
    answer.upgraded = true;
    answer.sealed = true;
    if (out.ec) return Fail("websocket: handshake", out.ec);
    conn->SetMaxMessageSize(options.max_message_size);
    return WebSocketHandle(std::move(conn));
  }

 private:
  // Deadlines are checked by the server's sweep rather than by a timer per wait, which would
  // cost a trip through the loop's timer queue for every request.
  void SetDeadline(std::chrono::milliseconds after) { SetDeadlineAt(Clock::now() + after); }
  void SetDeadlineAt(Clock::time_point at) {
    deadline_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void ClearDeadline() { deadline_.store(kNoDeadline, std::memory_order_relaxed); }
  bool Late(Clock::time_point now) const {
    return deadline_.load(std::memory_order_relaxed) < now.time_since_epoch().count();
  }

  // On the loop, past the deadline. A streamed body that stalls ends its read, so that its handler
  // returns and the peer is answered 408; anything else that is late is dropped.
  void OnLate() {
    if (!reading_stream_) return Drop();
    body_stalled_ = true;
    ClearDeadline();
    beast::error_code ec;
    beast::get_lowest_layer(stream_).cancel(ec);
  }

  int HandshakeRefusal(const http::Request& r, const http::WebSocketOptions& options) const {
    if (!AsksWebSocket(r.headers)) return 400;
    if (r.method != "GET") return 405;
    if (options.check_origin && !http::SameOrigin(r.headers.Get("Origin"), r.headers.Get("Host"))) return 403;
    return 0;
  }

  void WaitForRequest() {
    if (!served_ || buffer_.size() > 0) return ReadHeader();
    SetDeadline(shared_->options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->Drop();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    // A large body's read buffer is not kept for the requests that follow.
    if (buffer_.capacity() > kBodyReadBuffer / 4) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    parser_->body_limit(boost::none);
    continue_sent_ = false;
    body_malformed_ = false;
    body_stalled_ = false;
    stream_body_ = false;
    body_received_ = 0;
    body_waited_ = {};
    SetDeadline(shared_->options.header_timeout);
    AsyncReadHeader(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->OnBadRead(ec);
      self->Dispatch();
    });
  }

  // The peer sent something that is not HTTP (rather than going away).
  static bool Malformed(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  }

  // A request that cannot be read: refused when the peer sent something malformed, else dropped.
  void OnBadRead(const beast::error_code& ec) {
    if (!Malformed(ec)) return Drop();
    body_malformed_ = true;
    Refuse(ec == bhttp::error::header_limit ? 431 : 400);
  }

  void Refuse(int status) {
    ClearDeadline();
    Send(status == 413 ? TooLargeAnswer() : PlainAnswer(status), false, false);
  }

  void Dispatch() {
    ClearDeadline();
    served_ = true;
    auto& msg = parser_->get();
    Head head{msg.method_string(),
              msg.version(),
              msg.count(bhttp::field::host) > 0,
              msg.count(bhttp::field::transfer_encoding) > 0,
              parser_->chunked(),
              msg.count(bhttp::field::content_length) > 0};
    auto target = OriginForm(msg.target());
    if (Refusal(head) || !target) return Refuse(400);
    auto req = std::make_shared<http::Request>(std::string(msg.method_string()), std::move(*target));
    req->remote_addr = remote_;
    for (const auto& f : msg) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    const bool keep_alive = msg.keep_alive();
    http11_ = msg.version() >= 11;
    const auto& needs = http::NeedsOf(*shared_->handler, *req);
    if (parser_->is_done()) return Post(req, keep_alive);
    if (needs.stream_limit) {
      stream_body_ = true;
      req->SetBodyLimit(*needs.stream_limit);
      req->SetBodySource(std::make_unique<Source>(this->shared_from_this()));
      return Post(req, keep_alive, *shared_->stream_pool);
    }
    if (needs.body_limit) req->SetBodyLimit(*needs.body_limit);
    auto declared = parser_->content_length();
    if (declared && *declared > req->BodyLimit()) return Refuse(413);
    HandlerPool* pool = needs.apart ? &*shared_->stream_pool : needs.quick ? &*shared_->quick_pool : &*shared_->pool;
    SendContinueThen(
        [self = this->shared_from_this(), req, keep_alive, pool] { self->ReadAhead(req, keep_alive, pool, {}); });
  }

  // Reads the whole body on the loop, so that a slow one takes no handler thread.
  void ReadAhead(const RequestPtr& req, bool keep_alive, HandlerPool* pool, std::string body) {
    const std::size_t chunk = std::clamp<std::size_t>(body.size(), 16 << 10, 1 << 20);
    auto held = std::make_shared<std::string>(std::move(body));
    const std::size_t old = held->size();
    held->resize(old + chunk);
    ReadChunk(held->data() + old, chunk,
              [self = this->shared_from_this(), req, keep_alive, pool, held, old](beast::error_code ec, std::size_t n) {
                held->resize(old + n);
                if (ec) return self->OnBadRead(ec);
                if (held->size() > req->BodyLimit()) return self->Refuse(413);
                if (!self->parser_->is_done()) return self->ReadAhead(req, keep_alive, pool, std::move(*held));
                self->ClearDeadline();
                req->SetBody(std::move(*held));
                self->Post(req, keep_alive, *pool);
              });
  }

  void Post(const RequestPtr& req, bool keep_alive) {
    Post(req, keep_alive, req->needs && req->needs->quick ? *shared_->quick_pool : *shared_->pool);
  }
  void Post(const RequestPtr& req, bool keep_alive, HandlerPool& pool) {
    pool.Post([self = this->shared_from_this(), req, keep_alive] { self->Run(req, keep_alive); });
  }

  // On a handler thread. Nothing the handler does escapes: a throw or an answer that cannot be
  // written becomes a 500.
  void Run(const RequestPtr& req, bool keep_alive) {
    Answer answer;
    Writer w(*this, answer, *req, keep_alive);
    std::string failure;
    try {
      shared_->handler->ServeHTTP(w, *req);
    } catch (const std::exception& e) {
      failure = fmt::format("handler threw: {}", e.what());
    } catch (...) {
      failure = "handler threw";
    }
    if (answer.upgraded) {
      if (!failure.empty()) LogFailure(*req, failure);
      return;
    }
    if (answer.streamed) return FinishStream(*req, w, failure);
    if (failure.empty()) failure = AnswerFault(answer);
    if (!failure.empty()) {
      LogFailure(*req, failure);
      answer = PlainAnswer(500);
    }
    // A streamed route answers a body over its limit itself; a stalled one is answered here.
    if (body_stalled_) answer = PlainAnswer(408);
    if (body_malformed_) answer = PlainAnswer(400);
    bool again = keep_alive && req->BodyDone() && !req->BodyTooLarge() && !body_malformed_;
    bool head = req->method == "HEAD";
    if (!stream_.Secure()) return SendDirect(answer, again, head);
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), a = std::move(answer), again, head] { self->Send(a, again, head); });
  }

  // After a handler whose answer went out as it was written: the rest of the body, then the
  // next request. A failure once the head is out can only cut the answer short, so the peer
  // sees a body that did not end.
  void FinishStream(const http::Request& r, Writer& w, const std::string& failure) {
    if (!failure.empty()) LogFailure(r, failure);
    if (!failure.empty() || w.Broken()) return Drop();
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), tail = w.Tail(), again = w.Again()] {
      self->out_ = tail;
      self->Deliver(0, again);
    });
  }

  // Writes part of a streamed answer from a handler thread and waits until the socket took it.
  errors::error WriteOut(std::string data) {
    auto self = this->shared_from_this();
    auto out = RunBlocking(stream_.get_executor(), *shared_, [self, &data](Done done) {
      self->SetDeadline(self->shared_->options.idle_timeout);
      AsyncWrite(self->stream_, asio::buffer(data),
                 [self, done = std::move(done)](beast::error_code ec, std::size_t n) {
                   self->ClearDeadline();
                   done(ec, n);
                 });
    });
    if (out.ec) return Fail("http: writing the answer", out.ec);
    return nullptr;
  }

  void LogFailure(const http::Request& r, const std::string& failure) {
    shared_->log->Errorf("http: {} {} {}: {}", r.remote_addr, r.method, r.target.substr(0, 256), failure);
  }

  // On a handler thread, while no operation is pending on the connection: writes the answer
  // straight to the socket and starts waiting for the next request, sparing two trips through
  // the loop. What the socket does not take at once is left to the loop.
  void SendDirect(const Answer& a, bool again, bool head) {
    std::lock_guard lock(close_mu_);
    out_ = Serialize(a, again, head);
    auto fd = beast::get_lowest_layer(stream_).native_handle();
    auto n = ::send(fd, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return CloseLowest(stream_);
    auto sent = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    if (sent < out_.size()) {
      asio::post(stream_.get_executor(),
                 [self = this->shared_from_this(), sent, again] { self->Deliver(sent, again); });
      return;
    }
    out_.clear();
    if (!again) {
      asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->EndAfterAnswer(); });
      return;
    }
    WaitForRequest();
  }

  void Send(const Answer& a, bool again, bool head) {
    out_ = Serialize(a, again, head);
    Deliver(0, again);
  }

  // Writes what is left of out_ from `offset`, then waits for the next request or closes.
  void Deliver(std::size_t offset, bool again) {
    SetDeadline(shared_->options.idle_timeout);
    AsyncWrite(stream_, asio::buffer(out_.data() + offset, out_.size() - offset),
               [self = this->shared_from_this(), again](beast::error_code ec, std::size_t) {
                 self->out_.clear();
                 if (ec) return self->Drop();
                 if (!again) return self->EndAfterAnswer();
                 self->WaitForRequest();
               });
  }

  // On the loop, once the last answer is out. A body left unread is read and dropped first (up to
  // the drain limit), so that a client still sending it sees the answer rather than a reset.
  void EndAfterAnswer() {
    if (!Drainable()) return Drop();
    Drain(std::make_shared<std::string>(kDrainPiece, '\0'), 0);
  }

  bool Drainable() const {
    if (!parser_ || !parser_->is_header_done() || parser_->is_done()) return false;
    if (body_malformed_ || body_stalled_ || upgraded_) return false;
    // A client that waits for "100 Continue" and never got it sends no body.
    if (!continue_sent_ && beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) return false;
    auto left = parser_->content_length_remaining();
    return !left || *left <= shared_->options.drain_limit;
  }

  void Drain(std::shared_ptr<std::string> scratch, std::uint64_t drained) {
    if (parser_->is_done() || drained > shared_->options.drain_limit) return Drop();
    auto* data = scratch->data();
    const auto size = scratch->size();
    ReadChunk(data, size,
              [self = this->shared_from_this(), scratch = std::move(scratch), drained](beast::error_code ec,
                                                                                       std::size_t n) mutable {
                if (ec) return self->Drop();
                self->Drain(std::move(scratch), drained + n);
              });
  }

  void SendContinueThen(std::function<void()> next) {
    bool wanted = beast::iequals(parser_->get()[bhttp::field::expect], "100-continue");
    if (continue_sent_ || !wanted) return next();
    continue_sent_ = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    AsyncWrite(stream_, asio::buffer(kContinue), [next = std::move(next)](beast::error_code, std::size_t) { next(); });
  }

  // The deadline of a body read: the body must keep up its minimum rate over the time spent
  // waiting for it, after a grace of the header time-out, so a body that trickles runs out of
  // it; a streamed body must also bring a byte within the stall time-out.
  Clock::time_point BodyDeadline(Clock::time_point now) const {
    const auto& o = shared_->options;
    auto rate = std::max<std::uint64_t>(stream_body_ ? o.min_stream_rate : o.min_body_rate, 1);
    auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(body_received_) / static_cast<double>(rate)));
    auto allowance = std::chrono::duration_cast<Clock::duration>(o.header_timeout) + earned - body_waited_;
    auto deadline = now + std::max(allowance, Clock::duration::zero());
    if (!stream_body_) return deadline;
    return std::min(deadline, now + std::chrono::duration_cast<Clock::duration>(o.stream_stall_timeout));
  }

  // Reads at least one byte of the body into `data` (none at its end), under the body deadline.
  void ReadChunk(char* data, std::size_t size, Done done) {
    if (parser_->is_done()) return done({}, 0);
    // Each read from the socket takes at most the buffer's free room: a buffer sized for the
    // head would read a large body a few hundred bytes at a time.
    if (size >= kBodyReadBuffer && buffer_.capacity() < kBodyReadBuffer) buffer_.reserve(kBodyReadBuffer);
    auto& body = parser_->get().body();
    body.data = data;
    body.size = size;
    body.more = true;
    auto started = Clock::now();
    SetDeadlineAt(BodyDeadline(started));
    auto then = [self = this->shared_from_this(), data, size, done, started](beast::error_code ec, std::size_t) {
      if (ec == bhttp::error::need_buffer) ec = {};
      auto got = size - self->parser_->get().body().size;
      self->body_waited_ += Clock::now() - started;
      self->body_received_ += got;
      if (ec) return done(ec, got);
      if (got == 0 && !self->parser_->is_done()) return self->ReadChunk(data, size, done);
      done({}, got);
    };
    // A streamed body is handed on as it comes, so that each byte that arrives counts against the
    // stall time-out; one read ahead fills its chunk.
    if (stream_body_) return AsyncReadSome(stream_, buffer_, *parser_, std::move(then));
    AsyncRead(stream_, buffer_, *parser_, std::move(then));
  }

  class Source final : public http::BodySource {
   public:
    explicit Source(std::shared_ptr<Session> s) : s_(std::move(s)) {}
    errors::Result<std::size_t> Read(char* data, std::size_t size) override { return s_->ReadBody(data, size); }

   private:
    std::shared_ptr<Session> s_;
  };

  // Holds what the handler writes until it returns, unless the answer grows past kHoldLimit:
  // then the head goes out and the body follows in chunks as it is written.
  class Writer final : public http::ResponseWriter {
   public:
    Writer(Session& s, Answer& a, const http::Request& r, bool keep_alive)
        : s_(s), a_(a), r_(r), keep_alive_(keep_alive), head_(r.method == "HEAD") {}
    http::Headers& Header() override { return a_.status || a_.sealed ? scratch_ : a_.headers; }
    void WriteHeader(int status) override {
      if (!a_.status && !a_.sealed) a_.status = status;
    }
    errors::error Write(std::string_view data) override {
      if (a_.sealed) return nullptr;
      if (broken_) return broken_;
      WriteHeader(200);
      // A HEAD answer holds its body only to give its length, up to the limit.
      if (Bodiless(a_.status) || (head_ && a_.streamed)) return nullptr;
      a_.body.append(data);
      if (a_.body.size() < (a_.streamed ? kStreamChunk : kHoldLimit)) return nullptr;
      return Flush();
    }
    errors::Result<std::unique_ptr<http::WebSocket>> Upgrade(http::Request& r,
                                                             const http::WebSocketOptions& o) override {
      if (a_.sealed || a_.status) return errors::New("websocket: the response has already been written");
      return s_.Upgrade(a_, r, o);
    }

    // True once writing failed: the connection is to be dropped.
    bool Broken() const { return broken_ != nullptr; }
    // Whether the connection serves another request after this answer.
    bool Again() const { return again_; }
    // What ends the streamed body.
    std::string Tail() const {
      if (head_) return {};
      if (!chunked_) return a_.body;
      return Chunk(a_.body) + std::string(kLastChunk);
    }

   private:
    errors::error Flush() {
      std::string out;
      if (!a_.streamed) {
        // A head that cannot be written is left to Run, which answers 500 in its place.
        if (auto fault = AnswerFault(a_); !fault.empty()) return broken_ = errors::New(fault);
        chunked_ = s_.http11_;
        again_ = keep_alive_ && chunked_ && r_.BodyDone() && !r_.BodyTooLarge() && !s_.body_malformed_;
        out = SerializeStreamHead(a_, again_, chunked_);
        a_.streamed = true;
      }
      if (!head_) out += chunked_ ? Chunk(a_.body) : a_.body;
      a_.body.clear();
      if (auto err = s_.WriteOut(std::move(out))) return broken_ = err;
      return nullptr;
    }

    Session& s_;
    Answer& a_;
    const http::Request& r_;
    bool keep_alive_;
    bool head_;
    bool chunked_ = true;
    bool again_ = false;
    errors::error broken_;
    http::Headers scratch_;
  };

  ErasedStream stream_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  static constexpr auto kNoDeadline = std::numeric_limits<Clock::rep>::max();
  static constexpr std::size_t kBodyReadBuffer = 64 << 10;  // Beast reads at most this at once
  static constexpr std::size_t kDrainPiece = 16 << 10;
  std::atomic<Clock::rep> deadline_{kNoDeadline};
  std::string out_;  // the answer being written
  // Held while a handler thread writes to the socket, so that a drop does not close it meanwhile.
  std::mutex close_mu_;
  std::string remote_;
  std::uint64_t body_received_ = 0;
  Clock::duration body_waited_{};
  std::atomic<bool> body_malformed_ = false;  // set on the handler thread that streams the body
  std::atomic<bool> body_stalled_ = false;    // the streamed body stalled, and is answered 408
  bool stream_body_ = false;                  // the body streams to its handler
  bool reading_stream_ = false;               // a read of the streamed body waits on the peer
  bool served_ = false;
  bool http11_ = true;  // the request being served may take a chunked answer
  bool continue_sent_ = false;
  bool upgraded_ = false;
};

}  // namespace

void StartSession(ErasedStream stream, const std::shared_ptr<Shared>& shared) {
  auto s = std::make_shared<Session>(std::move(stream), shared);
  shared->Track(s);
  s->Start();
}

}  // namespace kova::api::server
