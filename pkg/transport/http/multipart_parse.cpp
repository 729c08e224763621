/*
 * Parses a multipart/form-data body that arrives in pieces of any size. Feed appends a piece to
 * pending_ and runs Step until the current state needs more bytes or the body is done. The states
 * go from preamble to boundary line, headers and content, then back to the boundary line, until a
 * closing "--" ends the parse. Whatever might still be the start of a delimiter stays in pending_
 * for the next piece. The caller takes the boundary from BoundaryOf first and calls Finish last to
 * learn whether the body was complete.
 */
#include "pkg/transport/http/multipart_parse.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pkg/shared/text/text.h"

namespace kova::transport::http {
namespace {

// A part's header lines, and the preamble before the first boundary.
constexpr std::size_t kMaxHeaders = 16 * 1024;

using shared::text::Lower;
using shared::text::Trim;

// The parameters after the first ";" of a header value: name (lower case) and value, a quoted
// value with its backslash escapes undone.
std::vector<std::pair<std::string, std::string>> Params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    std::size_t semi = value.find(';', i);
    // No "=" before the next ";" means a bare word, which is skipped: in "a; b; c=1" the "b" is
    // dropped and "c" is read next. With no ";" left either, i becomes npos and ends the loop.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string name = Lower(Trim(value.substr(i, eq - i)));
    std::string v;
    i = eq + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v += value[i];
      }
      // The search starts at the closing quote, so a ";" inside the quotes, as in "a b;c", does
      // not split the value.
      i = value.find(';', i);
    } else {
      semi = value.find(';', i);
      v = std::string(Trim(value.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i)));
      i = semi;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

// Where `needle` starts in `hay`, or npos.
std::size_t Find(std::string_view hay, std::string_view needle) {
  if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
  const char* at = hay.data();
  // The last offset where the needle still fits. With 10 bytes of hay and a needle of 4 it is 6,
  // so memchr looks at offsets 0 to 6 and memcmp cannot run past the end.
  const char* last = hay.data() + (hay.size() - needle.size());
  while (at <= last) {
    const void* hit = std::memchr(at, needle.front(), static_cast<std::size_t>(last - at) + 1);
    if (!hit) return std::string_view::npos;
    at = static_cast<const char*>(hit);
    if (std::memcmp(at, needle.data(), needle.size()) == 0) return static_cast<std::size_t>(at - hay.data());
    ++at;
  }
  return std::string_view::npos;
}

}  // namespace

errors::Result<std::string> BoundaryOf(std::string_view contentType) {
  auto semi = contentType.find(';');
  if (Lower(Trim(contentType.substr(0, semi))) != "multipart/form-data")
    return errors::New("request Content-Type isn't multipart/form-data");
  for (auto& [name, value] : Params(contentType)) {
    // An empty or overlong value is passed over, not refused at once, so a later usable "boundary"
    // parameter still counts.
    if (name == "boundary" && !value.empty() && value.size() <= 70) return value;
  }
  return errors::New("no multipart boundary param in Content-Type");
}

// The body is read as if it began with CR LF, so the first boundary needs no case of its own.
MultipartParser::MultipartParser(const std::string& boundary, Handler handler)
    : delimiter_("\r\n--" + boundary), handler_(std::move(handler)), pending_("\r\n") {}

errors::error MultipartParser::Feed(std::string_view piece) {
  // Bytes after the closing boundary are accepted and dropped.
  if (state_ == State::Done) return nullptr;
  pending_.append(piece);
  fed_ += piece.size();
  // One piece may hold several boundaries, headers and contents, so steps run until one reports
  // that it waits for more.
  for (;;) {
    auto progressed = Step();
    if (!progressed) return progressed.err();
    if (state_ == State::Done) {
      pending_.clear();
      return nullptr;
    }
    if (!*progressed) return nullptr;
  }
}

errors::error MultipartParser::Finish() {
  // A body cut short shows up here, since Feed cannot tell a missing end from a piece still to
  // come.
  if (state_ != State::Done) return errors::New("multipart: the body ended before its closing boundary");
  return nullptr;
}

errors::Result<bool> MultipartParser::Step() {
  switch (state_) {
    case State::Preamble: return SkipPreamble();
    case State::AfterBoundary: return AfterBoundary();
    case State::Headers: return Headers();
    case State::Content: return Content();
    case State::Done: break;
  }
  return false;
}

