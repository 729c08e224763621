#pragma once
// A connected client stream with blocking reads and writes over one erased layer, the socket or
// TLS over it: the websocket client's Beast code is compiled once for both, and the HTTPS
// client's HTTP code over this stream rather than over TLS. The TLS layer has a unit of its own
// (wss_client_testing.cpp). The package's *_testing.cpp only.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "pkg/api/server/listener_testing.h"

namespace kova::api::server::listener_testing {

namespace bws = boost::beast::websocket;

// A connected client stream with blocking reads and writes.
class ClientStream {
 public:
  class Layer {
   public:
    virtual ~Layer() = default;
    virtual asio::any_io_executor Executor() = 0;
    virtual std::size_t ReadSome(asio::mutable_buffer buffer, beast::error_code& ec) = 0;
    virtual std::size_t WriteSome(const std::vector<asio::const_buffer>& buffers, beast::error_code& ec) = 0;
    virtual void Teardown(beast::role_type role, beast::error_code& ec) = 0;
  };

  using executor_type = asio::any_io_executor;

  explicit ClientStream(std::unique_ptr<Layer> layer) : layer_(std::move(layer)) {}

  executor_type get_executor() { return layer_->Executor(); }

  // Reads into the first buffer that has room.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::mutable_buffer b(*it); b.size() > 0) return layer_->ReadSome(b, ec);
    }
    ec = {};
    return 0;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    std::vector<asio::const_buffer> parts;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      parts.emplace_back(*it);
    }
    return layer_->WriteSome(parts, ec);
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return Throwing([&](beast::error_code& ec) { return read_some(buffers, ec); });
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return Throwing([&](beast::error_code& ec) { return write_some(buffers, ec); });
  }

  friend void teardown(beast::role_type role, ClientStream& s, beast::error_code& ec) { s.layer_->Teardown(role, ec); }

 private:
  template <class Op>
  static std::size_t Throwing(Op op) {
    beast::error_code ec;
    auto n = op(ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  std::unique_ptr<Layer> layer_;
};

// The layer over a connected `Next`: the socket, or TLS over it.
template <class Next>
class ClientLayer final : public ClientStream::Layer {
 public:
  explicit ClientLayer(Next next) : next_(std::move(next)) {}

  asio::any_io_executor Executor() override { return next_.get_executor(); }

  std::size_t ReadSome(asio::mutable_buffer buffer, beast::error_code& ec) override {
    return next_.read_some(buffer, ec);
  }

  std::size_t WriteSome(const std::vector<asio::const_buffer>& buffers, beast::error_code& ec) override {
    return next_.write_some(buffers, ec);
  }

  void Teardown(beast::role_type role, beast::error_code& ec) override {
    using bws::teardown;
    teardown(role, next_, ec);
  }

 private:
  Next next_;
};

// The TLS layer over a connection to the listener on `port` as "localhost", its handshake done.
std::unique_ptr<ClientStream::Layer> TlsLayer(asio::io_context& ioc, asio::ssl::context& ctx, int port);

}  // namespace kova::api::server::listener_testing
