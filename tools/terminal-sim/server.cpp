// Listeners of the terminals (mutual TLS) and of the control API (plain HTTP).
#include "tools/terminal-sim/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "tools/terminal-sim/connection.h"

namespace kova::tools::terminalsim {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// A failed accept is returned as a value, so it cannot end the accept loop by throwing.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

}  // namespace

// What the listeners and their threads share. The coroutines and threads hold plain references
// into it, so it must stay at one address until the threads are joined. Members are destroyed in
// reverse order, which takes the acceptors down before the contexts they belong to.
struct Simulator::Impl {
  ServerOptions options;
  std::shared_ptr<Control> control;
  logger::LoggerPtr logger;
  // One loop per serving thread; each terminal's listener and connections stay on one loop.
  std::vector<std::unique_ptr<asio::io_context>> terminals;
  asio::io_context controlContext;
  ssl::context tls{ssl::context::tls_server};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::unique_ptr<tcp::acceptor> controlAcceptor;
  std::vector<std::thread> threads;
  bool stopped = false;

  template <class Serve>
  asio::awaitable<void> Accept(tcp::acceptor& acceptor, Serve serve) {
    // Each accepted socket gets its own coroutine on the acceptor's executor, so a slow connection
    // does not hold up the next accept and a terminal's connections stay on its listener's loop.
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUse);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Other errors, such as a peer that gave up before being accepted, concern one connection
      // only; the listener carries on.
      if (ec) continue;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
};

namespace {

// Each step runs only while `ec` is clear, so the message reports the first failure. `host` has to
// be a literal IP address, as no name is looked up. With port 0 the system picks a free port,
// which the caller reads from local_endpoint.
errors::Result<std::unique_ptr<tcp::acceptor>> Bind(asio::io_context& ioc, const std::string& host, int port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return errors::New("bad listen address " + host + ": " + ec.message());
  auto acceptor = std::make_unique<tcp::acceptor>(ioc);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  // Must precede bind. It lets a restarted simulator take its port again while old connections are
  // still in TIME_WAIT.
  if (acceptor->open(endpoint.protocol(), ec); !ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::New("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  return acceptor;
}

errors::error SetUpTLS(ssl::context& tls, const shared::certificates::PemPair& pair) {
  boost::system::error_code ec;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls.use_certificate_chain(asio::buffer(pair.cert), ec);
  if (!ec) tls.use_private_key(asio::buffer(pair.key), ssl::context::pem, ec);
  if (ec) return errors::New("terminal certificate: " + ec.message());
  // Ask for the caller's certificate but let the handshake pass: it is checked against the CA
  // received at activation once there is one.
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback([](bool, ssl::verify_context&) { return true; });
  static const unsigned char kSessionContext[] = "kova-terminal-sim";
  // OpenSSL needs a session context to resume sessions on a server that asks for client
  // certificates. The - 1 leaves out the terminating zero.
  SSL_CTX_set_session_id_context(tls.native_handle(), kSessionContext, sizeof kSessionContext - 1);
  return nullptr;
}

}  // namespace

Simulator::Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Joins the threads before the Impl they use is destroyed.
Simulator::~Simulator() { Stop(); }

errors::Result<std::unique_ptr<Simulator>> Simulator::Start(ServerOptions options, std::shared_ptr<Control> control,
                                                            logger::LoggerPtr logger) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->control = std::move(control);
  impl->logger = std::move(logger);
  auto& s = *impl;
  // Everything that can return an error comes before the first thread starts, so an early return
  // has only the Impl to release and no thread to join.
  if (auto err = SetUpTLS(s.tls, s.options.certificate)) return err;
  const auto& devices = s.control->devices();
  // Zero or a negative setting still gives one loop.
  const auto loops = static_cast<std::size_t>(std::max(1, s.options.threads));
  // The hint of 1 tells Asio that a single thread runs this loop.
  for (std::size_t i = 0; i < loops; ++i) s.terminals.push_back(std::make_unique<asio::io_context>(1));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // With basePort 9000 and two loops, terminal 3 listens on 9003 and runs on loop 3 % 2 = 1.
    // With basePort 0 every terminal gets its own free port.
    int port = s.options.basePort == 0 ? 0 : s.options.basePort + static_cast<int>(i);
    auto acceptor = Bind(*s.terminals[i % loops], s.options.host, port);
    if (!acceptor) return acceptor.err();
    // Read back from the socket, since the requested port may have been 0.
    devices[i]->SetPort((*acceptor)->local_endpoint().port());
    s.acceptors.push_back(std::move(*acceptor));
  }
  auto control_acceptor = Bind(s.controlContext, "127.0.0.1", s.options.controlPort);
  if (!control_acceptor) return control_acceptor.err();
  s.controlAcceptor = std::move(*control_acceptor);
  s.control->SetAddress("127.0.0.1:" + std::to_string(s.controlAcceptor->local_endpoint().port()));

  // Stays valid after the move at the end, which passes on ownership but leaves the object where
  // it is.
  Impl* self = impl.get();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    auto device = devices[i];
    asio::co_spawn(
        s.acceptors[i]->get_executor(),
        s.Accept(*s.acceptors[i],
                 [self, device](tcp::socket socket) { return ServeTerminal(device, std::move(socket), self->tls); }),
        asio::detached);
  }
  asio::co_spawn(s.controlContext,
                 s.Accept(*s.controlAcceptor,
                          [self](tcp::socket socket) { return ServeControl(*self->control, std::move(socket)); }),
                 asio::detached);
  // The accept coroutines are spawned first because run() returns as soon as a loop has no work;
  // the pending accept then keeps it going.
  for (auto& loop : s.terminals) {
    s.threads.emplace_back([loop = loop.get()] { loop->run(); });
  }
  // All these threads run the one control context, so while a callback blocks one of them the
  // others still answer.
  for (int i = 0; i < std::max(1, s.options.controlThreads); ++i) {
    s.threads.emplace_back([self] { self->controlContext.run(); });
  }
  return std::unique_ptr<Simulator>(new Simulator(std::move(impl)));
}

int Simulator::controlPort() const { return impl_->controlAcceptor->local_endpoint().port(); }

// Stopping drops open connections without finishing them, but a handler already running completes
// first, so this can wait for a blocking callback. A second call does nothing. It must not run on
// a serving thread, which would then join itself, nor at the same time as another Stop, since the
// flag is a plain bool.
void Simulator::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  for (auto& loop : impl_->terminals) loop->stop();
  impl_->controlContext.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

}  // namespace kova::tools::terminalsim
