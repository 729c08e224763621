/*
 * Runs one plain or TLS listener on a set of single-threaded event loops, with separate thread
 * pools for handlers. Start binds the port if Listen has not done so, starts pools and loops, and
 * posts the first Accept; each accepted socket becomes a session on the next loop in turn. A
 * sweeper thread drops late connections and also does the teardown: Shutdown only raises stop, the
 * sweeper wakes and runs Stop, and once serving falls, Shutdown and Serve return. The flags stop
 * and serving are guarded by mu, the list of live connections by the separate mutex in Shared.
 */
#include "pkg/api/server/server.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/api/server/erased_stream.h"
#include "pkg/api/server/loop_bridge.h"
#include "pkg/api/server/session.h"
#include "pkg/background/background.h"

namespace kova::api::server {
namespace {

// Failures of accept that concern one peer only; any other (out of descriptors, of memory)
// pauses accepting.
bool PeerFailure(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset || ec == asio::error::try_again ||
         ec == asio::error::would_block;
}

// Accept failures can repeat many times a second, so a listener logs them at most once in this
// span.
constexpr auto kAcceptReportEvery = std::chrono::seconds(60);

}  // namespace

// The acceptor, its timer, next_loop and accept_reported are used without a lock while serving,
// because the accept chain runs on the thread of loops[0] only.
struct Server::Impl {
  std::string address;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  // Empty for the plain listener; StartConnection picks the kind of stream by it.
  std::optional<asio::ssl::context> tls;
  // One loop per I/O thread; connections are spread over them in turn.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::size_t next_loop = 0;
  // Declared after loops so that it is destroyed before them, since it refers to loops[0]. The
  // same goes for the timer below.
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_pause;
  std::optional<std::chrono::steady_clock::time_point> accept_reported;
  int port = 0;

  // Keep run() from returning while a loop has nothing to do.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> io;
  std::thread runner;

  std::mutex mu;
  // Carries two signals, stop towards the sweeper and the end of serving towards Shutdown and
  // Serve, hence notify_all.
  std::condition_variable cv;
  // Never lowered again: after Shutdown, Start returns without serving.
  bool stop = false;
  bool serving = false;

  ~Impl() {
    // Shutdown can return while the sweeper is still leaving Stop, so the join keeps mu and cv
    // alive until it is done with them.
    if (runner.joinable()) runner.join();
  }

  errors::error Listen() {
    // The last colon separates the port, so that IPv6 works: "[::1]:8080" splits into "[::1]" and
    // "8080", and the brackets are then removed. ":8080" leaves the host empty, which means all
    // IPv4 addresses.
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
    // Only the first address that the host resolves to is bound.
    tcp::endpoint ep = *found.begin();
    tcp::acceptor a(*loops[0]);
    a.open(ep.protocol(), ec);
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (ec) return errors::System(fmt::format("listen tcp {}: bind", address), ec);
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(fmt::format("listen tcp {}", address), ec);
    // Read back from the socket, because port 0 lets the system choose one.
    port = a.local_endpoint().port();
    // Filled only after every step has succeeded; Start takes an empty acceptor as the sign that
    // it still has to listen.
    acceptor.emplace(std::move(a));
    accept_pause.emplace(*loops[0]);
    return nullptr;
  }

  // The one accept path of both listeners: any failure, to accept or to start serving what was
  // accepted, backs off and accepts again.
  void Accept() {
    // Picks the loop for the coming connection, 0, 1, 2, 0 and so on with three loops. The
    // acceptor itself stays on the first.
    auto& loop = *loops[next_loop++ % loops.size()];
    acceptor->async_accept(loop, [this](beast::error_code ec, tcp::socket socket) {
      // Ends the chain for good, as nothing calls Accept again.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      // The timer in Pause calls Accept later, so returning here keeps a single accept
      // outstanding.
      if (ec && !PeerFailure(ec)) return Pause(ec.message());
      if (!ec) {
        if (auto failure = StartConnection(std::move(socket)); !failure.empty()) return Pause(failure);
      }
      Accept();
    });
  }

