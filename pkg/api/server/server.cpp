#include "pkg/api/server/server.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "pkg/api/server/chain.h"
#include "pkg/api/server/http/websocket.h"

namespace kova::api::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr std::uint32_t kHeaderLimit = 1 << 20;

errors::error Fail(std::string_view what, const beast::error_code& ec) {
  return errors::New(fmt::format("{}: {}", what, ec.message()));
}

// Runs handlers off the I/O threads. A few idle workers poll briefly before they sleep, so that
// a steady stream of requests is taken up without a wake-up each; the others sleep at once, so
// that idle workers never crowd out busy ones.
class HandlerPool {
 public:
  HandlerPool(std::size_t threads, std::size_t pollers) : pollers_max_(pollers) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { Work(); });
  }
  ~HandlerPool() { Stop(); }

  void Post(std::function<void()> job) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      queued_.store(jobs_.size(), std::memory_order_release);
      wake = sleeping_ > 0 && polling_ == 0;
    }
    if (wake) cv_.notify_one();
  }
  // Runs the queued jobs, then joins the threads.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  static constexpr auto kPoll = std::chrono::microseconds(150);

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty() && polling_ < pollers_max_ && !stopping_) Poll(lock);
      ++sleeping_;
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --sleeping_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      bool wake = !jobs_.empty() && polling_ == 0 && sleeping_ > 0;
      lock.unlock();
      if (wake) cv_.notify_one();
      job();
      lock.lock();
    }
  }

  // Waits up to kPoll for a job without sleeping; counted as a poller meanwhile.
  void Poll(std::unique_lock<std::mutex>& lock) {
    ++polling_;
    lock.unlock();
    auto until = std::chrono::steady_clock::now() + kPoll;
    while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    lock.lock();
    --polling_;
  }

  const std::size_t pollers_max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<std::size_t> queued_{0};
  std::size_t polling_ = 0;
  int sleeping_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Something the server drops at shutdown.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Drop() = 0;
  // Drops the connection when it has waited on its peer past its deadline.
  virtual void DropIfLate(std::chrono::steady_clock::time_point) {}
};

// What the connections share with the server.
struct Shared {
  http::HandlerPtr handler;
  Options options;
  std::atomic<bool> io_stopped{false};
  std::optional<HandlerPool> pool;
  std::mutex mu;
  std::vector<std::weak_ptr<Closable>> live;

  void Track(const std::shared_ptr<Closable>& c) {
    std::lock_guard lock(mu);
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    live.push_back(c);
  }
};

struct Outcome {
  beast::error_code ec;
  std::size_t n = 0;
};
using Done = std::function<void(beast::error_code, std::size_t)>;

// Starts an asynchronous operation on `ex` from a handler thread and waits for it.
template <class Executor>
Outcome RunBlocking(const Executor& ex, const Shared& shared, std::function<void(Done)> start) {
  if (shared.io_stopped) return {asio::error::operation_aborted, 0};
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  asio::post(ex, [promise, start = std::move(start)] {
    start([promise](beast::error_code ec, std::size_t n) { promise->set_value({ec, n}); });
  });
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (shared.io_stopped) return {asio::error::operation_aborted, 0};
  }
  return future.get();
}

template <class Stream>
void CloseLowest(Stream& s) {
  beast::error_code ec;
  beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(s).socket().close(ec);
}

std::string EndpointText(const tcp::endpoint& e) {
  auto a = e.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), e.port()) : fmt::format("{}:{}", a.to_string(), e.port());
}

// ---------------------------------------------------------------- websocket

