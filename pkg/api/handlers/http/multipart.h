#pragma once
// The first part of a multipart/form-data request body, read as a stream.
#include <memory>
#include <string>

#include "pkg/api/server/http/http.h"
#include "pkg/io-engine/engine.h"

namespace kova::api::handlers::http {

class FirstPart final : public io_engine::Reader {
 public:
  // Reads the body up to the first part's content. Fails when the body is not multipart form
  // data or has no part; a body over its limit fails with io_engine::ErrTooLarge().
  static errors::Result<std::unique_ptr<FirstPart>> Open(server::http::Request& r);

  // The part's form field name ("name" of its Content-Disposition).
  const std::string& name() const { return name_; }
  // The part's content; 0 at the part's end. A body that ends inside the part fails.
  errors::Result<std::size_t> Read(char* data, std::size_t size) override;

 private:
  FirstPart(server::http::Request& r, const std::string& boundary) : r_(r), delimiter_("\r\n--" + boundary) {}
  // Reads more of the body into buf_; false at its end.
  errors::Result<bool> More();
  errors::error Head();

  server::http::Request& r_;
  std::string delimiter_;
  std::string name_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace kova::api::handlers::http
