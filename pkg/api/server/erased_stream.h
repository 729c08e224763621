#pragma once
// A connection's stream: the accepted socket, or TLS over it, chosen where the connection is
// accepted. Its handshake, reads, writes and teardown each complete through one type-erased
// handler, so that the socket and TLS operations are compiled once (erased_stream.cpp), and
// the HTTP and websocket operations above them once for both. Listener units only.
#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace kova::api::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

class ErasedStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using IoDone = asio::any_completion_handler<void(beast::error_code, std::size_t)>;
  using Done = asio::any_completion_handler<void(beast::error_code)>;

  // The buffers of one write; past the first few, the rest goes in the writes that follow.
  struct WriteBuffers {
    std::array<asio::const_buffer, 16> parts;
    std::size_t count = 0;
    const asio::const_buffer* begin() const { return parts.data(); }
    const asio::const_buffer* end() const { return parts.data() + count; }
  };

  // What the stream runs on: the socket, or TLS over it (stream_layer.h).
  class Layer;

  // The socket as it is.
  static ErasedStream Plain(tcp::socket socket);
  // TLS over the socket, as the server's side; AsyncHandshake starts it.
  static ErasedStream Tls(tcp::socket socket, asio::ssl::context& tls);

  // A stream moved from keeps its executor, and nothing else.
  ErasedStream(ErasedStream&& other) noexcept;
  ErasedStream& operator=(ErasedStream&&) = delete;
  ~ErasedStream();

  executor_type get_executor() noexcept { return executor_; }
  // The socket under it all.
  tcp::socket& next_layer() noexcept { return *socket_; }
  const tcp::socket& next_layer() const noexcept { return *socket_; }

  bool Secure() const noexcept { return secure_; }
  // The TLS handshake of a secure stream.
  void AsyncHandshake(Done done);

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
  ErasedStream(std::unique_ptr<Layer> layer, bool secure);

  void ReadSome(asio::mutable_buffer buffer, IoDone done);
  void WriteSome(const WriteBuffers& buffers, IoDone done);
  void Teardown(beast::role_type role, Done done);

  std::unique_ptr<Layer> layer_;
  tcp::socket* socket_;
  executor_type executor_;
  bool secure_;
};

}  // namespace kova::api::server
