#pragma once
// The test client's socket, shared by its units (test_client_*_testing.cpp only): the handshake
// in one, the reads and writes in the other.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "pkg/transport/websocket/test_client.h"

namespace kova::transport::websocket::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// A plain socket under the websocket stream: Beast's timed stream would add its timer to every
// operation the client compiles, and the client's time-outs run the loop for a while instead.
struct Client::Socket {
  asio::io_context ioc;
  bws::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  beast::error_code ec;
  bool pending = false;
  bool done = false;
};

}  // namespace kova::transport::websocket::testing
