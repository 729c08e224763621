// The TLS layer of a Stream.
#include "tools/terminal-sim/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "tools/terminal-sim/stream_layer.h"

namespace kova::tools::terminalsim {

using namespace std::chrono_literals;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// TLS over a plain stream of the socket: the TLS operations read and write the socket through
// its erased handlers, so they are compiled over one simple stream.
class TlsLayer final : public Stream::Layer {
 public:
  TlsLayer(tcp::socket socket, asio::ssl::context& tls) : wire_(Stream::Plain(std::move(socket))), tls_(wire_, tls) {}

  Stream::executor_type Executor() override { return wire_.get_executor(); }

  void ExpiresAfter(std::chrono::steady_clock::duration span) override { wire_.ExpiresAfter(span); }

  void ReadSome(asio::mutable_buffer buffer, Stream::IoDone done) override {
    tls_.async_read_some(buffer, OnLoop(wire_, std::move(done)));
  }

  void WriteSome(const Stream::WriteBuffers& buffers, Stream::IoDone done) override {
    tls_.async_write_some(buffers, OnLoop(wire_, std::move(done)));
  }

  asio::awaitable<beast::error_code> Handshake() override {
    auto [ec] = co_await tls_.async_handshake(asio::ssl::stream_base::server, kUse);
    co_return ec;
  }

  SSL* Session() override { return tls_.native_handle(); }

  asio::awaitable<void> Shutdown() override {
    wire_.ExpiresAfter(2s);
    co_await tls_.async_shutdown(kUse);
  }

 private:
  Stream wire_;
  beast::ssl_stream<Stream&> tls_;
};

}  // namespace

Stream Stream::Tls(tcp::socket socket, asio::ssl::context& tls) {
  return Stream(std::make_unique<TlsLayer>(std::move(socket), tls));
}

}  // namespace kova::tools::terminalsim