template <class Stream>
class WebSocketConn final : public http::WebSocket, public Closable,
                            public std::enable_shared_from_this<WebSocketConn<Stream>> {
 public:
  WebSocketConn(Stream stream, std::shared_ptr<Shared> shared)
      : ws_(std::move(stream)), shared_(std::move(shared)), read_timer_(ws_.get_executor()),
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
  std::optional<int> CloseCode() const override { return close_code_.load() ? std::optional<int>(close_code_) : std::nullopt; }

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

// ---------------------------------------------------------------- HTTP connection

bool SameOrigin(const std::string& origin, const std::string& host) {
  if (origin.empty()) return true;
  auto u = boost::urls::parse_uri(origin);
  if (!u) return false;
  std::string authority(u->encoded_authority());
  return authority.size() == host.size() &&
         std::equal(authority.begin(), authority.end(), host.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// What a handler wrote, kept until it returns.
struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool sealed = false;    // a refused handshake: nothing more is written
  bool upgraded = false;  // the connection now belongs to a websocket
};

template <class Stream>
class Session final : public Closable, public std::enable_shared_from_this<Session<Stream>> {
  using Parser = bhttp::request_parser<bhttp::buffer_body>;

 public:
  Session(Stream stream, std::shared_ptr<Shared> shared) : stream_(std::move(stream)), shared_(std::move(shared)) {}

  void Start() {
    beast::error_code ec;
    auto peer = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    remote_ = ec ? std::string() : EndpointText(peer);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      SetDeadline(shared_->options.header_timeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->Drop();
        self->WaitForRequest();
      });
    } else {
      WaitForRequest();
    }
  }

  void Drop() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      std::lock_guard lock(self->close_mu_);
      if (!self->upgraded_) CloseLowest(self->stream_);
    });
  }

  void DropIfLate(std::chrono::steady_clock::time_point now) override {
    if (!Late(now)) return;
    // Checked again on the loop: the peer may have spoken meanwhile.
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), now] {
      if (self->Late(now)) self->Drop();
    });
  }

  // Reads a body chunk for the handler thread.
  errors::Result<std::size_t> ReadBody(char* data, std::size_t size) {
    auto self = this->shared_from_this();
    auto out = RunBlocking(stream_.get_executor(), *shared_, [self, data, size](Done done) {
      self->SendContinueThen([self, data, size, done] { self->ReadChunk(data, size, done); });
    });
    if (out.ec) return Fail("http: reading the request body", out.ec);
    return out.n;
  }

  errors::Result<std::unique_ptr<http::WebSocket>> Upgrade(Answer& answer, http::Request& r,
                                                          const http::WebSocketOptions& options) {
    if (auto refusal = Refusal(r, options)) {
      answer.status = refusal;
      answer.headers = {};
      answer.headers.Set("Content-Type", "text/plain; charset=utf-8");
      answer.headers.Set("X-Content-Type-Options", "nosniff");
      answer.body = std::string(http::StatusText(refusal)) + "\n";
      answer.sealed = true;
      return errors::New(fmt::format("websocket: handshake refused with {}", refusal));
    }
    auto self = this->shared_from_this();
    std::shared_ptr<WebSocketConn<Stream>> conn;
    auto out = RunBlocking(stream_.get_executor(), *shared_, [self, &conn](Done done) {
      self->upgraded_ = true;
      conn = std::make_shared<WebSocketConn<Stream>>(std::move(self->stream_), self->shared_);
      self->shared_->Track(conn);
      conn->Accept(self->parser_->get(), [done](beast::error_code ec) { done(ec, 0); });
    });
    answer.upgraded = true;
    answer.sealed = true;
    if (out.ec) return Fail("websocket: handshake", out.ec);
    conn->SetMaxMessageSize(options.max_message_size);
    return std::unique_ptr<http::WebSocket>(new Handle(std::move(conn)));
  }

 private:
  // Keeps the shared connection alive behind a unique handle.
  class Handle final : public http::WebSocket {
   public:
    explicit Handle(std::shared_ptr<WebSocketConn<Stream>> c) : c_(std::move(c)) {}
    ~Handle() override { c_->Close(); }
    errors::Result<http::Message> Read() override { return c_->Read(); }
    errors::error WriteText(std::string_view t) override { return c_->WriteText(t); }
    errors::error Ping(std::string_view d) override { return c_->Ping(d); }
    errors::error WriteClose(std::optional<int> code) override { return c_->WriteClose(code); }
    void Close() override { c_->Close(); }
    void SetReadDeadline(std::optional<http::Clock::time_point> d) override { c_->SetReadDeadline(d); }
    void SetWriteDeadline(std::optional<http::Clock::time_point> d) override { c_->SetWriteDeadline(d); }
    void SetPingHandler(std::function<void(std::string_view)> fn) override { c_->SetPingHandler(std::move(fn)); }
    void SetPongHandler(std::function<void(std::string_view)> fn) override { c_->SetPongHandler(std::move(fn)); }
    void SetMaxMessageSize(std::uint64_t s) override { c_->SetMaxMessageSize(s); }
    std::optional<int> CloseCode() const override { return c_->CloseCode(); }

   private:
    std::shared_ptr<WebSocketConn<Stream>> c_;
  };

  // Deadlines are checked by the server's sweep rather than by a timer per wait, which would
  // cost a trip through the loop's timer queue for every request.
  void SetDeadline(std::chrono::milliseconds after) {
    deadline_.store((std::chrono::steady_clock::now() + after).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void ClearDeadline() { deadline_.store(kNoDeadline, std::memory_order_relaxed); }
  bool Late(std::chrono::steady_clock::time_point now) const {
    return deadline_.load(std::memory_order_relaxed) < now.time_since_epoch().count();
  }

  int Refusal(const http::Request& r, const http::WebSocketOptions& options) const {
    if (r.method != "GET") return 405;
    if (!ws::is_upgrade(parser_->get())) return 400;
    if (options.check_origin && !SameOrigin(r.headers.Get("Origin"), r.headers.Get("Host"))) return 403;
    return 0;
  }

  void WaitForRequest() {
    if (!served_ || buffer_.size() > 0) return ReadHeader();
    SetDeadline(shared_->options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->Drop();
      self->buffer_.commit(n);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    continue_sent_ = false;
    SetDeadline(shared_->options.header_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->OnBadHeader(ec);
      self->Dispatch();
    });
  }

  void OnBadHeader(const beast::error_code& ec) {
    bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                     ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (!malformed) return Drop();
    int status = ec == bhttp::error::header_limit ? 431 : 400;
    Answer a;
    a.status = status;
    a.headers.Set("Content-Type", "text/plain; charset=utf-8");
    a.body = fmt::format("{} {}", status, http::StatusText(status));
    Send(std::move(a), false);
  }

  void Dispatch() {
    ClearDeadline();
    served_ = true;
    auto& msg = parser_->get();
    auto req = std::make_shared<http::Request>(std::string(msg.method_string()), std::string(msg.target()));
    req->remote_addr = remote_;
    for (const auto& f : msg) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    if (!parser_->is_done()) req->SetBodySource(std::make_unique<Source>(this->shared_from_this()));
    bool keep_alive = msg.keep_alive();
    shared_->pool->Post([self = this->shared_from_this(), req, keep_alive] { self->Run(req, keep_alive); });
  }

  // On a handler thread.
  void Run(const std::shared_ptr<http::Request>& req, bool keep_alive) {
    Answer answer;
    Writer w(*this, answer);
    shared_->handler->ServeHTTP(w, *req);
    if (answer.upgraded) return;
    if (req->BodyTooLarge()) {
      answer = Answer{};
      answer.status = 413;
      answer.headers.Set("Content-Type", "text/plain; charset=utf-8");
      answer.body = "request body too large\n";
    }
    bool again = keep_alive && req->BodyDone() && !req->BodyTooLarge();
    if (req->method == "HEAD") answer.body.clear();
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      return SendDirect(answer, again);
    }
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), a = std::move(answer), again] {
      self->Send(a, again);
    });
  }

  // On a handler thread, while no operation is pending on the connection: writes the answer
  // straight to the socket and starts waiting for the next request, sparing two trips through
  // the loop. What the socket does not take at once is left to the loop.
  void SendDirect(const Answer& a, bool again) {
    std::lock_guard lock(close_mu_);
    out_ = Serialize(a, again);
    auto fd = beast::get_lowest_layer(stream_).socket().native_handle();
    auto n = ::send(fd, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return CloseLowest(stream_);
    auto sent = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    if (sent < out_.size()) {
      asio::post(stream_.get_executor(), [self = this->shared_from_this(), sent, again] { self->Deliver(sent, again); });
      return;
    }
    out_.clear();
    if (!again) return CloseLowest(stream_);
    WaitForRequest();
  }

  void Send(const Answer& a, bool again) {
    out_ = Serialize(a, again);
    Deliver(0, again);
  }

  // Writes what is left of out_ from `offset`, then waits for the next request or closes.
  void Deliver(std::size_t offset, bool again) {
    SetDeadline(shared_->options.idle_timeout);
    asio::async_write(stream_, asio::buffer(out_.data() + offset, out_.size() - offset),
                      [self = this->shared_from_this(), again](beast::error_code ec, std::size_t) {
                        self->out_.clear();
                        if (ec || !again) return self->Drop();
                        self->WaitForRequest();
                      });
  }

  // The answer as it goes on the wire. Only the head goes through Beast; the body is appended once.
  std::string Serialize(const Answer& a, bool again) {
    bhttp::response_header<> head;
    head.version(11);
    head.result(a.status == 0 ? 200 : a.status);
    for (const auto& [name, value] : a.headers.All()) head.insert(name, value);
    // These statuses carry no body.
    const int status = head.result_int();
    const bool bodiless = status < 200 || status == 204 || status == 304;
    bhttp::response<bhttp::empty_body> res(std::move(head));
    if (bodiless) {
      res.erase(bhttp::field::content_length);
      res.chunked(false);
    } else {
      res.content_length(a.body.size());
    }
    res.keep_alive(again);
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(res.reason()));
    for (const auto& f : res) {
      out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
    }
    out.append("\r\n");
    if (!bodiless) out.append(a.body);
    return out;
  }

  void SendContinueThen(std::function<void()> next) {
    bool wanted = beast::iequals(parser_->get()[bhttp::field::expect], "100-continue");
    if (continue_sent_ || !wanted) return next();
    continue_sent_ = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue), [next](beast::error_code, std::size_t) { next(); });
  }

  void ReadChunk(char* data, std::size_t size, Done done) {
    if (parser_->is_done()) return done({}, 0);
    auto& body = parser_->get().body();
    body.data = data;
    body.size = size;
    body.more = true;
    bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this(), data, size, done](beast::error_code ec, std::size_t) {
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return done(ec, 0);
      auto got = size - self->parser_->get().body().size;
      if (got == 0 && !self->parser_->is_done()) return self->ReadChunk(data, size, done);
      done({}, got);
    });
  }

  class Source final : public http::BodySource {
   public:
    explicit Source(std::shared_ptr<Session> s) : s_(std::move(s)) {}
    errors::Result<std::size_t> Read(char* data, std::size_t size) override { return s_->ReadBody(data, size); }

   private:
    std::shared_ptr<Session> s_;
  };

  class Writer final : public http::ResponseWriter {
   public:
    Writer(Session& s, Answer& a) : s_(s), a_(a) {}
    http::Headers& Header() override { return a_.status || a_.sealed ? scratch_ : a_.headers; }
    void WriteHeader(int status) override {
      if (!a_.status && !a_.sealed) a_.status = status;
    }
    errors::error Write(std::string_view data) override {
      if (a_.sealed) return nullptr;
      WriteHeader(200);
      a_.body.append(data);
      return nullptr;
    }
    errors::Result<std::unique_ptr<http::WebSocket>> Upgrade(http::Request& r, const http::WebSocketOptions& o) override {
      if (a_.sealed || a_.status) return errors::New("websocket: the response has already been written");
      return s_.Upgrade(a_, r, o);
    }

   private:
    Session& s_;
    Answer& a_;
    http::Headers scratch_;
  };

  Stream stream_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  static constexpr auto kNoDeadline = std::numeric_limits<std::chrono::steady_clock::rep>::max();
  std::atomic<std::chrono::steady_clock::rep> deadline_{kNoDeadline};
  std::string out_;  // the answer being written
  // Held while a handler thread writes to the socket, so that a drop does not close it meanwhile.
  std::mutex close_mu_;
  std::string remote_;
  bool served_ = false;
  bool continue_sent_ = false;
  bool upgraded_ = false;
};

}  // namespace

