#pragma once
// A websocket client and a listener for tests (compiled in kova_transport_websocket_testing).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pkg/api/server/http/http.h"
#include "pkg/api/server/server.h"

namespace kova::transport::websocket::testing {

using namespace std::chrono_literals;

// A listener on a free port of 127.0.0.1, serving `handler` on its own thread.
class Listener {
 public:
  explicit Listener(api::server::http::HandlerPtr handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int Port() const { return server_->Port(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }

 private:
  std::unique_ptr<api::server::Server> server_;
  std::thread thread_;
};

struct ClientOptions {
  std::optional<std::string> origin;
  int receive_buffer = 0;  // bytes; 0 keeps the system's
};

// One browser socket; every wait is bounded.
class Client {
 public:
  using Options = ClientOptions;

  // Opens `target`; on a refused handshake `status` holds the answer's status.
  Client(int port, const std::string& target, const Options& options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The next text message, or nothing when the socket ended or `timeout` passed; a read that
  // timed out goes on at the next call.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 5s);

  bool Send(const std::string& text);

  // True when the socket ends (a close frame or a dropped connection) within `timeout`.
  bool Ends(std::chrono::milliseconds timeout = 5s);

  int CloseCode() const;
  // Whether the last read that completed failed, and whether it failed on the peer's close frame.
  bool Failed() const;
  bool ClosedByPeer() const;

  int status = 0;
  bool open = false;

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
};

// Sends a raw request and gives the whole answer text.
std::string RawExchange(int port, const std::string& request);

}  // namespace kova::transport::websocket::testing
