#include "pkg/api/server/erased_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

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

namespace {

// Everything on a connection runs on its loop: the erased handlers complete there, which the
// executor they carry (one that Asio's post cannot yet take) would not say.
template <class Next, class Handler>
auto OnLoop(Next& next, Handler done) {
  return asio::bind_executor(next.get_executor(), std::move(done));
}

template <class Next>
class Over : public ErasedStream::Layer {
 public:
  template <class... Args>
  explicit Over(Args&&... args) : next_(std::forward<Args>(args)...) {}

  tcp::socket& Socket() override { return beast::get_lowest_layer(next_); }

  void Handshake(ErasedStream::Done done) override {
    if constexpr (std::is_same_v<Next, tcp::socket>) {
      asio::post(next_.get_executor(), [done = std::move(done)]() mutable { std::move(done)(beast::error_code()); });
    } else {
      next_.async_handshake(asio::ssl::stream_base::server, OnLoop(next_, std::move(done)));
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

}  // namespace

ErasedStream ErasedStream::Plain(tcp::socket socket) {
  return ErasedStream(std::make_unique<Over<tcp::socket>>(std::move(socket)), false);
}

ErasedStream ErasedStream::Tls(tcp::socket socket, asio::ssl::context& tls) {
  return ErasedStream(std::make_unique<Over<beast::ssl_stream<tcp::socket>>>(std::move(socket), tls), true);
}

ErasedStream::ErasedStream(std::unique_ptr<Layer> layer, bool secure)
    : layer_(std::move(layer)), socket_(&layer_->Socket()), executor_(socket_->get_executor()), secure_(secure) {}

ErasedStream::ErasedStream(ErasedStream&& other) noexcept
    : layer_(std::move(other.layer_)),
      socket_(std::exchange(other.socket_, nullptr)),
      executor_(other.executor_),
      secure_(other.secure_) {}

ErasedStream::~ErasedStream() = default;

void ErasedStream::AsyncHandshake(Done done) { layer_->Handshake(std::move(done)); }

void ErasedStream::ReadSome(asio::mutable_buffer buffer, IoDone done) { layer_->ReadSome(buffer, std::move(done)); }

void ErasedStream::WriteSome(const WriteBuffers& buffers, IoDone done) { layer_->WriteSome(buffers, std::move(done)); }

void ErasedStream::Teardown(beast::role_type role, Done done) { layer_->Teardown(role, std::move(done)); }

}  // namespace kova::api::server
