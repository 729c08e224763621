#pragma once
// A connection's stream: the socket, or TLS over it, behind one type whose reads and writes
// complete through one type-erased handler, so that the HTTP code above it (serve_http.cpp) is
// compiled once for the terminals' and the control port's connections, and the socket and TLS
// operations once beneath it (stream.cpp). The simulator's listener units only.
#include <openssl/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace kova::tools::terminalsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

class Stream {
 public:
  using executor_type = tcp::socket::executor_type;
  using IoDone = asio::any_completion_handler<void(beast::error_code, std::size_t)>;

  // The buffers of one write; past the first few, the rest goes in the writes that follow.
  struct WriteBuffers {
    std::array<asio::const_buffer, 16> parts;
    std::size_t count = 0;
    const asio::const_buffer* begin() const { return parts.data(); }
    const asio::const_buffer* end() const { return parts.data() + count; }
  };

  // What the stream runs on: the socket, or TLS over it.
  class Layer;

  // The socket as it is.
  static Stream Plain(tcp::socket socket);
  // TLS over the socket, as the server's side; Handshake starts it.
  static Stream Tls(tcp::socket socket, asio::ssl::context& tls);

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  executor_type get_executor() noexcept { return executor_; }
  // What asio's TLS stream asks of the stream it runs over.
  using lowest_layer_type = Stream;
  Stream& lowest_layer() noexcept { return *this; }

  // The time the reads and writes that follow may take, together.
  void ExpiresAfter(std::chrono::steady_clock::duration span);
  // The TLS handshake; a plain stream has none.
  asio::awaitable<beast::error_code> Handshake();
  // The TLS connection, after the handshake; nullptr on a plain stream.
  SSL* Session();
  // Ends the connection: TLS's closing handshake (given two seconds), or the socket's sending side.
  asio::awaitable<void> Shutdown();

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

 private:
  explicit Stream(std::unique_ptr<Layer> layer);

  void ReadSome(asio::mutable_buffer buffer, IoDone done);
  void WriteSome(const WriteBuffers& buffers, IoDone done);

  std::unique_ptr<Layer> layer_;
  executor_type executor_;
};

}  // namespace kova::tools::terminalsim
