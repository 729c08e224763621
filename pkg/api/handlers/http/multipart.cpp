#include "pkg/api/handlers/http/multipart.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "pkg/shared/text/text.h"

namespace kova::api::handlers::http {
namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kMaxHead = 16 * 1024;  // preamble and part headers together

using shared::text::EqualFold;
using shared::text::Trim;

// The media type of a header value and its parameter `key` (quotes removed), if present.
std::optional<std::string> Param(std::string_view value, std::string_view key, std::string* type = nullptr) {
  constexpr auto npos = std::string_view::npos;
  auto semi = value.find(';');
  if (type) *type = std::string(Trim(value.substr(0, semi)));
  std::size_t i = semi == npos ? value.size() : semi + 1;
  while (i < value.size()) {
    auto eq = value.find('=', i);
    if (eq == npos) return std::nullopt;
    auto k = Trim(value.substr(i, eq - i));
    i = eq + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string v;
    std::size_t next;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v.push_back(value[i]);
      }
      next = value.find(';', std::min(i + 1, value.size()));
    } else {
      next = value.find(';', i);
      v = std::string(Trim(value.substr(i, next == npos ? npos : next - i)));
    }
    i = next == npos ? value.size() : next + 1;
    if (EqualFold(k, key)) return v;
  }
  return std::nullopt;
}

errors::error Malformed(std::string_view what) { return errors::New(std::string("multipart: ") + std::string(what)); }

}  // namespace

errors::Result<std::unique_ptr<FirstPart>> FirstPart::Open(server::http::Request& r) {
  std::string type;
  auto boundary = Param(r.headers.Get("Content-Type"), "boundary", &type);
  if (!EqualFold(type, "multipart/form-data")) return errors::New("request Content-Type isn't multipart/form-data");
  if (!boundary || boundary->empty() || boundary->size() > 70)
    return errors::New("no multipart boundary param in Content-Type");
  std::unique_ptr<FirstPart> part(new FirstPart(r, *boundary));
  if (auto err = part->Head()) return err;
  return part;
}

errors::Result<bool> FirstPart::More() {
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buf_.size();
  buf_.resize(old + kBlock);
  auto n = r_.ReadSome(buf_.data() + old, kBlock);
  buf_.resize(old + (n ? *n : 0));
  if (!n) return server::http::IsTooLarge(n.err()) ? io_engine::ErrTooLarge() : n.err();
  return *n > 0;
}

// Skips the preamble and the first boundary line, then reads the part's headers.
errors::error FirstPart::Head() {
  const std::string dash = delimiter_.substr(2);
  std::size_t at;
  while (true) {
    at = buf_.find(dash);
    if (at != std::string::npos && (at == 0 || (at >= 2 && buf_.compare(at - 2, 2, "\r\n") == 0)) &&
        buf_.size() >= at + dash.size() + 2) {
      break;
    }
    if (buf_.size() > kMaxHead) return Malformed("NextPart: boundary not found");
    auto more = More();
    if (!more) return more.err();
    if (!*more) return Malformed("NextPart: EOF");
  }
  std::size_t line = at + dash.size();
  if (buf_.compare(line, 2, "--") == 0) return Malformed("NextPart: EOF");
  std::size_t eol = buf_.find("\r\n", line);
  while (eol == std::string::npos || buf_.find("\r\n\r\n", eol) == std::string::npos) {
    if (buf_.size() > kMaxHead) return Malformed("NextPart: headers too long");
    auto more = More();
    if (!more) return more.err();
    if (!*more) return Malformed("NextPart: EOF");
    eol = buf_.find("\r\n", line);
  }
  const std::size_t end = buf_.find("\r\n\r\n", eol);
  std::string_view headers(buf_.data() + eol + 2, end >= eol + 2 ? end - eol - 2 : 0);
  while (!headers.empty()) {
    auto next = headers.find("\r\n");
    auto field = headers.substr(0, next);
    headers = next == std::string_view::npos ? std::string_view() : headers.substr(next + 2);
    auto colon = field.find(':');
    if (colon == std::string_view::npos || !EqualFold(Trim(field.substr(0, colon)), "Content-Disposition")) continue;
    std::string kind;
    auto name = Param(field.substr(colon + 1), "name", &kind);
    if (EqualFold(kind, "form-data") && name) name_ = *name;
  }
  // The content starts after the blank line; the line break before the next boundary belongs to
  // the delimiter.
  pos_ = end + 4;
  return nullptr;
}

errors::Result<std::size_t> FirstPart::Read(char* data, std::size_t size) {
  while (!done_) {
    auto at = buf_.find(delimiter_, pos_);
    std::size_t ready = at != std::string::npos                  ? at - pos_
                        : buf_.size() - pos_ > delimiter_.size() ? buf_.size() - pos_ - delimiter_.size()
                                                                 : 0;
    if (ready > 0) {
      std::size_t n = std::min(size, ready);
      std::memcpy(data, buf_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (at != std::string::npos) {
      done_ = true;
      break;
    }
    auto more = More();
    if (!more) return more.err();
    if (!*more) return errors::error(Malformed("NextPart: EOF"));
  }
  return std::size_t{0};
}

}  // namespace kova::api::handlers::http
