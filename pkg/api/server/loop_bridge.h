#pragma once
// What the listener's connections share with the server, and the bridge by which a handler
// thread waits for an operation on a connection's I/O loop. Listener units only.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "pkg/api/server/handler_pool.h"
#include "pkg/api/server/server.h"

namespace kova::api::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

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
  logger::LoggerPtr log;
  std::atomic<bool> io_stopped{false};
  std::optional<HandlerPool> pool;
  std::optional<HandlerPool> stream_pool;  // for the routes that stream their bodies
  std::optional<HandlerPool> quick_pool;   // for the routes that wait on nothing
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

errors::error Fail(std::string_view what, const beast::error_code& ec);

// Starts an asynchronous operation on `ex` from a handler thread and waits for it. An operation
// that the loop drops unfinished (at shutdown, or when a failure unwinds it) ends as aborted.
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
  try {
    return future.get();
  } catch (const std::future_error&) {
    return {asio::error::operation_aborted, 0};
  }
}

template <class Stream>
void CloseLowest(Stream& s) {
  beast::error_code ec;
  beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(s).close(ec);
}

std::string EndpointText(const tcp::endpoint& e);

}  // namespace kova::api::server
