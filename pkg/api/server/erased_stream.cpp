#include "pkg/api/server/erased_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kova::api::server {
namespace {

// Everything on a connection runs on its loop: the erased handlers complete there, which the
// executor they carry (one that Asio's post cannot yet take) would not say.
template <class Next, class Handler>
auto OnLoop(Next& next, Handler done) {
  return asio::bind_executor(next.get_executor(), std::move(done));
}

}  // namespace

template <class Next>
void ErasedStream<Next>::ReadSome(asio::mutable_buffer buffer, IoDone done) {
  next_.async_read_some(buffer, OnLoop(next_, std::move(done)));
}

template <class Next>
void ErasedStream<Next>::WriteSome(const WriteBuffers& buffers, IoDone done) {
  next_.async_write_some(buffers, OnLoop(next_, std::move(done)));
}

template <class Next>
void ErasedStream<Next>::Teardown(beast::role_type role, Done done) {
  using beast::websocket::async_teardown;
  async_teardown(role, next_, OnLoop(next_, std::move(done)));
}

template class ErasedStream<tcp::socket>;
template class ErasedStream<beast::ssl_stream<tcp::socket>>;

}  // namespace kova::api::server
