#pragma once
// The HTTP client through which the server calls terminals: HTTP/1.1 over TLS with a client
// certificate and private root authorities, never through a proxy. Request bodies are streamed
// in chunks; any status other than 200 is a failure whose body is dropped, and a transport
// failure reports status 500. Connections are pooled for the whole process.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/transport/http/reader.h"
#include "pkg/transport/http/tls.h"

namespace kova::transport::http {

// Header names to one value each; names are sent in canonical form.
using Headers = std::map<std::string, std::string>;

// "Content-Type": "application/json".
const Headers& ContentTypeJSON();

// "x-api-key" -> "X-Api-Key"; a name with characters not allowed in a header name is unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A request body. It is read once, while the request is sent.
class Body {
 public:
  // The bytes as they are.
  static Body Bytes(std::string data);
  // Everything read from `reader`, to its end.
  static Body Stream(ReaderPtr reader);
  // A JSON text followed by a newline, with "<", ">", "&", U+2028 and U+2029 written as \u escapes.
  static Body JSON(std::string_view json);
  // "null" and a newline.
  static Body Null();

  const ReaderPtr& reader() const { return reader_; }
  // The whole body when it is held in memory; null for a stream.
  const std::string* bytes() const { return bytes_.get(); }

 private:
  explicit Body(ReaderPtr reader) : reader_(std::move(reader)) {}
  ReaderPtr reader_;
  std::shared_ptr<const std::string> bytes_;
};

// A request sent as it is by `Do`.
struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<Body> body;
};

struct Response {
  int status = 0;
  std::string status_text;  // "200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Outcome of a call: the body only with status 200, an error with every other status.
struct Reply {
  int status = 0;
  std::string body;
  errors::error err;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Reply Delete(const context::Context& ctx, std::string_view url, const Headers& headers) = 0;
  // Sends the request unchanged: no headers added, no status handling.
  virtual errors::Result<Response> Do(const context::Context& ctx, const Request& request) = 0;
  virtual Reply Get(const context::Context& ctx, std::string_view url, const Headers& headers) = 0;
  virtual Reply Post(const context::Context& ctx, std::string_view url, Body input, const Headers& headers) = 0;
  virtual Reply Put(const context::Context& ctx, std::string_view url, Body input, const Headers& headers) = 0;
  // Trust only the certificates of `ca_pem` and present the first of `certificates`; nothing
  // changes unless both are given. A `ca_pem` without certificates trusts none: every HTTPS
  // request then fails before connecting.
  virtual void SetTLS(std::optional<std::string> ca_pem, std::optional<std::vector<Certificate>> certificates) = 0;
  // Total time of a request, from connecting to the end of the answer, less the time a streamed
  // body waits on its own source (a file still arriving); zero means none.
  virtual void SetTimeout(std::chrono::milliseconds timeout) = 0;
  // How long the peer may take no byte of a streamed body while the body has bytes for it; zero
  // means no limit.
  virtual void SetStallTimeout(std::chrono::milliseconds stall) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

class client;

// A change to a client being built.
class Option {
 public:
  explicit Option(std::function<void(client&)> change) : change_(std::move(change)) {}
  void apply(client& c) const { change_(c); }

 private:
  std::function<void(client&)> change_;
};

Option Timeout(std::chrono::milliseconds timeout);
Option StallTimeout(std::chrono::milliseconds stall);
Option CertTLS(const std::optional<std::string>& ca_pem, const std::optional<std::vector<Certificate>>& certificates);

// A client without time-out, trusting the system's authorities, then changed by `options` in order.
ClientPtr NewClient(logger::LoggerPtr logger, const std::vector<Option>& options = {});

}  // namespace kova::transport::http
