/*
 * Splits and decodes a request target, looks up header fields, query values and cookies, and
 * writes the common replies. A body arrives either whole through SetBody or from a source through
 * SetBodySource; ReadBody and ReadSome both draw on ReadSource, which applies the size limit and
 * remembers a breach. The reply helpers fill in header fields before they write the status, since
 * later changes have no effect.
 */
#include "pkg/api/server/http/http.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <boost/url/decode_view.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "pkg/api/server/http/websocket.h"

namespace kova::api::server::http {

bool EqualFold(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters of b as a has; the
  // casts keep bytes above 127 from reaching tolower as negative values, which would be undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  // The port counts too: an origin with the authority "a:8443" matches the host "A:8443" but not
  // "a". An origin without a scheme, such as "null", does not parse and is refused.
  auto u = boost::urls::parse_uri(origin);
  return u && EqualFold(u->encoded_authority(), host);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

std::string Decode(std::string_view encoded) {
  auto pct = boost::urls::make_pct_string_view(encoded);
  if (!pct) return std::string(encoded);  // malformed escapes stay as sent
  boost::urls::decode_view decoded(*pct);
  return std::string(decoded.begin(), decoded.end());
}

const errors::error& TooLargeError() {
  // One shared value, so that IsTooLarge can tell this failure from others by comparison.
  static const errors::error e = errors::New("http: request body too large");
  return e;
}

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFn fn_;
};

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  // The field moves to the end of the list, with the spelling given here.
  Del(name);
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

const RouteNeeds& NeedsOf(const Handler& h, Request& r) {
  if (!r.needs) r.needs = h.Needs(r);
  return *r.needs;
}

Request::Request(std::string m, std::string t) : method(std::move(m)), target(std::move(t)) {
  // Splitting comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?x=1"
  // gives the path "/a?b" and the raw_query "x=1".
  auto q = target.find('?');
  path = Decode(std::string_view(target).substr(0, q));
  if (q != std::string::npos) raw_query = target.substr(q + 1);
}

Values Request::Query() const {
  Values out;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  try {
    // For "a=1&a=2&b" the result holds a with "1" and "2", and b with one empty value.
    for (auto p : boost::urls::params_view(raw_query, opts)) out[p.key].push_back(p.has_value ? p.value : "");
  } catch (const std::exception&) {
    out.clear();  // a malformed query carries no values
  }
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto pair = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = pair.find('=');
      // The name must match exactly, letter case included. The first match wins, and only the
      // first "=" splits the pair, so the value may hold more of them.
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      auto value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string Request::Var(const std::string& name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

void Request::SetBody(std::string body) {
  body_ = std::move(body);
  offset_ = 0;
  source_.reset();
  buffered_ = true;
  done_ = true;
}

void Request::SetBodySource(std::unique_ptr<BodySource> source) {
  source_ = std::move(source);
  body_.clear();
  offset_ = 0;
  buffered_ = false;
  // Without a source the body counts as ended, which keeps ReadSource from using a null pointer.
  done_ = source_ == nullptr;
}

// Refuses on the declared length alone, before any byte is taken from the source: with a limit of
// 1000, "1000" passes and "1001" fails.
errors::error Request::CheckDeclaredLength() {
  auto declared = headers.Get("Content-Length");
  if (declared.empty()) return nullptr;
  std::uint64_t n = 0;
  try {
    n = std::stoull(declared);
  } catch (const std::exception&) {
    return nullptr;  // the listener has already refused a malformed length
  }
  if (n <= limit_) return nullptr;
  too_large_ = true;
  return TooLargeError();
}

// The one way to the source. Once the body is over the limit, each later call fails the same way.
// `size` must be above 0, since a count of 0 is taken for the end of the body.
errors::Result<std::size_t> Request::ReadSource(char* data, std::size_t size) {
  if (too_large_) return TooLargeError();
  if (done_) return std::size_t{0};
  if (received_ == 0) {
    if (auto err = CheckDeclaredLength()) return err;
  }
  auto n = source_->Read(data, size);
  if (!n) return n.err();
  if (*n == 0) {
    done_ = true;
    return std::size_t{0};
  }
  received_ += *n;
  // Catches bodies sent without a length; the piece that crosses the limit is reported as an
  // error, not as data.
  if (received_ > limit_) {
    too_large_ = true;
    return TooLargeError();
  }
  return n;
}

// Gathers the pieces in `tail` and stores them only at the end, so a failed read leaves Body() as
// it was. What ReadSome took from the source earlier is not in the result.
errors::error Request::ReadBody() {
  if (buffered_) return nullptr;
  std::string tail = body_.substr(offset_);
  char chunk[16384];
  for (;;) {
    auto n = ReadSource(chunk, sizeof chunk);
    if (!n) return n.err();
    if (*n == 0) break;
    tail.append(chunk, *n);
  }
  body_ = std::move(tail);
  offset_ = 0;
  buffered_ = true;
  return nullptr;
}

errors::Result<std::size_t> Request::ReadSome(char* data, std::size_t size) {
  // A body held in memory is handed out from offset_: 10 bytes read 4 at a time give 4, 4, 2, then
  // 0.
  if (offset_ < body_.size()) {
    auto n = std::min(size, body_.size() - offset_);
    std::copy_n(body_.data() + offset_, n, data);
    offset_ += n;
    return n;
  }
  if (buffered_) return std::size_t{0};
  return ReadSource(data, size);
}

bool IsTooLarge(const errors::error& err) { return err == TooLargeError(); }

errors::Result<std::unique_ptr<WebSocket>> ResponseWriter::Upgrade(Request&, const WebSocketOptions&) {
  return errors::New("websocket: the response writer cannot take the connection over");
}

errors::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(ResponseWriter& w, Request& r,
                                                           const WebSocketOptions& options) {
  return w.Upgrade(r, options);
}

HandlerPtr HandlerFunc(HandlerFn fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

void SetCookie(ResponseWriter& w, std::string_view name, std::string_view value, const SetCookieOptions& options) {
  std::string line = fmt::format("{}={}", name, value);
  if (!options.path.empty()) line += "; Path=" + options.path;
  if (options.expires) line += "; Expires=" + HttpDate(*options.expires);
  // A negative age is sent as 0, which deletes the cookie.
  if (options.max_age) line += fmt::format("; Max-Age={}", std::max(*options.max_age, 0));
  line += "; HttpOnly";
  if (options.secure) line += "; Secure";
  line += "; SameSite=Lax";
  // Added, not set, so that several cookies each keep their own field.
  w.Header().Add("Set-Cookie", std::move(line));
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier for another body would not fit this text.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // A failed write means the client has gone; the listener closes the connection.
  static_cast<void>(w.Write(std::string(text) + "\n"));
}

void NotFound(ResponseWriter& w) { Error(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const Request& r, const std::string& location, int status) {
  w.Header().Set("Location", location);
  // HEAD gets the content type a GET would, but no body; other methods get neither.
  bool page = r.method == "GET" || r.method == "HEAD";
  if (page) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (page && r.method == "GET") {
    // The location goes into a quoted attribute, where a raw quote would end it; the header field
    // above carries it unescaped.
    std::string escaped;
    for (char c : location) {
      switch (c) {
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '&': escaped += "&amp;"; break;
        case '"': escaped += "&#34;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
      }
    }
    // A failed write means the client has gone; the listener closes the connection.
    static_cast<void>(w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", escaped, StatusText(status))));
  }
}

// The views point at string literals, so they stay valid; a status not listed gives an empty text.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace kova::api::server::http