// ---------------------------------------------------------------- server

struct Server::Impl {
  std::string address;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::optional<asio::ssl::context> tls;
  // One loop per I/O thread; connections are spread over them in turn.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::size_t next_loop = 0;
  std::optional<tcp::acceptor> acceptor;
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool serving = false;

  errors::error Listen() {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return errors::New(fmt::format("listen tcp {}: missing port in address", address));
    std::string host = address.substr(0, colon);
    std::string service = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "0.0.0.0";
    beast::error_code ec;
    tcp::resolver resolver(*loops[0]);
    auto found = resolver.resolve(host, service, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) return Fail(fmt::format("listen tcp {}", address), ec);
    tcp::endpoint ep = *found.begin();
    tcp::acceptor a(*loops[0]);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (ec) return errors::System(fmt::format("listen tcp {}: bind", address), ec);
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(fmt::format("listen tcp {}", address), ec);
    port = a.local_endpoint().port();
    acceptor.emplace(std::move(a));
    return nullptr;
  }

  void Accept() {
    auto& loop = *loops[next_loop++ % loops.size()];
    acceptor->async_accept(loop, [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (!ec) StartSession(std::move(socket));
      Accept();
    });
  }

  void StartSession(tcp::socket socket) {
    // A peer that resets right after the accept must not stop the listener.
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) return;
    if (tls) {
      auto s = std::make_shared<Session<TlsStream>>(TlsStream(beast::tcp_stream(std::move(socket)), *tls), shared);
      shared->Track(s);
      s->Start();
    } else {
      auto s = std::make_shared<Session<PlainStream>>(PlainStream(std::move(socket)), shared);
      shared->Track(s);
      s->Start();
    }
  }

  errors::error Serve() {
    if (!acceptor) {
      if (auto err = Listen()) return err;
    }
    {
      std::lock_guard lock(mu);
      if (stop) return nullptr;
      serving = true;
    }
    shared->pool.emplace(shared->options.handler_threads, loops.size());
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> io;
    for (auto& loop : loops) {
      guards.push_back(asio::make_work_guard(*loop));
      io.emplace_back([&loop] { loop->run(); });
    }
    asio::post(acceptor->get_executor(), [this] { Accept(); });
    SweepUntilStopped();
    asio::post(acceptor->get_executor(), [this] {
      beast::error_code ec;
      acceptor->close(ec);
    });
    DropAll();
    shared->pool->Stop();
    DropAll();  // websockets accepted by the last handlers
    guards.clear();
    for (auto& loop : loops) loop->stop();
    for (auto& t : io) t.join();
    shared->io_stopped = true;
    {
      std::lock_guard lock(mu);
      serving = false;
    }
    cv.notify_all();
    return nullptr;
  }

  // Drops, every few moments, the connections that waited on their peer past their deadline.
  void SweepUntilStopped() {
    const auto& o = shared->options;
    auto every = std::clamp(std::min(o.idle_timeout, o.header_timeout) / 4, std::chrono::milliseconds(10),
                            std::chrono::milliseconds(1000));
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, every, [this] { return stop; })) {
      auto now = std::chrono::steady_clock::now();
      for (auto& c : Live()) c->DropIfLate(now);
    }
  }

  std::vector<std::shared_ptr<Closable>> Live() {
    std::vector<std::shared_ptr<Closable>> all;
    std::lock_guard lock(shared->mu);
    for (auto& w : shared->live) {
      if (auto c = w.lock()) all.push_back(std::move(c));
    }
    return all;
  }

  void DropAll() {
    for (auto& c : Live()) c->Drop();
  }

  void Shutdown() {
    std::unique_lock lock(mu);
    stop = true;
    cv.notify_all();
    cv.wait(lock, [this] { return !serving; });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Shutdown(); }
