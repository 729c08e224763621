// The TLS layer of an erased stream, compiled apart from the plain one.
#include "pkg/api/server/erased_stream.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/api/server/stream_layer.h"

namespace kova::api::server {

ErasedStream ErasedStream::Tls(tcp::socket socket, asio::ssl::context& tls) {
  return ErasedStream(std::make_unique<LayerOver<beast::ssl_stream<tcp::socket>>>(std::move(socket), tls), true);
}

}  // namespace kova::api::server
