#pragma once
// A test router and a listener on a free loopback port, with the clients that speak to it (raw
// requests, HTTP on a kept connection, TLS, websockets), compiled once in the package's
// *_testing.cpp units.
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "pkg/api/server/router.h"
#include "pkg/api/server/server.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}  // namespace boost::beast

namespace kova::api::server::listener_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Response = bhttp::response<bhttp::string_body>;

// `size` bytes of a repeating alphabet.
std::string Pattern(std::size_t size);

std::shared_ptr<Router> TestRouter();
http::HandlerPtr Chained(http::HandlerPtr router);

// A listener serving on its own thread.
struct Running {
  std::unique_ptr<Server> server;
  std::thread thread;

  explicit Running(std::unique_ptr<Server> s);
  ~Running();
  std::string Port() const { return std::to_string(server->Port()); }
};

std::unique_ptr<Server> Plain(const Options& options = {});

// The listener's address on `port`.
tcp::endpoint Loopback(int port);

// A GET of `target` on the kept connection `s`, naming `host`, and its answer.
template <class Stream>
Response GetOn(Stream& s, const std::string& host, const std::string& target) {
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
  req.set(bhttp::field::host, host);
  bhttp::write(s, req);
  beast::flat_buffer buf;
  Response res;
  bhttp::read(s, buf, res);
  return res;
}
Response Get(beast::tcp_stream& s, const std::string& target);
// A HEAD of `target` on the kept connection `s`, and the head of its answer (no body is read).
Response Head(beast::tcp_stream& s, const std::string& target);

// Reads one answer from `s`; `ec` tells why none could be read.
Response Read(tcp::socket& s, beast::error_code& ec);
// Reads one answer from `s`, leaving in `buf` what came after it.
Response Read(beast::tcp_stream& s, beast::flat_buffer& buf);

// Sends raw bytes and reads the answer until the server closes or the response is whole.
Response Raw(int port, const std::string& bytes, bool* closed = nullptr);

// A self-signed certificate for "localhost" and its key (PEM).
struct Pem {
  std::string cert, key;
};
Pem SelfSigned();

// A client context that trusts `cert` alone.
asio::ssl::context Trusting(const std::string& cert);
// Connects `s` to the listener on `port` as "localhost" and runs the TLS handshake.
void ConnectTls(beast::ssl_stream<beast::tcp_stream>& s, int port);

// An HTTPS client of the listener on `port` that trusts `cert` alone and names "localhost".
class TlsClient {
 public:
  TlsClient(int port, const std::string& cert);
  ~TlsClient();
  Response Get(const std::string& target);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A websocket client of "/api/ws" on `port`: plain, or over TLS trusting `cert` alone.
class WsClient {
 public:
  struct Closed {
    beast::error_code ec;  // of the read that saw the close
    int code = 0;          // the server's close code
  };

  explicit WsClient(int port);
  WsClient(int port, const std::string& cert);
  ~WsClient();
  // Sends `text` and reads the message that answers it.
  std::string Exchange(const std::string& text);
  // Sends `text` and reads until the server closes.
  Closed SendUntilClosed(const std::string& text);
  // The client's closing handshake.
  beast::error_code Close();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kova::api::server::listener_testing
