#pragma once
// The plain and the secure HTTP/1.1 listeners, each in front of the request chain.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/api/server/http/http.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace kova::api::server {

struct Options {
  // Threads that read and write connections.
  std::size_t io_threads = 2;
  // Threads that run handlers, which may block on storage or terminals.
  std::size_t handler_threads = 64;
  // Threads, apart from those, that run the handlers of routes that stream their bodies or wait
  // long on outside peers, so that slow uploads and peers never hold the others up.
  std::size_t stream_threads = 8;
  // Threads, apart from those, that run the handlers of routes that wait on neither storage nor
  // terminals (static files, the version), so that they answer while the others are held up.
  std::size_t quick_threads = 2;
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // How long the header of a request (and a TLS handshake) may take to arrive; a body gets as
  // long again before it must keep up `min_body_rate`.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  // Bytes per second that a request body read before its handler runs must keep up, over the
  // time spent waiting for it.
  std::uint64_t min_body_rate = 16 << 10;
  // A body that streams to its handler (an upload) is ended with 408 when it brings no byte for
  // this long, or falls below `min_stream_rate` after the same grace as other bodies: a slow link
  // is served, a stopped or trickling one is not.
  std::chrono::milliseconds stream_stall_timeout = std::chrono::seconds(60);
  std::uint64_t min_stream_rate = 1 << 10;
  // After an answer that left the body unread, up to this much of the rest is read and dropped
  // before closing, so that a client still sending it can read the answer.
  std::uint64_t drain_limit = 64ull << 20;
  // How long accepting pauses when the process is out of file descriptors.
  std::chrono::milliseconds accept_pause = std::chrono::milliseconds(100);
  // Where the listener reports failures (handlers that throw, accept failures); the process's
  // default logger when null.
  logger::LoggerPtr logger;
};

struct TlsPem {
  std::string certificate;  // PEM, the server certificate (and its chain)
  std::string private_key;  // PEM
  // When set, clients are asked for a certificate, which must then be signed by this CA (PEM);
  // a client without one is still served.
  std::string client_ca;
};

class Server {
 public:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address; a taken port gives an error whose system code is address_in_use.
  errors::error Listen();
  // The bound port, 0 before Listen.
  int Port() const;
  // Starts serving in the background (binding first when needed) and returns.
  errors::error Start();
  // Serves until Shutdown (starting first when needed).
  errors::error Serve();
  errors::error ListenAndServe() { return Serve(); }
  // Stops accepting, drops every connection, waits for running handlers; Serve then returns.
  void Shutdown();

 private:
  std::unique_ptr<Impl> impl_;
};

// A plain listener on `address` ("host:port"; an empty host means every interface) that serves
// every request with `handler` (the request chain around a router, see chain.h).
std::unique_ptr<Server> NewServer(const std::string& address, http::HandlerPtr handler, const Options& options = {});

// The same over TLS. Fails with code 5000 when the certificate and key cannot be read or do not
// form a pair.
errors::Result<std::unique_ptr<Server>> NewSecureServer(const std::string& address, const TlsPem& tls,
                                                        http::HandlerPtr handler, const Options& options = {});

}  // namespace kova::api::server
