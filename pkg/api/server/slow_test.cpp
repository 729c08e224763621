// Slow clients and a process out of file descriptors leave the listener serving.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include "pkg/api/server/listener_testing.h"
#include "pkg/background/testing.h"
#include "pkg/logger/testing.h"

namespace kova::api::server {
namespace {

using namespace listener_testing;
using namespace std::chrono_literals;

std::unique_ptr<tcp::socket> Connect(asio::io_context& ioc, int port) {
  auto s = std::make_unique<tcp::socket>(ioc);
  s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

// The status of the answer the server sends before it closes `s`: 0 when it closes without one,
// -1 when more than the answer comes.
int AnsweredThenClosed(tcp::socket& s) {
  s.non_blocking(false);
  beast::error_code ec;
  auto res = Read(s, ec);
  if (ec) return 0;
  char c;
  s.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset ? static_cast<int>(res.result_int()) : -1;
}

// Whether the server has neither answered nor closed `s` yet.
bool Unanswered(tcp::socket& s) {
  s.non_blocking(true);
  char c;
  beast::error_code ec;
  s.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
  s.non_blocking(false);
  return ec == asio::error::would_block;
}

// What a slow body gets: one read before its handler runs is dropped silently; one that streams
// to its handler is answered 408, so the browser has something to show.
int SlowBodyEnd(const std::string& target) { return target == "/api/echo" ? 0 : 408; }

TEST(Listener, SlowBodiesTakeNoHandlerThread) {
  Options o;
  o.handler_threads = 2;
  o.header_timeout = 1s;
  o.min_body_rate = 1000;
  Running run(Plain(o));
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> stalled;
  for (const char* target : {"/api/echo", "/api/users/import"}) {
    for (int i = 0; i < 8; ++i) {
      stalled.push_back(Connect(ioc, run.server->Port()));
      asio::write(*stalled.back(), asio::buffer("POST " + std::string(target) +
                                                " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab"));
    }
  }
  // More stalled bodies than handler threads, and still a request is answered while they all wait.
  auto res = Raw(run.server->Port(), "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(res.result_int(), 200);
  for (std::size_t i = 0; i < stalled.size(); ++i) EXPECT_TRUE(Unanswered(*stalled[i])) << i;
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    EXPECT_EQ(AnsweredThenClosed(*stalled[i]), SlowBodyEnd(i < 8 ? "/api/echo" : "/api/users/import")) << i;
  }
}

// Requests of a route that waits long on a peer run apart: the handler threads stay free.
TEST(Listener, RoutesApartHoldNoHandlerThread) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool released = false;
  auto r = std::make_shared<Router>();
  r->Handle("/peer", http::HandlerFunc([&](http::ResponseWriter& w, http::Request&) {
              std::unique_lock lock(mu);
              ++waiting;
              cv.notify_all();
              cv.wait(lock, [&] { return released; });
              w.WriteHeader(204);
            }))
      .Methods({"POST"})
      .Apart();
  r->Handle("/fast", http::HandlerFunc([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); }))
      .Methods({"GET"});
  Options o;
  o.handler_threads = 2;
  o.stream_threads = 4;
  Running run(NewServer("127.0.0.1:0", Chained(r), o));
  std::vector<std::thread> peers;
  for (int i = 0; i < 4; ++i) {
    peers.emplace_back([&] {
      auto res = Raw(run.server->Port(), "POST /peer HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
      EXPECT_EQ(res.result_int(), 204);
    });
  }
  bool all_waiting;
  {
    std::unique_lock lock(mu);
    all_waiting = cv.wait_for(lock, 5s, [&] { return waiting == 4; });
  }
  EXPECT_TRUE(all_waiting) << "more waiting requests than handler threads run at once";
  if (all_waiting) {
    EXPECT_EQ(Raw(run.server->Port(), "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 200);
  }
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  for (auto& t : peers) t.join();
}

TEST(Listener, TricklingBodyIsDropped) {
  Options o;
  o.header_timeout = 300ms;
  o.min_body_rate = 1000;
  Running run(Plain(o));
  for (const char* target : {"/api/echo", "/api/users/import"}) {
    asio::io_context ioc;
    auto s = Connect(ioc, run.server->Port());
    asio::write(*s,
                asio::buffer("POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
    // 20 bytes a second, each within the idle and header time-outs.
    bool ended = false;
    for (int i = 0; i < 40 && !ended; ++i) {
      beast::error_code ec;
      asio::write(*s, asio::buffer(std::string(2, 'a')), ec);
      s->non_blocking(true);
      char c;
      ended = ec || s->receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec) > 0 || ec == asio::error::eof;
      if (!ended) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ended) << target;
    EXPECT_EQ(AnsweredThenClosed(*s), SlowBodyEnd(target)) << target;
  }
}

// A body that streams to its handler is served however slowly it comes, as long as it keeps
// coming; one that stops is answered 408. One read before its handler runs is still held to its
// minimum rate.
TEST(Listener, SlowStreamedBodiesAreServedAndStalledOnesAnswered) {
  Options o;
  o.header_timeout = 300ms;
  o.min_stream_rate = 100;
  o.stream_stall_timeout = 1s;
  Running run(Plain(o));
  const struct {
    const char* name;
    const char* target;
    int pieces;  // of 128 bytes, one every 30 ms: 4 KiB a second, a quarter of the buffered minimum
    bool stops;  // after them, with the body unfinished
    int status;  // 0: dropped without an answer
  } cases[] = {
      {"streamed, slow and steady", "/api/upload", 64, false, 200},
      {"streamed, stopped halfway", "/api/upload", 16, true, 408},
      {"streamed, stopped before its first byte", "/api/upload", 0, true, 408},
      {"buffered, slow and steady", "/api/echo", 64, false, 0},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    auto s = Connect(ioc, run.server->Port());
    const int size = 128 * (c.stops ? 32 : c.pieces);
    asio::write(*s, asio::buffer("POST " + std::string(c.target) +
                                 " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
    beast::error_code ec;
    for (int i = 0; i < c.pieces && !ec; ++i) {
      std::this_thread::sleep_for(30ms);
      asio::write(*s, asio::buffer(std::string(128, 'a')), ec);
    }
    if (c.status != 200) {
      EXPECT_EQ(AnsweredThenClosed(*s), c.status) << c.name;
      continue;
    }
    auto res = Read(*s, ec);
    EXPECT_EQ(res.result_int(), 200) << c.name << ": " << ec.message();
    EXPECT_EQ(res.body(), std::to_string(size)) << c.name;
  }
}

// The soft limit on descriptors, restored when the test ends.
struct DescriptorLimit {
  rlimit saved{};
  DescriptorLimit() { getrlimit(RLIMIT_NOFILE, &saved); }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
  void Set(rlim_t soft) {
    rlimit l = saved;
    l.rlim_cur = soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &l), 0);
  }
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(Listener, OutOfDescriptorsPausesAccepting) {
  auto log = std::make_shared<logger::RecordingLogger>();
  Options o;
  o.logger = log;
  o.accept_pause = 50ms;
  Running run(Plain(o));
  asio::io_context ioc;
  auto open = Connect(ioc, run.server->Port());
  beast::tcp_stream kept(std::move(*open));
  EXPECT_EQ(Get(kept, "/api/version").result_int(), 200);

  DescriptorLimit limit;
  int top = ::dup(0);
  ::close(top);
  limit.Set(static_cast<rlim_t>(top) + 8);
  // Every descriptor below the limit taken, then one freed for the client's own socket.
  std::vector<int> filler;
  for (int fd; (fd = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  tcp::socket waiting(ioc);
  waiting.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), run.server->Port()));

  auto cpu = CpuSeconds();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(CpuSeconds() - cpu, 0.25) << "the accept loop spins";
  EXPECT_EQ(Get(kept, "/api/version").result_int(), 200) << "open connections are served meanwhile";
  EXPECT_EQ(log->Count(logger::Level::Error, "pausing"), 1u);

  for (int fd : filler) ::close(fd);
  limit.Set(limit.saved.rlim_cur);
  asio::write(waiting, asio::buffer(std::string("GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n")));
  beast::error_code ec;
  EXPECT_EQ(Read(waiting, ec).result_int(), 200) << "accepting resumes: " << ec.message();
}

TEST(ListenerDeathTest, AStartWithoutThreadsIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        background::testing::AsUserOfItsOwn();
        auto server = Plain();
        if (server->Listen()) std::_Exit(2);
        background::testing::LimitThreads(3);  // fewer than the handler threads
        auto err = server->Start();
        std::_Exit(errors::Text(err).find("cannot start the threads of") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Listener, StartServesInTheBackground) {
  auto server = Plain();
  ASSERT_EQ(server->Listen(), nullptr);
  ASSERT_EQ(server->Start(), nullptr);
  auto res = Raw(server->Port(), "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(res.result_int(), 200);
  std::thread serve([&] { EXPECT_EQ(server->Serve(), nullptr); });
  server->Shutdown();
  serve.join();
}

}  // namespace
}  // namespace kova::api::server
