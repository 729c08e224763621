#pragma once
// What an ErasedStream runs on: a stream whose operations complete through the erased handlers.
// erased_stream.cpp only.
#include <type_traits>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "pkg/api/server/erased_stream.h"

namespace kova::api::server {

class ErasedStream::Layer {
 public:
  virtual ~Layer() = default;
  virtual tcp::socket& Socket() = 0;
  virtual void Handshake(Done done) = 0;
  virtual void ReadSome(asio::mutable_buffer buffer, IoDone done) = 0;
  virtual void WriteSome(const WriteBuffers& buffers, IoDone done) = 0;
  virtual void Teardown(beast::role_type role, Done done) = 0;
};

// Everything on a connection runs on its loop: the erased handlers complete there, which the
// executor they carry (one that Asio's post cannot yet take) would not say.
template <class Next, class Handler>
auto OnLoop(Next& next, Handler done) {
  return asio::bind_executor(next.get_executor(), std::move(done));
}

// The layer over `Next`: the socket itself, or TLS over it (whose handshake is the server's).
template <class Next>
class LayerOver final : public ErasedStream::Layer {
 public:
  template <class... Args>
  explicit LayerOver(Args&&... args) : next_(std::forward<Args>(args)...) {}

  tcp::socket& Socket() override { return beast::get_lowest_layer(next_); }

  void Handshake(ErasedStream::Done done) override {
    if constexpr (std::is_same_v<Next, tcp::socket>) {
      asio::post(next_.get_executor(), [done = std::move(done)]() mutable { std::move(done)(beast::error_code()); });
    } else {
      next_.async_handshake(Next::server, OnLoop(next_, std::move(done)));
    }
  }

  void ReadSome(asio::mutable_buffer buffer, ErasedStream::IoDone done) override {
    next_.async_read_some(buffer, OnLoop(next_, std::move(done)));
  }

  void WriteSome(const ErasedStream::WriteBuffers& buffers, ErasedStream::IoDone done) override {
    next_.async_write_some(buffers, OnLoop(next_, std::move(done)));
  }

  void Teardown(beast::role_type role, ErasedStream::Done done) override {
    using beast::websocket::async_teardown;
    async_teardown(role, next_, OnLoop(next_, std::move(done)));
  }

 private:
  Next next_;
};

}  // namespace kova::api::server
