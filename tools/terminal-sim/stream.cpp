/*
 * Gives the HTTP code one kind of connection to read and write, whatever transport lies beneath:
 * Stream forwards each operation to its Layer, and the layer for plain TCP is defined here. Reads
 * and writes report through a completion callback and may move only part of the data. A deadline
 * set with ExpiresAfter covers the operations that follow it, so it is renewed before each new
 * phase.
 */
#include "tools/terminal-sim/stream.h"

#include <boost/beast/core/tcp_stream.hpp>

#include "tools/terminal-sim/stream_layer.h"

namespace kova::tools::terminalsim {

namespace {

// The socket, with the deadline of beast::tcp_stream.
class PlainLayer final : public Stream::Layer {
 public:
  explicit PlainLayer(tcp::socket socket) : next_(std::move(socket)) {}

  Stream::executor_type Executor() override { return next_.get_executor(); }

  void ExpiresAfter(std::chrono::steady_clock::duration span) override { next_.expires_after(span); }

  void ReadSome(asio::mutable_buffer buffer, Stream::IoDone done) override {
    next_.async_read_some(buffer, OnLoop(next_, std::move(done)));
  }

  void WriteSome(const Stream::WriteBuffers& buffers, Stream::IoDone done) override {
    next_.async_write_some(buffers, OnLoop(next_, std::move(done)));
  }

  // Plain TCP has nothing to negotiate, so this succeeds at once and callers need no special case.
  asio::awaitable<beast::error_code> Handshake() override { co_return beast::error_code(); }

  // Null means that there is no TLS session and so no peer certificate to look at.
  SSL* Session() override { return nullptr; }

  asio::awaitable<void> Shutdown() override {
    beast::error_code ignored;
    // Closes only the sending side: the peer sees the end of the stream, while data it has already
    // sent can still be read. An error is ignored because the peer may have gone first.
    next_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }

 private:
  beast::tcp_stream next_;
};

}  // namespace

Stream Stream::Plain(tcp::socket socket) { return Stream(std::make_unique<PlainLayer>(std::move(socket))); }

// Reads the executor through the member, as the move has emptied the parameter. This relies on
// `layer_` being declared before `executor_`.
Stream::Stream(std::unique_ptr<Layer> layer) : layer_(std::move(layer)), executor_(layer_->Executor()) {}

Stream::~Stream() = default;

void Stream::ExpiresAfter(std::chrono::steady_clock::duration span) { layer_->ExpiresAfter(span); }

asio::awaitable<beast::error_code> Stream::Handshake() { return layer_->Handshake(); }

SSL* Stream::Session() { return layer_->Session(); }

asio::awaitable<void> Stream::Shutdown() { return layer_->Shutdown(); }

void Stream::ReadSome(asio::mutable_buffer buffer, IoDone done) { layer_->ReadSome(buffer, std::move(done)); }

void Stream::WriteSome(const WriteBuffers& buffers, IoDone done) { layer_->WriteSome(buffers, std::move(done)); }

}  // namespace kova::tools::terminalsim
