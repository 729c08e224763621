// The tests' raw and HTTP clients, compiled once (the HTTPS and websocket ones have units of
// their own).
#include "pkg/api/server/listener_testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>

namespace kova::api::server::listener_testing {

Response Get(beast::tcp_stream& s, const std::string& target) { return GetOn(s, "127.0.0.1", target); }

// The answer to HEAD may carry a Content-Length with no body behind it. Without `skip` the parser
// would wait for bytes that never come.
Response Head(beast::tcp_stream& s, const std::string& target) {
  bhttp::request<bhttp::empty_body> req(bhttp::verb::head, target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.skip(true);
  bhttp::read(s, buf, parser);
  return parser.release();
}

// Reports failure through `ec` instead of throwing. The buffer is local, so bytes received past
// this response are lost to later reads.
Response Read(tcp::socket& s, beast::error_code& ec) {
  beast::flat_buffer buf;
  Response res;
  bhttp::read(s, buf, res, ec);
  return res;
}

// The caller keeps the buffer, so bytes of a following response that arrive early are there for
// the next call.
Response Read(beast::tcp_stream& s, beast::flat_buffer& buf) {
  Response res;
  bhttp::read(s, buf, res);
  return res;
}

Response Raw(int port, const std::string& bytes, bool* closed) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(Loopback(port));
  asio::write(s, asio::buffer(bytes));
  beast::error_code ec;
  auto res = Read(s, ec);
  if (closed) {
    char c;
    // Blocks until the server closes or sends another byte, so pass `closed` only where one of
    // these will happen. End of stream and a reset both count as closed.
    s.read_some(asio::buffer(&c, 1), ec);
    *closed = ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  return res;
}

// Needs the openssl program and a POSIX shell. The process id in the directory name keeps test
// processes running side by side from overwriting each other's files.
Pem SelfSigned() {
  auto dir = std::filesystem::temp_directory_path() / ("kova-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
             (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  // A failed command marks the test as failed but doesn't stop it: files that can't be opened read
  // as empty strings.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Both files are read into memory before the directory is removed.
  Pem pem{read(dir / "cert.pem"), read(dir / "key.pem")};
  std::filesystem::remove_all(dir);
  return pem;
}

}  // namespace kova::api::server::listener_testing
