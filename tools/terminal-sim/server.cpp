// Beast listeners of the terminals (mutual TLS) and of the control API (plain HTTP).
#include "tools/terminal-sim/server.h"

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <thread>

#include "tools/terminal-sim/impl.h"

namespace kova::tools::terminalsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kMaxBody = 512ull * 1024 * 1024;

// Whether the peer's certificate chains to `caPEM`; any peer passes while no CA is held.
bool PeerTrusted(SSL* ssl, const std::string& caPEM) {
  if (caPEM.empty()) return true;
  std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(ssl), X509_free);
  if (!peer) return false;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(caPEM.data(), static_cast<int>(caPEM.size())), BIO_free);
  if (!store || !bio) return false;
  int added = 0;
  while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store.get(), ca);
    X509_free(ca);
  }
  ERR_clear_error();
  if (added == 0) return false;
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), peer.get(), SSL_get_peer_cert_chain(ssl)) != 1) return false;
  return X509_verify_cert(ctx.get()) == 1;
}

Request Convert(const http::request<http::string_body>& req) {
  Request r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
  for (const auto& field : req) r.headers[Lower(field.name_string())] = std::string(field.value());
  return r;
}

http::response<http::string_body> Answer(const Response& resp, const http::request<http::string_body>& req) {
  http::response<http::string_body> res{static_cast<http::status>(resp.status), req.version()};
  res.set(http::field::content_type, resp.contentType);
  res.keep_alive(req.keep_alive());
  res.body() = resp.body;
  res.prepare_payload();
  return res;
}

// Serves requests on `stream` until the peer closes; `handle` answers one request and may wait.
template <class Stream, class Handle>
asio::awaitable<void> ServeHTTP(Stream& stream, Handle handle) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    beast::get_lowest_layer(stream).expires_after(120s);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, kUse);
    if (rec) co_return;
    auto& req = parser.get();
    auto resp = co_await handle(req);
    if (!resp) co_return;
    beast::get_lowest_layer(stream).expires_after(120s);
    auto res = Answer(*resp, req);
    auto [wec, m] = co_await http::async_write(stream, res, kUse);
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> Pause(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(kUse);
}

}  // namespace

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

  // The answer of a terminal, after the faults of its transport; none: drop the connection.
  asio::awaitable<std::optional<Response>> Terminal(Device& device, const http::request<http::string_body>& req) {
    auto transport = device.transport();
    while (transport.offline == Offline::Hang) {
      co_await Pause(100ms);
      transport = device.transport();
    }
    if (transport.offline == Offline::Refuse) co_return std::nullopt;
    auto resp = device.Handle(Convert(req));
    if (transport.delayMs > 0) co_await Pause(std::chrono::milliseconds(transport.delayMs));
    co_return resp;
  }

  asio::awaitable<void> ServeTerminal(DevicePtr device, tcp::socket socket) {
    auto& counters = device->counters();
    ++counters.connections;
    if (device->transport().offline == Offline::Refuse) {
      ++counters.refused;
      co_return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    beast::get_lowest_layer(stream).expires_after(30s);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kUse);
    if (ec) co_return;
    ++counters.handshakes;
    if (!PeerTrusted(stream.native_handle(), device->TrustedCA())) {
      ++counters.rejectedPeers;
      co_return;
    }
    co_await ServeHTTP(stream, [&](const http::request<http::string_body>& req) { return Terminal(*device, req); });
    beast::get_lowest_layer(stream).expires_after(2s);
    co_await stream.async_shutdown(kUse);
  }

  asio::awaitable<void> ServeControl(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    co_await ServeHTTP(stream, [&](const http::request<http::string_body>& req)
                                   -> asio::awaitable<std::optional<Response>> { co_return control->Handle(Convert(req)); });
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  template <class Serve>
  asio::awaitable<void> Accept(tcp::acceptor& acceptor, Serve serve) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUse);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
};

namespace {

errors::Result<std::unique_ptr<tcp::acceptor>> Bind(asio::io_context& ioc, const std::string& host, int port) {
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return errors::New("bad listen address " + host + ": " + ec.message());
  auto acceptor = std::make_unique<tcp::acceptor>(ioc);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  if (acceptor->open(endpoint.protocol(), ec); !ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::New("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  return acceptor;
}

errors::error SetUpTLS(ssl::context& tls, const shared::certificates::PemPair& pair) {
  beast::error_code ec;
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
  SSL_CTX_set_session_id_context(tls.native_handle(), kSessionContext, sizeof kSessionContext - 1);
  return nullptr;
}

}  // namespace

Simulator::Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Simulator::~Simulator() { Stop(); }

errors::Result<std::unique_ptr<Simulator>> Simulator::Start(ServerOptions options, std::shared_ptr<Control> control,
                                                            logger::LoggerPtr logger) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->control = std::move(control);
  impl->logger = std::move(logger);
  auto& s = *impl;
  if (auto err = SetUpTLS(s.tls, s.options.certificate)) return err;
  const auto& devices = s.control->devices();
  const auto loops = static_cast<std::size_t>(std::max(1, s.options.threads));
  for (std::size_t i = 0; i < loops; ++i) s.terminals.push_back(std::make_unique<asio::io_context>(1));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    int port = s.options.basePort == 0 ? 0 : s.options.basePort + static_cast<int>(i);
    auto acceptor = Bind(*s.terminals[i % loops], s.options.host, port);
    if (!acceptor) return acceptor.err();
    devices[i]->SetPort((*acceptor)->local_endpoint().port());
    s.acceptors.push_back(std::move(*acceptor));
  }
  auto control_acceptor = Bind(s.controlContext, "127.0.0.1", s.options.controlPort);
  if (!control_acceptor) return control_acceptor.err();
  s.controlAcceptor = std::move(*control_acceptor);
  s.control->SetAddress("127.0.0.1:" + std::to_string(s.controlAcceptor->local_endpoint().port()));

  Impl* self = impl.get();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    auto device = devices[i];
    asio::co_spawn(s.acceptors[i]->get_executor(),
                   s.Accept(*s.acceptors[i], [self, device](tcp::socket socket) {
                     return self->ServeTerminal(device, std::move(socket));
                   }),
                   asio::detached);
  }
  asio::co_spawn(s.controlContext,
                 s.Accept(*s.controlAcceptor, [self](tcp::socket socket) { return self->ServeControl(std::move(socket)); }),
                 asio::detached);
  for (auto& loop : s.terminals) {
    s.threads.emplace_back([loop = loop.get()] { loop->run(); });
  }
  for (int i = 0; i < std::max(1, s.options.controlThreads); ++i) {
    s.threads.emplace_back([self] { self->controlContext.run(); });
  }
  return std::unique_ptr<Simulator>(new Simulator(std::move(impl)));
}

int Simulator::controlPort() const { return impl_->controlAcceptor->local_endpoint().port(); }

void Simulator::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  for (auto& loop : impl_->terminals) loop->stop();
  impl_->controlContext.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

}  // namespace kova::tools::terminalsim
