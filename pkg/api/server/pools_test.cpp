// Handlers held up (on storage, on terminals) leave the other requests served.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "pkg/api/server/listener_testing.h"

namespace kova::api::server {
namespace {

using namespace listener_testing;

// A "/api/block" route whose handlers wait until released; the held requests are answered "done"
// once released. A server holding them stops only once they are released: `ReleaseAtEnd`,
// declared after the server, does so on every way out of a test.
class BlockGate {
 public:
  explicit BlockGate(Router& router) {
    router
        .Handle("/api/block", http::HandlerFunc([this](http::ResponseWriter& w, http::Request&) {
                  std::unique_lock lock(mu_);
                  ++blocked_;
                  cv_.notify_all();
                  cv_.wait(lock, [&] { return released_; });
                  EXPECT_EQ(w.Write("done"), nullptr);
                }))
        .Methods({"GET"});
  }
  struct Releaser {
    BlockGate& gate;
    ~Releaser() { gate.Release(); }
  };
  Releaser ReleaseAtEnd() { return {*this}; }

  // Sends `n` requests to the route and waits until a handler holds each.
  void Hold(asio::io_context& ioc, const tcp::endpoint& at, int n) {
    for (int i = 0; i < n; ++i) {
      held_.emplace_back(ioc).connect(at);
      asio::write(held_.back().socket(), asio::buffer(std::string("GET /api/block HTTP/1.1\r\nHost: x\r\n\r\n")));
    }
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return blocked_ == n; }));
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Releases the handlers and checks every held request is answered.
  void ExpectAnswered() {
    Release();
    for (auto& s : held_) {
      beast::flat_buffer buf;
      EXPECT_EQ(Read(s, buf).body(), "done");
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int blocked_ = 0;
  std::vector<beast::tcp_stream> held_;
};

// Handlers blocked on something slow (more than the pool threads that poll for work) leave the
// other requests served.
TEST(Listener, BlockedHandlersLeaveOthersServed) {
  auto router = TestRouter();
  asio::io_context ioc;
  BlockGate gate(*router);
  Options options;
  options.io_threads = 2;
  options.handler_threads = 16;
  Running run(NewServer("127.0.0.1:0", Chained(router), options));
  const auto released = gate.ReleaseAtEnd();
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), run.server->Port());
  ASSERT_NO_FATAL_FAILURE(gate.Hold(ioc, at, 6));
  beast::tcp_stream other(ioc);
  other.connect(at);
  EXPECT_EQ(Get(other, "/api/version").result_int(), 200);
  gate.ExpectAnswered();
}

// With every handler thread held (by handlers waiting on a database that does not answer, say),
// a route that waits on nothing still answers, with and without a body.
TEST(Listener, QuickRoutesAnswerWhileEveryHandlerThreadIsHeld) {
  constexpr int kThreads = 2;
  auto router = TestRouter();
  asio::io_context ioc;
  BlockGate gate(*router);
  router
      ->Handle("/api/quick", http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) {
                 EXPECT_EQ(w.Write("quick " + r.Body()), nullptr);
               }))
      .Methods({"GET", "POST"})
      .Quick();
  Options options;
  options.handler_threads = kThreads;
  Running run(NewServer("127.0.0.1:0", Chained(router), options));
  const auto released = gate.ReleaseAtEnd();
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), run.server->Port());
  ASSERT_NO_FATAL_FAILURE(gate.Hold(ioc, at, kThreads));
  // The body waits for "100 Continue", so it is read after the route is known. Every step is
  // bounded, as a guard against hanging, not as a latency bound.
  auto await = [&](beast::tcp_stream& s, auto start) {
    beast::error_code result;
    s.expires_after(std::chrono::seconds(20));
    start([&](beast::error_code ec, std::size_t) { result = ec; });
    ioc.restart();
    ioc.run();
    return result;
  };
  for (const std::string body : {"", "abc"}) {
    beast::tcp_stream other(ioc);
    other.connect(at);
    std::string head = body.empty() ? "GET /api/quick HTTP/1.1\r\nHost: x\r\n\r\n"
                                    : "POST /api/quick HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                      "Content-Length: 3\r\n\r\n";
    ASSERT_FALSE(await(other, [&](auto done) { asio::async_write(other, asio::buffer(head), done); }));
    if (!body.empty()) {
      head.clear();
      auto ec =
          await(other, [&](auto done) { asio::async_read_until(other, asio::dynamic_buffer(head), "\r\n\r\n", done); });
      ASSERT_FALSE(ec) << "no 100 Continue: " << ec.message();
      ASSERT_TRUE(head.starts_with("HTTP/1.1 100 Continue")) << head;
      ASSERT_FALSE(await(other, [&](auto done) { asio::async_write(other, asio::buffer(body), done); }));
    }
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    auto ec = await(other, [&](auto done) { bhttp::async_read(other, buf, res, done); });
    ASSERT_FALSE(ec) << "a quick route waited for a handler thread: " << ec.message();
    EXPECT_EQ(res.body(), "quick " + body);
  }
}

}  // namespace
}  // namespace kova::api::server