  // Out of descriptors (or memory): accepting again at once would spin. The connections already
  // open go on being served meanwhile.
  void Pause(const std::string& why) {
    auto now = std::chrono::steady_clock::now();
    if (!accept_reported || now - *accept_reported >= kAcceptReportEvery) {
      accept_reported = now;
      shared->log->Errorf("http: accepting on {} failed ({}); pausing {} ms between tries", address, why,
                          shared->options.accept_pause.count());
    }
    accept_pause->expires_after(shared->options.accept_pause);
    accept_pause->async_wait([this](beast::error_code ec) {
      // The listener may have been closed during the pause.
      if (!ec && acceptor->is_open()) Accept();
    });
  }

  // Why the connection could not be served (it is closed then), or nothing.
  std::string StartConnection(tcp::socket socket) {
    // A peer that resets right after the accept must not stop the listener.
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // Reported as no failure: it concerns this peer only, whose socket closes on return, and
    // should not pause the others.
    if (ec) return {};
    try {
      StartSession(tls ? ErasedStream::Tls(std::move(socket), *tls) : ErasedStream::Plain(std::move(socket)), shared);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "a connection could not be started";
    }
    return {};
  }

  // Runs a loop until it is stopped; a failure that escapes a connection's work is logged and
  // the loop goes on with the others.
  void RunLoop(asio::io_context& loop) {
    for (;;) {
      try {
        // An exception leaves run() without stopping the loop, so it can be called again without a
        // restart. A normal return means that the loop was stopped.
        loop.run();
        return;
      } catch (const std::exception& e) {
        shared->log->Errorf("http: a connection failed on {}: {}", address, e.what());
      } catch (...) {
        shared->log->Errorf("http: a connection failed on {}", address);
      }
    }
  }

  // Returns once the threads are running. Calling it again while serving does nothing and reports
  // no error.
  errors::error Start() {
    if (!acceptor) {
      if (auto err = Listen()) return err;
    }
    {
      std::lock_guard lock(mu);
      if (stop || serving) return nullptr;
      // Raised before any thread exists, so that a Shutdown from another thread waits for the
      // teardown.
      serving = true;
    }
    try {
      shared->pool.emplace(shared->options.handler_threads, loops.size(), shared->log);
      shared->stream_pool.emplace(shared->options.stream_threads, 0, shared->log);
      shared->quick_pool.emplace(shared->options.quick_threads, 0, shared->log);
      for (auto& loop : loops) {
        // The guard has to come before the thread, or run() could find no work and return at once.
        guards.push_back(asio::make_work_guard(*loop));
        io.emplace_back([this, l = loop.get()] { RunLoop(*l); });
      }
    } catch (const std::system_error& e) {
      // Joins the threads that did start; destroying a joinable std::thread would end the process.
      StopThreads();
      std::lock_guard lock(mu);
      serving = false;
      return errors::New(fmt::format("http: cannot start the threads of {}: {}", address, e.code().message()));
    }
    // Posted so that the first accept already runs on the loop's own thread.
    asio::post(acceptor->get_executor(), [this] { Accept(); });
    auto sweeper = background::NewThread(fmt::format("the sweeper of {}", address), [this] {
      SweepUntilStopped();
      Stop();
    });
    if (!sweeper) {
      // Without the sweeper nobody would react to stop, so everything is taken down again at once.
      Stop();
      return sweeper.err();
    }
    runner = std::move(*sweeper);
    return nullptr;
  }

  errors::error Serve() {
    if (auto err = Start()) return err;
    std::unique_lock lock(mu);
    // Waits for both flags, so that it returns after the teardown and not merely after the request
    // for it.
    cv.wait(lock, [this] { return stop && !serving; });
    return nullptr;
  }

  // Joins the I/O threads, so it must not run on one of them. The order is connections, pools,
  // loops; serving falls last, so whoever it wakes finds the threads gone.
  void Stop() {
    // The acceptor and its timer belong to the loop's thread, so closing them is posted there.
    asio::post(acceptor->get_executor(), [this] {
      beast::error_code ec;
      acceptor->close(ec);
      accept_pause->cancel();
    });
    DropAll();
    StopThreads();
    {
      std::lock_guard lock(mu);
      serving = false;
    }
    cv.notify_all();
  }

