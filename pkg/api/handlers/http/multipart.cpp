/*
 * Streams the first part of a multipart body by pulling blocks from the request and pushing them
 * through a callback parser. Open reads until the part's header has been seen; Read then hands out
 * buffered content and calls More when it runs dry.
 */
#include "pkg/api/handlers/http/multipart.h"

#include <algorithm>
#include <cstring>

namespace kova::api::handlers::http {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

// Stops the parse at the end of the first part.
const errors::error kPartEnded = errors::New("multipart: the first part has ended");

errors::error EarlyEnd() { return errors::New("multipart: NextPart: EOF"); }

}  // namespace

// The callbacks capture this, so the object must stay at one address; Open therefore creates it on
// the heap.
FirstPart::FirstPart(server::http::Request& r, const std::string& boundary)
    : r_(r),
      parser_(boundary, {[this](const transport::http::PartHeader& h) {
                           name_ = h.name;
                           return errors::error();
                         },
                         [this](std::string_view bytes) {
                           content_.append(bytes);
                           return errors::error();
                         },
                         [this] {
                           ended_ = true;
                           return kPartEnded;
                         }}) {}

errors::Result<std::unique_ptr<FirstPart>> FirstPart::Open(server::http::Request& r) {
  auto boundary = transport::http::BoundaryOf(r.headers.Get("Content-Type"));
  if (!boundary) return boundary.err();
  std::unique_ptr<FirstPart> part(new FirstPart(r, *boundary));
  while (!part->name_) {
    // The block that completes the header may already carry content, which stays buffered for
    // Read.
    if (auto err = part->More()) return err;
  }
  return part;
}

errors::error FirstPart::More() {
  block_.resize(kBlock);
  auto n = r_.ReadSome(block_.data(), block_.size());
  if (!n) return server::http::IsTooLarge(n.err()) ? io_engine::ErrTooLarge() : n.err();
  // A body that ends, or closes, before the first part has ended.
  if (*n == 0 || !parser_.Finish()) return EarlyEnd();
  auto err = parser_.Feed(std::string_view(block_.data(), *n));
  // Once the part has ended, the parser's error is just the stop signal, so it becomes success.
  return ended_ ? nullptr : err;
}

errors::Result<std::size_t> FirstPart::Read(char* data, std::size_t size) {
  // Loops because a block may yield no content, for example when it holds only part of a
  // delimiter.
  while (pos_ == content_.size()) {
    if (ended_) return std::size_t{0};
    content_.clear();
    pos_ = 0;
    if (auto err = More()) return err;
  }
  const std::size_t n = std::min(size, content_.size() - pos_);
  std::memcpy(data, content_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace kova::api::handlers::http
