#pragma once
// The plain and the secure HTTP/1.1 listeners, each in front of the request chain.
#include <any>
#include <chrono>
#include <cstddef>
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
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // How long the header of a request (and a TLS handshake) may take to arrive.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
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
  // Serves until Shutdown (binding first when needed).
  errors::error Serve();
  errors::error ListenAndServe() { return Serve(); }
  // Stops accepting, drops every connection, waits for running handlers; Serve then returns.
  void Shutdown();

 private:
  std::unique_ptr<Impl> impl_;
};

// `address` is "host:port"; an empty host means every interface. `decoder` is handed to every
// request under "decoder".
std::unique_ptr<Server> NewServerWithMiddleware(const std::string& address, http::HandlerPtr router,
                                               logger::LoggerPtr logger, std::any decoder, Options options = {});

// Fails with code 5000 when the certificate and key cannot be read or do not form a pair.
errors::Result<std::unique_ptr<Server>> NewSecureServerWithMiddleware(const std::string& address, const TlsPem& tls,
                                                                     http::HandlerPtr router, logger::LoggerPtr logger,
                                                                     std::any decoder, Options options = {});

}  // namespace kova::api::server
