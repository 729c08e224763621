#pragma once
// A local HTTPS server for tests: one thread per connection, keep-alive, client certificates
// required, counting accepted connections and full TLS handshakes.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::transport::http::testing {

struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  bool chunked = false;
  std::string client_name;  // common name of the client certificate
  // The value of the header spelled exactly `name`, or empty.
  std::string Header(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool close = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ServerTLS {
  std::string cert_pem;
  std::string key_pem;
  std::string client_ca_pem;
};

class TestServer {
 public:
  TestServer(ServerTLS tls, std::function<Answer(const Seen&)> handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "https://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path) const;
  int Accepts() const;
  int FullHandshakes() const;
  std::vector<Seen> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kova::transport::http::testing