errors::error Server::Listen() { return impl_->Listen(); }
int Server::Port() const { return impl_->port; }
errors::error Server::Serve() { return impl_->Serve(); }
void Server::Shutdown() { impl_->Shutdown(); }

namespace {

std::unique_ptr<Server::Impl> MakeImpl(const std::string& address, http::HandlerPtr router, logger::LoggerPtr logger,
                                       std::any decoder, const Options& options) {
  auto impl = std::make_unique<Server::Impl>();
  impl->address = address;
  impl->shared->options = options;
  for (std::size_t i = 0; i < std::max<std::size_t>(options.io_threads, 1); ++i) {
    impl->loops.push_back(std::make_unique<asio::io_context>(1));
  }
  impl->shared->handler = WithMiddleware(std::move(router), std::move(logger), std::move(decoder));
  return impl;
}

errors::error LoadTls(asio::ssl::context& ctx, const TlsPem& tls) {
  try {
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    ctx.use_certificate_chain(asio::buffer(tls.certificate));
    ctx.use_private_key(asio::buffer(tls.private_key), asio::ssl::context::pem);
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
      return errors::New("tls: private key does not match public key");
    }
    if (!tls.client_ca.empty()) {
      ctx.add_certificate_authority(asio::buffer(tls.client_ca));
      ctx.set_verify_mode(asio::ssl::verify_peer);
    }
  } catch (const boost::system::system_error& e) {
    return errors::New(fmt::format("tls: {}", e.what()));
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Server> NewServerWithMiddleware(const std::string& address, http::HandlerPtr router,
                                               logger::LoggerPtr logger, std::any decoder, Options options) {
  return std::make_unique<Server>(MakeImpl(address, std::move(router), std::move(logger), std::move(decoder), options));
}

errors::Result<std::unique_ptr<Server>> NewSecureServerWithMiddleware(const std::string& address, const TlsPem& tls,
                                                                     http::HandlerPtr router, logger::LoggerPtr logger,
                                                                     std::any decoder, Options options) {
  auto impl = MakeImpl(address, std::move(router), std::move(logger), std::move(decoder), options);
  impl->tls.emplace(asio::ssl::context::tls_server);
  if (auto err = LoadTls(*impl->tls, tls)) return errors::ErrorRef(errors::Wrap(err));
  return std::make_unique<Server>(std::move(impl));
}

}  // namespace kova::api::server
