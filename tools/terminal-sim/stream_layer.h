#pragma once
// What a Stream runs on: the socket, or TLS over it (stream.cpp, tls_stream.cpp). Their erased
// handlers complete on the connection's loop, which the executor they carry would not say.
#include <chrono>

#include <boost/asio/bind_executor.hpp>

#include "tools/terminal-sim/stream.h"

namespace kova::tools::terminalsim {

class Stream::Layer {
 public:
  virtual ~Layer() = default;
  virtual executor_type Executor() = 0;
  virtual void ExpiresAfter(std::chrono::steady_clock::duration span) = 0;
  virtual void ReadSome(asio::mutable_buffer buffer, IoDone done) = 0;
  virtual void WriteSome(const WriteBuffers& buffers, IoDone done) = 0;
  virtual asio::awaitable<beast::error_code> Handshake() = 0;
  virtual SSL* Session() = 0;
  virtual asio::awaitable<void> Shutdown() = 0;
};

template <class Next, class Handler>
auto OnLoop(Next& next, Handler done) {
  return asio::bind_executor(next.get_executor(), std::move(done));
}

}  // namespace kova::tools::terminalsim
