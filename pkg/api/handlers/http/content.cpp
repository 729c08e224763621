/*
 * Picks a content type for a file and answers a request for its bytes whole, in part or with no
 * body. ServeContent settles the conditional request first, then the type, then the range, and
 * writes the status and body last, once the headers are filled in. The helpers keep no state
 * between requests; a date or range header that cannot be parsed falls back to the plain answer
 * instead of failing.
 */
#include "pkg/api/handlers/http/content.h"

#include <charconv>
#include <ctime>
#include <iomanip>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "pkg/shared/text/text.h"

namespace kova::api::handlers::http {
namespace {

using SysClock = std::chrono::system_clock;

// Keys are lower case and keep their dot, so a caller must lower the extension before looking it
// up. The map is built on the first call and shared from then on.
const std::map<std::string, std::string, std::less<>>& Types() {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".css", "text/css; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "text/yaml"},
      {".yml", "text/yaml"},
  };
  return types;
}

using shared::text::Lower;

// Valid UTF-8 without control characters other than blanks and line ends; a sequence cut at the
// end of the sample counts as valid.
bool LooksLikeText(std::string_view data) {
  for (std::size_t i = 0; i < data.size();) {
    auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x80) {
      // Tab, line feed, carriage return and form feed pass; another control byte, such as NUL,
      // marks the data as binary.
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
      ++i;
      continue;
    }
    // The lead byte tells how many continuation bytes follow: E2 82 AC has n = 2, so the index
    // moves on by 3. Stray continuation bytes and the leads C0 and C1 give 0 and are refused.
    std::size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
    if (n == 0 || c > 0xF4) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= data.size()) return true;
      if ((static_cast<unsigned char>(data[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

// Gives nothing when the text does not have this one date layout, an empty string included.
std::optional<SysClock::time_point> ParseHttpDate(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  // The classic locale keeps the English day and month names readable whatever the global locale
  // is.
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
  if (in.fail()) return std::nullopt;
  // timegm takes the fields as UTC; mktime would shift them by the local time zone.
  return SysClock::from_time_t(timegm(&tm));
}

bool NotModified(const web::Request& r, std::optional<SysClock::time_point> modified) {
  // If-None-Match takes precedence over the date, so its mere presence turns the date check off.
  if (!modified || r.headers.Has("If-None-Match")) return false;
  auto since = ParseHttpDate(r.headers.Get("If-Modified-Since"));
  // HTTP dates carry whole seconds. A file changed at 10:00:00.7 is announced as 10:00:00, and
  // without the floor it would look newer than the client's copy each time.
  return since && std::chrono::floor<std::chrono::seconds>(*modified) <= *since;
}

// Both ends are inclusive, as in the header.
struct Range {
  std::size_t first = 0, last = 0;
};

bool ReadNumber(std::string_view s, std::size_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be digits that fit: "12x", "-1" and an overflowing number are all refused.
  return ec == std::errc() && end == s.data() + s.size();
}

enum class RangeKind { Whole, One, Unsatisfiable };

// A single "bytes=" range; several ranges, or one that cannot be read, serve the whole file.
RangeKind ParseRange(const std::string& header, std::size_t size, Range& range) {
  constexpr std::string_view prefix = "bytes=";
  if (header.rfind(prefix, 0) != 0) return RangeKind::Whole;
  std::string_view spec = std::string_view(header).substr(prefix.size());
  if (spec.find(',') != std::string_view::npos) return RangeKind::Whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::Whole;
  auto a = spec.substr(0, dash), b = spec.substr(dash + 1);
  std::size_t first = 0, last = 0;
  // A suffix range counts from the end: with size 1000, "bytes=-200" gives 800-999, and
  // "bytes=-5000" is cut to 0-999.
  if (a.empty()) {
    if (!ReadNumber(b, last)) return RangeKind::Whole;
    if (last == 0 || size == 0) return RangeKind::Unsatisfiable;
    range = {size - std::min(last, size), size - 1};
    return RangeKind::One;
  }
  if (!ReadNumber(a, first)) return RangeKind::Whole;
  // Also catches an empty file, so size - 1 below cannot wrap around.
  if (first >= size) return RangeKind::Unsatisfiable;
  if (b.empty()) {
    last = size - 1;
  } else if (!ReadNumber(b, last) || last < first) {
    return RangeKind::Whole;
  }
  // An end past the file is cut: "bytes=200-5000" of 1000 bytes gives 200-999.
  range = {first, std::min(last, size - 1)};
  return RangeKind::One;
}

}  // namespace

std::string ContentTypeOf(std::string_view path, std::string_view data) {
  auto slash = path.rfind('/');
  // Dropping the directories first keeps a dot in one of them, as in "v1.2/readme", from being
  // taken for an extension.
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    const auto& types = Types();
    if (auto it = types.find(Lower(name.substr(dot))); it != types.end()) return it->second;
  }
  return LooksLikeText(data.substr(0, 512)) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

void ServeContent(web::ResponseWriter& w, const web::Request& r, std::string_view path, std::string_view data,
                  std::optional<SysClock::time_point> modified) {
  auto& h = w.Header();
  if (modified) h.Set("Last-Modified", web::HttpDate(*modified));
  if (NotModified(r, modified)) {
    h.Del("Content-Type");
    w.WriteHeader(304);
    return;
  }
  if (!h.Has("Content-Type")) h.Set("Content-Type", ContentTypeOf(path, data));
  h.Set("Accept-Ranges", "bytes");
  Range range;
  auto kind = ParseRange(r.headers.Get("Range"), data.size(), range);
  if (kind == RangeKind::Unsatisfiable) {
    h.Set("Content-Range", fmt::format("bytes */{}", data.size()));
    web::Error(w, "invalid range: failed to overlap", 416);
    return;
  }
  int status = 200;
  if (kind == RangeKind::One) {
    h.Set("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, data.size()));
    // The added 1 counts the inclusive end: 800-999 is 200 bytes. Content-Length below is taken
    // from this narrowed view.
    data = data.substr(range.first, range.last - range.first + 1);
    status = 206;
  }
  h.Set("Content-Length", std::to_string(data.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD") (void)w.Write(data);
}

}  // namespace kova::api::handlers::http