errors::Result<bool> MultipartParser::SkipPreamble() {
  auto at = Find(pending_, delimiter_);
  // Without a match, one byte less than the delimiter is kept. For boundary "B" the delimiter has
  // 5 bytes, so of 12 pending bytes 8 are skipped and 4 stay.
  const std::size_t skip = at != std::string::npos                ? at
                           : pending_.size() >= delimiter_.size() ? pending_.size() - delimiter_.size() + 1
                                                                  : 0;
  // The sum runs across calls, so the limit holds for a preamble that comes in many small pieces
  // too.
  preamble_ += skip;
  if (preamble_ > kMaxHeaders) return errors::New("multipart: the preamble is too long");
  // Without the delimiter, keep only what could still begin it.
  pending_.erase(0, at == std::string::npos ? skip : at + delimiter_.size());
  if (at == std::string::npos) return false;
  state_ = State::AfterBoundary;
  return true;
}

// After a boundary: "--" ends the body, else blanks and CR LF begin a part's header lines.
errors::Result<bool> MultipartParser::AfterBoundary() {
  // Two bytes are needed to tell the closing "--" from the start of a line end.
  if (pending_.size() < 2) return false;
  if (pending_.compare(0, 2, "--") == 0) {
    // A body that closes without having opened a part, such as "--B--", gets no end callback.
    if (handler_.end && in_part_) {
      in_part_ = false;
      if (auto err = handler_.end()) return err;
    }
    state_ = State::Done;
    return true;
  }
  std::size_t i = 0;
  while (i < pending_.size() && (pending_[i] == ' ' || pending_[i] == '\t')) ++i;
  // The CR LF may be split between pieces: with a blank and a CR pending, i is 1 and a third byte
  // is awaited. The limit on blanks keeps pending_ from growing while it waits.
  if (i + 2 > pending_.size()) {
    if (i > 1024) return errors::New("multipart: a boundary line is too long");
    return false;
  }
  if (pending_.compare(i, 2, "\r\n") != 0) return errors::New("multipart: a boundary is not followed by a line end");
  // The previous part ends only now, once its boundary line has proved well formed; junk after the
  // boundary returns an error without the end callback.
  if (in_part_) {
    in_part_ = false;
    if (handler_.end) {
      if (auto err = handler_.end()) return err;
    }
  }
  pending_.erase(0, i + 2);
  state_ = State::Headers;
  return true;
}

errors::Result<bool> MultipartParser::Headers() {
  // A CR LF right at the start means there are no header lines; end is then 0 and the part is
  // refused below for lacking a disposition.
  std::size_t end = pending_.compare(0, 2, "\r\n") == 0 ? 0 : Find(pending_, "\r\n\r\n");
  if (end == std::string::npos) {
    if (pending_.size() > kMaxHeaders) return errors::New("multipart: a part's header is too long");
    return false;
  }
  // The check above covers a header still waiting for its end; this one covers a header that
  // arrived whole in one large piece.
  if (end > kMaxHeaders) return errors::New("multipart: a part's header is too long");
  PartHeader header;
  std::string_view lines(pending_.data(), end);
  bool disposition = false;
  while (!lines.empty()) {
    auto eol = lines.find("\r\n");
    auto line = lines.substr(0, eol);
    // The block was cut before its final blank line, so the last line has no CR LF and leaves
    // nothing to read.
    lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return errors::New("multipart: a part's header line has no colon");
    if (Lower(Trim(line.substr(0, colon))) != "content-disposition") continue;
    auto value = line.substr(colon + 1);
    if (Lower(Trim(value.substr(0, value.find(';')))) != "form-data") continue;
    disposition = true;
    for (auto& [name, v] : Params(value)) {
      if (name == "name") {
        header.name = std::move(v);
      } else if (name == "filename") {
        header.fileName = std::move(v);
        header.isFile = true;
      }
    }
  }
  if (!disposition) return errors::New("multipart: a part has no form-data disposition");
  pending_.erase(0, end + (end == 0 ? 2 : 4));
  in_part_ = true;
  state_ = State::Content;
  // The header is already erased from pending_, so Consumed() called inside begin gives the offset
  // of the part's first content byte.
  if (handler_.begin) {
    if (auto err = handler_.begin(header)) return err;
  }
  return true;
}

// Hands on the content up to the next delimiter; without one, all but what could begin it.
errors::Result<bool> MultipartParser::Content() {
  auto at = Find(pending_, delimiter_);
  const bool found = at != std::string::npos;
  // Take boundary "B" and "hello" CR LF "--" pending: 9 - 5 + 1 = 5 bytes, so "hello" is handed on
  // and the 4 bytes that may begin a delimiter stay.
  std::size_t give = found ? at : (pending_.size() >= delimiter_.size() ? pending_.size() - delimiter_.size() + 1 : 0);
  // A delimiter right at the start gives 0 bytes, so an empty part gets begin and end but no data
  // call.
  if (give > 0 && handler_.data) {
    if (auto err = handler_.data(std::string_view(pending_.data(), give))) return err;
  }
  if (found) {
    pending_.erase(0, at + delimiter_.size());
    state_ = State::AfterBoundary;
    return true;
  }
  pending_.erase(0, give);
  return false;
}

}  // namespace kova::transport::http
