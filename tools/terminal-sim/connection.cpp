// A terminal's connection and a control connection, each served to its end.
#include "tools/terminal-sim/connection.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tools/terminal-sim/serve_http.h"
#include "tools/terminal-sim/stream.h"

namespace kova::tools::terminalsim {

using namespace std::chrono_literals;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Whether the peer's certificate chains to `caPEM`; any peer passes while no CA is held.
bool PeerTrusted(SSL* ssl, const std::string& caPEM) {
  if (caPEM.empty()) return true;
  std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(ssl), X509_free);
  if (!peer) return false;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(caPEM.data(), static_cast<int>(caPEM.size())),
                                                BIO_free);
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

// Control calls are read whole.
asio::awaitable<std::optional<std::unique_ptr<BodySink>>> NoStream(const Request&) {
  std::optional<std::unique_ptr<BodySink>> none{std::unique_ptr<BodySink>()};
  co_return none;
}

asio::awaitable<void> Pause(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(kUse);
}

// The faults of the terminal's transport: false drops the connection.
asio::awaitable<bool> Pass(Device& device) {
  auto transport = device.transport();
  while (transport.offline == Offline::Hang) {
    co_await Pause(100ms);
    transport = device.transport();
  }
  if (transport.offline == Offline::Refuse) co_return false;
  if (transport.delayMs > 0) co_await Pause(std::chrono::milliseconds(transport.delayMs));
  co_return true;
}

// The answer of a terminal, after the faults of its transport; none: drop the connection.
asio::awaitable<std::optional<Response>> Terminal(Device& device, Request req) {
  ++device.counters().arrived;
  if (!co_await Pass(device)) co_return std::nullopt;
  if (auto hold = device.Hold(req); hold.count() > 0) co_await Pause(hold);
  // Named first: g++ 12 loses a converted temporary in co_return.
  std::optional<Response> answer = device.Handle(req);
  co_return answer;
}

// The sink of a call the terminal streams, after the faults of its transport.
asio::awaitable<std::optional<std::unique_ptr<BodySink>>> Open(Device& device, Request head) {
  ++device.counters().arrived;
  auto hold = device.Hold(head);
  std::optional<std::unique_ptr<BodySink>> sink = device.Stream(head);
  if (*sink && !co_await Pass(device)) sink.reset();
  if (*sink && hold.count() > 0) co_await Pause(hold);
  co_return sink;
}

}  // namespace

asio::awaitable<void> ServeTerminal(DevicePtr device, tcp::socket socket, asio::ssl::context& tls) {
  auto& counters = device->counters();
  ++counters.connections;
  if (device->transport().offline == Offline::Refuse) {
    ++counters.refused;
    co_return;
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto stream = Stream::Tls(std::move(socket), tls);
  stream.ExpiresAfter(30s);
  if (co_await stream.Handshake()) co_return;
  ++counters.handshakes;
  if (!PeerTrusted(stream.Session(), device->TrustedCA())) {
    ++counters.rejectedPeers;
    co_return;
  }
  co_await ServeHTTP(
      stream, [&](Request head) { return Open(*device, std::move(head)); },
      [&](Request req) { return Terminal(*device, std::move(req)); });
  co_await stream.Shutdown();
}

asio::awaitable<void> ServeControl(Control& control, tcp::socket socket) {
  auto stream = Stream::Plain(std::move(socket));
  co_await ServeHTTP(stream, NoStream,
                     [&](Request req) -> asio::awaitable<std::optional<Response>> { co_return control.Handle(req); });
  co_await stream.Shutdown();
}

}  // namespace kova::tools::terminalsim
