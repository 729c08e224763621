#pragma once
// A connection's stream (a socket, or TLS over one) whose reads, writes and teardown each
// complete through one type-erased handler, so that the stream's own operations are compiled
// once (erased_stream.cpp) rather than once for every HTTP and websocket operation above them.
// Listener units only.
#include <array>
#include <cstddef>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "pkg/api/server/loop_bridge.h"

namespace kova::api::server {

template <class Next>
class ErasedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  using IoDone = asio::any_completion_handler<void(beast::error_code, std::size_t)>;
  using Done = asio::any_completion_handler<void(beast::error_code)>;

  // The buffers of one write; past the first few, the rest goes in the writes that follow.
  struct WriteBuffers {
    std::array<asio::const_buffer, 16> parts;
    std::size_t count = 0;
    const asio::const_buffer* begin() const { return parts.data(); }
    const asio::const_buffer* end() const { return parts.data() + count; }
  };

  template <class... Args>
  explicit ErasedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Reads into the first buffer that has room, as the TLS layer itself does.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::mutable_buffer b(*it); b.size() > 0) {
        first = b;
        break;
      }
    }
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](IoDone done, asio::mutable_buffer b) { ReadSome(b, std::move(done)); }, token, first);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    WriteBuffers parts;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && parts.count < parts.parts.size(); ++it) {
      parts.parts[parts.count++] = asio::const_buffer(*it);
    }
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](IoDone done, const WriteBuffers& b) { WriteSome(b, std::move(done)); }, token, parts);
  }

  // The websocket's closing handshake ends with the stream's own.
  template <class Handler>
  friend void async_teardown(beast::role_type role, ErasedStream& s, Handler&& handler) {
    s.Teardown(role, Done(std::forward<Handler>(handler)));
  }

 private:
  void ReadSome(asio::mutable_buffer buffer, IoDone done);
  void WriteSome(const WriteBuffers& buffers, IoDone done);
  void Teardown(beast::role_type role, Done done);

  Next next_;
};

using PlainStream = ErasedStream<tcp::socket>;
using TlsStream = ErasedStream<beast::ssl_stream<tcp::socket>>;
extern template class ErasedStream<tcp::socket>;
extern template class ErasedStream<beast::ssl_stream<tcp::socket>>;

}  // namespace kova::api::server
