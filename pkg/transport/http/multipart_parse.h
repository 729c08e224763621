#pragma once
// Reading multipart/form-data bodies as they arrive: the parser is fed pieces of any size and
// hands each part's header and content on without holding a part whole.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace kova::transport::http {

// What the "Content-Disposition" of a part names.
struct PartHeader {
  std::string name;
  std::string fileName;
  bool isFile = false;  // a "filename" parameter was given, even an empty one
};

// The boundary of a "multipart/form-data" content type; an error for any other type or for one
// without a usable boundary.
errors::Result<std::string> BoundaryOf(std::string_view contentType);

class MultipartParser {
 public:
  // Each callback may stop the parse by returning an error, which Feed then returns.
  struct Handler {
    std::function<errors::error(const PartHeader&)> begin;
    std::function<errors::error(std::string_view)> data;
    std::function<errors::error()> end;
  };

  MultipartParser(const std::string& boundary, Handler handler);

  // The next piece of the body.
  errors::error Feed(std::string_view piece);
  // The body has ended: an error unless the closing boundary was seen.
  errors::error Finish();
  // Bytes of the body behind the parser; in `begin`, where the part's content starts.
  std::uint64_t Consumed() const { return fed_ > pending_.size() ? fed_ - pending_.size() : 0; }
  // The bytes that close the body after the last part's content: CR LF "--" boundary "--" CR LF.
  std::size_t ClosingSize() const { return delimiter_.size() + 4; }

 private:
  enum class State { Preamble, AfterBoundary, Headers, Content, Done };

  // Each step reports whether it moved on; false waits for more of the body.
  errors::Result<bool> Step();
  errors::Result<bool> SkipPreamble();
  errors::Result<bool> AfterBoundary();
  errors::Result<bool> Headers();
  errors::Result<bool> Content();

  std::string delimiter_;  // CR LF "--" boundary
  Handler handler_;
  State state_ = State::Preamble;
  std::string pending_;  // bytes not yet handed on: at most a piece and a delimiter
  std::uint64_t fed_ = 0;
  std::size_t preamble_ = 0;  // bytes of the preamble skipped so far
  bool in_part_ = false;
};

}  // namespace kova::transport::http
