/*
 * Runs a small HTTPS server on the loopback address, built on blocking Boost.Asio and Beast calls.
 * One thread accepts connections and starts a worker for each; the worker does the TLS handshake,
 * then loops over reading a request, recording it, calling the handler and writing the answer. The
 * threads share a mutex, a stop flag and the set of open sockets. The destructor sets the flag,
 * shuts the sockets down to wake blocked calls, and joins the threads.
 */
#include "pkg/transport/http/test_server.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace kova::transport::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

std::string Seen::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The comparison is case-sensitive, so a test can check how a name was spelled. When a header
    // is repeated, the first one wins.
    if (n == name) return v;
  }
  return {};
}

// The mutex mu guards stopping, workers, open and requests while the threads run. The two counters
// are atomic so they can be read without it. The context io is declared before the acceptor, which
// is built from it and must be destroyed first.
struct TestServer::Impl {
  std::function<Answer(const Seen&)> handler;
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  int port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopping = false;
  std::list<std::thread> workers;
  std::set<tcp::socket*> open;
  std::vector<Seen> requests;
  std::atomic<int> accepts{0};
  std::atomic<int> full_handshakes{0};

  void AcceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // The lock is taken only after accept returns, since holding it while blocked would stall
      // the workers and the destructor. Checking stopping and adding the worker under one lock
      // means no worker is added once the flag is set.
      std::lock_guard lock(mu);
      if (ec || stopping) return;
      ++accepts;
      workers.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  // Lets the destructor wake a connection blocked in a read.
  struct Registration {
    Impl& impl;
    tcp::socket* socket;
    bool ok;
    Registration(Impl& i, tcp::socket& s) : impl(i), socket(&s) {
      std::lock_guard lock(impl.mu);
      // Reading the flag and inserting the socket happen under one lock. Either the destructor
      // finds the socket in open and shuts it down, or this connection sees stopping and gives up.
      ok = !impl.stopping;
      if (ok) impl.open.insert(socket);
    }
    ~Registration() {
      std::lock_guard lock(impl.mu);
      impl.open.erase(socket);
    }
  };

  void Serve(tcp::socket socket) {
    try {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl);
      // Declared after stream so that it is destroyed first: the socket leaves the open set before
      // it is closed, and the destructor never touches a dead one.
      Registration registration(*this, stream.next_layer());
      if (!registration.ok) return;
      stream.handshake(asio::ssl::stream_base::server);
      // A resumed session skips the full key exchange and is not counted, so tests can tell
      // resumption from a fresh handshake.
      if (!SSL_session_reused(stream.native_handle())) ++full_handshakes;
      std::string client_name = ClientName(stream.native_handle());
      // Kept across requests because a read may take in bytes of the next request, which must not
      // be lost.
      beast::flat_buffer buffer;
      for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        // Lifts Beast's default limit on body size, so large uploads are accepted.
        parser.body_limit(boost::none);
        bhttp::read(stream, buffer, parser);
        auto req = parser.release();
        Seen seen{
            std::string(req.method_string()), std::string(req.target()), {}, req.body(), req.chunked(), client_name};
        for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        {
          // The request is recorded before the handler runs, so it is listed even if no answer
          // gets out. The lock ends with this block because Pause takes the same non-recursive
          // mutex.
          std::lock_guard lock(mu);
          requests.push_back(seen);
        }
        Answer answer = handler(seen);
        if (!Pause(answer.delay)) return;
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), 11};
        for (const auto& [n, v] : answer.headers) res.set(n, v);
        res.body() = answer.body;
        res.keep_alive(!answer.close && req.keep_alive());
        // Sets the length headers from the body, so it has to follow the body assignment.
        res.prepare_payload();
        bhttp::write(stream, res);
        if (!res.keep_alive()) {
          beast::error_code ec;
          stream.shutdown(ec);
          return;
        }
      }
    } catch (const std::exception&) {
      // The client went away or the handshake failed: the connection simply ends.
    }
  }

  // Waits `delay` unless the server stops first; false when it stopped.
  bool Pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu);
    // wait_for releases the mutex while waiting and returns the flag's value at the end. A full
    // wait gives false, which becomes true here; a zero delay only checks the flag.
    return !stopped_cv.wait_for(lock, delay, [this] { return stopping; });
  }

  static std::string ClientName(SSL* ssl) {
    // This call adds a reference to the certificate, which X509_free gives back. A name longer
    // than 255 bytes is cut to fit the buffer.
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (!peer) return {};
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    X509_free(peer);
    return name;
  }
};

TestServer::TestServer(ServerTLS tls, std::function<Answer(const Seen&)> handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->ssl.use_certificate_chain(asio::buffer(tls.cert_pem));
  impl_->ssl.use_private_key(asio::buffer(tls.key_pem), asio::ssl::context::pem);
  impl_->ssl.add_certificate_authority(asio::buffer(tls.client_ca_pem));
  // Both flags are needed: verify_peer alone would still let in a client that sends no
  // certificate.
  impl_->ssl.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  static const unsigned char kSessionContext[] = "kova-test";
  // OpenSSL needs a session id context to resume sessions when client certificates are verified.
  // The -1 leaves out the terminating zero.
  SSL_CTX_set_session_id_context(impl_->ssl.native_handle(), kSessionContext, sizeof kSessionContext - 1);
  // Port 0 lets the system pick a free port, which is read back after binding, so servers can run
  // side by side.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, because the thread uses the TLS settings and the listening acceptor at once.
  impl_->accept_thread = std::thread([this] { impl_->AcceptLoop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto* socket : impl_->open) ::shutdown(socket->native_handle(), SHUT_RDWR);
  }
  impl_->stopped_cv.notify_all();
  // The accept thread is joined first, since it is the one that adds workers; after that the list
  // can be walked without the lock. Joining while holding mu would deadlock with workers that need
  // it to finish.
  impl_->accept_thread.join();
  for (auto& w : impl_->workers) w.join();
}

std::string TestServer::URL(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int TestServer::Accepts() const { return impl_->accepts; }
int TestServer::FullHandshakes() const { return impl_->full_handshakes; }

std::vector<Seen> TestServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace kova::transport::http::testing
