/*
 * Picks the handler for a request by comparing path segments with the registered templates, and
 * answers by itself when none fits. A request passes the clean-path redirect, the route search,
 * the trailing-slash redirect and the matched steps, in that order, before its handler runs. Needs
 * follows the same path and search without answering, so the two must agree on which route serves.
 * Routes are meant to be set up first, as the search reads them without a lock.
 */
#include "pkg/api/server/router.h"

#include <algorithm>
#include <cctype>

namespace kova::api::server {
namespace {

// Splits at each slash after skipping a leading one, and keeps empty segments: "/a/b/" gives "a",
// "b", "", and "/" gives a single "". The result is never empty.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  for (;;) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// "{}" has no name to store a value under, so it counts as literal text.
bool IsVariable(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// A trailing slash shows as an empty last segment. The root's only segment is left alone, so "/"
// never counts as having one.
bool DropTrailingSlash(std::vector<std::string>& segments) {
  if (segments.size() < 2 || !segments.back().empty()) return false;
  segments.pop_back();
  return true;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Bytes that stand for themselves in a path segment (and '/').
bool PathByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

void Escape(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that bytes from 128 up give an index of 8 to 15 rather than a negative one; a
  // space (32) becomes "%20".
  auto b = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

void MethodNotAllowed(http::ResponseWriter& w) { w.WriteHeader(405); }

}  // namespace

// Rebuilds the path from the segments kept: "/a/../b//" becomes "/b/". A ".." at the root is
// dropped. Cleaning a clean path changes nothing, which keeps the redirect from looping.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return "/";
  std::vector<std::string> kept;
  for (auto& seg : Split(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(seg));
  }
  std::string out;
  for (const auto& seg : kept) out += "/" + seg;
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

Route& Route::Methods(std::vector<std::string> methods) {
  // Matching compares letter for letter, so names are stored in the upper case that requests use.
  for (auto& m : methods) std::transform(m.begin(), m.end(), m.begin(), ::toupper);
  methods_ = std::move(methods);
  return *this;
}

Route& Route::StreamBody(std::uint64_t limit) {
  needs_.stream_limit = limit;
  return *this;
}

Route& Route::WebSocket() {
  needs_.websocket = true;
  return *this;
}

Route& Route::BodyLimit(std::uint64_t limit) {
  needs_.body_limit = limit;
  return *this;
}

Route& Route::Quick() {
  needs_.quick = true;
  return *this;
}

Route& Route::BeforePasswordChange() {
  needs_.before_password_change = true;
  return *this;
}

Route& Route::Apart() {
  needs_.apart = true;
  return *this;
}

std::string Location(const std::string& path, const std::string& raw_query) {
  std::string out;
  out.reserve(path.size() + raw_query.size() + 1);
  for (char c : path) {
    // The path is already decoded, so a "%" in it is a plain character and becomes "%25".
    if (PathByte(c)) {
      out += c;
    } else {
      Escape(out, c);
    }
  }
  if (raw_query.empty()) return out;
  out += '?';
  for (std::size_t i = 0; i < raw_query.size(); ++i) {
    char c = raw_query[i];
    // A "%" stays only when two hex digits follow: "%2F" is kept, while "%zz" becomes "%25zz".
    bool escape_start = c == '%' && i + 2 < raw_query.size() && IsHex(raw_query[i + 1]) && IsHex(raw_query[i + 2]);
    if ((c != '%' && (PathByte(c) || c == '?')) || escape_start) {
      out += c;
    } else {
      Escape(out, c);
    }
  }
  return out;
}

bool Route::MatchTemplate(const std::string& path, bool strict_slash, std::map<std::string, std::string>& vars,
                          bool& slash_differs) const {
  auto parts = Split(path);
  auto tmpl = segments_;
  if (strict_slash) {
    // Compares without the trailing slashes and reports whether they differ: "/users/" still
    // matches "/users" here, and the caller redirects. When not strict, the extra empty segment
    // makes the counts differ.
    bool path_slash = DropTrailingSlash(parts);
    bool tmpl_slash = DropTrailingSlash(tmpl);
    slash_differs = path_slash != tmpl_slash;
  }
  if (parts.size() != tmpl.size()) return false;
  // Collected apart, so that a template failing halfway leaves the caller's `vars` untouched.
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (IsVariable(tmpl[i])) {
      if (parts[i].empty()) return false;
      found[tmpl[i].substr(1, tmpl[i].size() - 2)] = parts[i];
    } else if (tmpl[i] != parts[i]) {
      return false;
    }
  }
  vars = std::move(found);
  return true;
}

Route::Fit Route::Match(const std::string& path, bool strict_slash, std::map<std::string, std::string>& vars,
                        bool& slash_differs, const std::string& method) const {
  // Cleared here because neither a prefix route nor a lenient match sets it.
  slash_differs = false;
  if (prefix_) {
    if (!path.starts_with(template_)) return Fit::None;
  } else if (!MatchTemplate(path, strict_slash, vars, slash_differs)) {
    return Fit::None;
  }
  bool method_ok = methods_.empty() || std::find(methods_.begin(), methods_.end(), method) != methods_.end();
  // Path tells the search that only the method was wrong, which decides between 405 and 404.
  return method_ok ? Fit::Full : Fit::Path;
}

namespace {

// The router's matched-route steps from `i` on, then the route's handler.
class MatchedSteps final : public http::Handler {
 public:
  MatchedSteps(const std::vector<middleware::MiddlewareHandler>& steps, std::size_t i, http::Handler& last)
      : steps_(steps), i_(i), last_(last) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (i_ == steps_.size()) return last_.ServeHTTP(w, r);
    // The next link lives on this stack frame, so a step may call it only before returning. A step
    // that doesn't call it ends the chain, and the handler never runs.
    MatchedSteps next(steps_, i_ + 1, last_);
    steps_[i_].ServeHTTP(w, r, next);
  }

 private:
  const std::vector<middleware::MiddlewareHandler>& steps_;
  std::size_t i_;
  http::Handler& last_;
};

}  // namespace

Route& Router::Handle(const std::string& path_template, http::HandlerPtr handler) {
  // A deque keeps this reference valid while further routes are appended, so the caller can go on
  // setting options on it.
  Route& r = routes_.emplace_back();
  r.template_ = prefix_ + path_template;
  r.segments_ = Split(r.template_);
  r.handler_ = std::move(handler);
  return r;
}

Route& Router::PathPrefix(const std::string& prefix, http::HandlerPtr handler) {
  Route& r = routes_.emplace_back();
  r.prefix_ = true;
  r.template_ = prefix_ + prefix;
  r.handler_ = std::move(handler);
  return r;
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& r : routes_) {
    if (!r.prefix_) out.push_back({r.template_, r.methods_});
  }
  return out;
}

Router::Found Router::Find(const http::Request& r) const {
  Found found;
  for (const Route& route : routes_) {
    auto fit = route.Match(r.path, strict_slash_, found.vars, found.slash_differs, r.method);
    if (fit == Route::Fit::Path) found.method_mismatch = true;
    // A match that differs in its slash still counts as full, so it wins over a later route that
    // fits exactly.
    if (fit != Route::Fit::Full) continue;
    found.route = &route;
    return found;
  }
  return found;
}

http::RouteNeeds Router::Needs(const http::Request& r) const {
  // Such a path is only redirected, as is one that differs in its slash, so no handler's needs
  // apply.
  if (CleanPath(r.path) != r.path) return {};
  auto found = Find(r);
  if (!found.route || found.slash_differs) return {};
  const auto& own = found.route->needs_;
  // The route's own needs replace the handler's entirely; the two are not merged.
  if (own != http::RouteNeeds{}) return own;
  return found.route->handler_->Needs(r);
}

void Router::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (auto clean = CleanPath(r.path); clean != r.path) {
    w.Header().Set("Location", Location(clean, r.raw_query));
    w.WriteHeader(301);
    return;
  }
  auto found = Find(r);
  if (!found.route) {
    if (found.method_mismatch) {
      MethodNotAllowed(w);
    } else {
      http::NotFound(w);
    }
    return;
  }
  if (found.slash_differs) {
    auto to = r.path.ends_with('/') ? r.path.substr(0, r.path.size() - 1) : r.path + "/";
    http::Redirect(w, r, Location(to, r.raw_query), 301);
    return;
  }
  // Set before the steps run, since they may read the path variables.
  r.vars = std::move(found.vars);
  if (found.route->needs_.stream_limit) r.SetBodyLimit(*found.route->needs_.stream_limit);
  MatchedSteps(matched_, 0, *found.route->handler_).ServeHTTP(w, r);
}

}  // namespace kova::api::server
