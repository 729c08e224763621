// The test client's reads and writes.
#include <chrono>
#include <optional>
#include <string>

#include <boost/beast/core/buffers_to_string.hpp>

#include "pkg/transport/websocket/test_client_socket.h"

namespace kova::transport::websocket::testing {

// A read that times out stays outstanding in the stream. `pending` makes the next call wait for
// that same read, since a Beast stream allows one read at a time.
std::optional<std::string> Client::Read(std::chrono::milliseconds timeout) {
  auto& s = *socket_;
  if (!s.pending) {
    s.pending = true;
    s.done = false;
    s.ws.async_read(s.buf, [&s](beast::error_code e, std::size_t) {
      s.done = true;
      s.ec = e;
    });
  }
  // A loop that ran out of work stays stopped, and without the restart `run_for` would return at
  // once.
  s.ioc.restart();
  s.ioc.run_for(timeout);
  if (!s.done) return std::nullopt;
  s.pending = false;
  if (s.ec) return std::nullopt;
  auto out = beast::buffers_to_string(s.buf.data());
  // The buffer outlives the call, so a message left in it would come out again in front of the
  // next one.
  s.buf.consume(s.buf.size());
  return out;
}

// Messages that arrive meanwhile are read and dropped. A time-out leaves `done` false, so an error
// kept from an earlier read is not taken for the end.
bool Client::Ends(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!Read(left) && socket_->done && socket_->ec) return true;
  }
  return false;
}

bool Client::Send(const std::string& text) {
  beast::error_code e;
  socket_->ws.text(true);
  socket_->ws.write(asio::buffer(text), e);
  return !e;
}

int Client::CloseCode() const { return socket_->ws.reason().code; }

bool Client::Failed() const { return static_cast<bool>(socket_->ec); }

bool Client::ClosedByPeer() const { return socket_->ec == bws::error::closed; }

}  // namespace kova::transport::websocket::testing