  // Ends the handler pools and the loops, as far as they were started.
  void StopThreads() {
    // The pools may be empty here if Start failed before creating them.
    if (shared->stream_pool) shared->stream_pool->Stop();
    if (shared->quick_pool) shared->quick_pool->Stop();
    if (shared->pool) shared->pool->Stop();
    DropAll();  // websockets accepted by the last handlers
    guards.clear();
    for (auto& loop : loops) loop->stop();
    for (auto& t : io) t.join();
    io.clear();
    // Set after the joins, when no loop thread is left running.
    shared->io_stopped = true;
  }

  // Drops, every few moments, the connections that waited on their peer past their deadline.
  void SweepUntilStopped() {
    const auto& o = shared->options;
    // A quarter of the shortest timeout, kept between 10 and 1000 ms: 2000 ms gives a sweep every
    // 500 ms, 60 s gives 1000 ms, 20 ms gives 10 ms. A connection can therefore outstay its
    // deadline by about one interval.
    auto every = std::clamp(std::min({o.idle_timeout, o.header_timeout, o.stream_stall_timeout}) / 4,
                            std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, every, [this] { return stop; })) {
      auto now = std::chrono::steady_clock::now();
      // Runs with mu held, so nothing that DropIfLate reaches may lock mu.
      for (auto& c : Live()) c->DropIfLate(now);
    }
  }

  // Takes strong references under the lock and returns them, so that callers drop connections
  // without holding shared->mu. Connections that are already gone are skipped.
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

  // Blocks until the sweeper has finished Stop, and returns at once if the server never started.
  // Called on an I/O thread it would wait forever, since the teardown joins that thread.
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
// 0 until Listen has succeeded.
int Server::Port() const { return impl_->port; }
errors::error Server::Start() { return impl_->Start(); }
errors::error Server::Serve() { return impl_->Serve(); }
void Server::Shutdown() { impl_->Shutdown(); }

namespace {

std::unique_ptr<Server::Impl> MakeImpl(const std::string& address, http::HandlerPtr handler, const Options& options) {
  auto impl = std::make_unique<Server::Impl>();
  impl->address = address;
  impl->shared->options = options;
  impl->shared->log = options.logger ? options.logger : logger::Default();
  // At least one loop even if the option is 0, since Listen and the acceptor use loops[0].
  for (std::size_t i = 0; i < std::max<std::size_t>(options.io_threads, 1); ++i) {
    // The hint of 1 tells asio that a single thread runs this loop, so no second thread may be
    // added to it.
    impl->loops.push_back(std::make_unique<asio::io_context>(1));
  }
  impl->shared->handler = std::move(handler);
  return impl;
}

// Leaves TLS 1.2 and later enabled. The asio calls throw on bad PEM data, and the catch turns that
// into an ordinary error.
errors::error LoadTls(asio::ssl::context& ctx, const TlsPem& tls) {
  try {
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    ctx.use_certificate_chain(asio::buffer(tls.certificate));
    ctx.use_private_key(asio::buffer(tls.private_key), asio::ssl::context::pem);
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
      return errors::New("tls: private key does not match public key");
    }
    // With no client CA, clients are not asked for a certificate. With one, a certificate that is
    // sent has to chain to it, though verify_peer alone does not demand that one be sent.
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

// Does not touch the network yet; the port is opened by Listen or Start.
std::unique_ptr<Server> NewServer(const std::string& address, http::HandlerPtr handler, const Options& options) {
  return std::make_unique<Server>(MakeImpl(address, std::move(handler), options));
}

errors::Result<std::unique_ptr<Server>> NewSecureServer(const std::string& address, const TlsPem& tls,
                                                        http::HandlerPtr handler, const Options& options) {
  auto impl = MakeImpl(address, std::move(handler), options);
  impl->tls.emplace(asio::ssl::context::tls_server);
  // A bad certificate or key is reported here, before any port is opened, and no server is
  // returned.
  if (auto err = LoadTls(*impl->tls, tls)) return errors::ErrorRef(errors::Wrap(err));
  return std::make_unique<Server>(std::move(impl));
}

}  // namespace kova::api::server
