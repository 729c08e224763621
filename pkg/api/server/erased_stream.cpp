/*
 * Picks the layer a connection runs on, the bare socket or TLS over it, and forwards handshake,
 * reads, writes and teardown to it. The completion handlers are moved along, as they can't be
 * copied.
 */
#include "pkg/api/server/erased_stream.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/api/server/stream_layer.h"

namespace kova::api::server {

ErasedStream ErasedStream::Plain(tcp::socket socket) {
  return ErasedStream(std::make_unique<LayerOver<tcp::socket>>(std::move(socket)), false);
}

ErasedStream ErasedStream::Tls(tcp::socket socket, asio::ssl::context& tls) {
  return ErasedStream(std::make_unique<LayerOver<beast::ssl_stream<tcp::socket>>>(std::move(socket), tls), true);
}

// Members initialize in declaration order: the layer first, then the pointer into it, then the
// executor taken through that pointer.
ErasedStream::ErasedStream(std::unique_ptr<Layer> layer, bool secure)
    : layer_(std::move(layer)), socket_(&layer_->Socket()), executor_(socket_->get_executor()), secure_(secure) {}

// The layer is on the heap, so the socket's address survives the move. The source is left without
// layer or socket, so no operation may be started on it.
ErasedStream::ErasedStream(ErasedStream&& other) noexcept
    : layer_(std::move(other.layer_)),
      socket_(std::exchange(other.socket_, nullptr)),
      executor_(other.executor_),
      secure_(other.secure_) {}

// Defined here because the header only declares Layer, and unique_ptr needs the full type to
// delete it.
ErasedStream::~ErasedStream() = default;

void ErasedStream::AsyncHandshake(Done done) { layer_->Handshake(std::move(done)); }

void ErasedStream::ReadSome(asio::mutable_buffer buffer, IoDone done) { layer_->ReadSome(buffer, std::move(done)); }

void ErasedStream::WriteSome(const WriteBuffers& buffers, IoDone done) { layer_->WriteSome(buffers, std::move(done)); }

void ErasedStream::Teardown(beast::role_type role, Done done) { layer_->Teardown(role, std::move(done)); }

}  // namespace kova::api::server
