#include "pkg/api/server/listener_testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

namespace kova::api::server::listener_testing {

Pem SelfSigned() {
  auto dir = std::filesystem::temp_directory_path() / ("kova-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
             (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  Pem pem{read(dir / "cert.pem"), read(dir / "key.pem")};
  std::filesystem::remove_all(dir);
  return pem;
}

asio::ssl::context Trusting(const std::string& cert) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(cert));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

void ConnectTls(beast::ssl_stream<beast::tcp_stream>& s, int port) {
  SSL_set_tlsext_host_name(s.native_handle(), "localhost");
  beast::get_lowest_layer(s).connect(Loopback(port));
  s.handshake(asio::ssl::stream_base::client);
}

struct TlsClient::Impl {
  asio::io_context ioc;
  asio::ssl::context ctx;
  beast::ssl_stream<beast::tcp_stream> s;

  explicit Impl(const std::string& cert) : ctx(Trusting(cert)), s(ioc, ctx) {}
};

TlsClient::TlsClient(int port, const std::string& cert) : impl_(std::make_unique<Impl>(cert)) {
  ConnectTls(impl_->s, port);
}

TlsClient::~TlsClient() = default;

Response TlsClient::Get(const std::string& target) { return GetOn(impl_->s, "localhost", target); }

}  // namespace kova::api::server::listener_testing
