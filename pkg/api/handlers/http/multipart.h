#pragma once
// The first part of a multipart/form-data request body, read as a stream.
#include <memory>
#include <optional>
#include <string>

#include "pkg/api/server/http/http.h"
#include "pkg/io-engine/engine.h"
#include "pkg/transport/http/multipart_parse.h"

namespace kova::api::handlers::http {

class FirstPart final : public io_engine::Reader {
 public:
  // Reads the body up to the first part's content. Fails when the body is not multipart form
  // data or has no part; a body over its limit fails with io_engine::ErrTooLarge().
  static errors::Result<std::unique_ptr<FirstPart>> Open(server::http::Request& r);

  // The part's form field name ("name" of its Content-Disposition).
  const std::string& name() const { return *name_; }
  // The part's content; 0 at the part's end. A body that ends inside the part fails.
  errors::Result<std::size_t> Read(char* data, std::size_t size) override;

 private:
  FirstPart(server::http::Request& r, const std::string& boundary);
  // Feeds the next block of the body to the parser.
  errors::error More();

  server::http::Request& r_;
  transport::http::MultipartParser parser_;
  std::optional<std::string> name_;  // once the part's header is read
  std::string block_;                // the last block read from the body
  std::string content_;              // handed on by the parser, not yet read
  std::size_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace kova::api::handlers::http
