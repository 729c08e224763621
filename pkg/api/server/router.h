#pragma once
// A router with path templates, method matching, path prefixes and strict trailing slashes.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/middleware/handlers.h"
#include "pkg/api/server/http/http.h"

namespace kova::api::server {

class Route {
 public:
  // Only these methods match; none given means any method.
  Route& Methods(std::vector<std::string> methods);
  // The handler streams the body itself, which may be as large as `limit`; the body is neither
  // read ahead nor logged.
  Route& StreamBody(std::uint64_t limit);
  // The handler takes the connection over for a websocket; its answer is neither held nor logged.
  Route& WebSocket();
  // A body over `limit` is refused with 413 before it is read whole (in place of the default).
  Route& BodyLimit(std::uint64_t limit);
  // The handler waits on neither storage nor terminals (see RouteNeeds::quick).
  Route& Quick();
  // A user who must still change the initial password may use the route.
  Route& BeforePasswordChange();
  // The handler waits long on an outside peer; it runs apart from the handler pool.
  Route& Apart();

 private:
  friend class Router;
  enum class Fit { None, Path, Full };

  Fit Match(const std::string& path, bool strict_slash, std::map<std::string, std::string>& vars, bool& slash_differs,
            const std::string& method) const;
  bool MatchTemplate(const std::string& path, bool strict_slash, std::map<std::string, std::string>& vars,
                     bool& slash_differs) const;

  bool prefix_ = false;
  std::string template_;
  std::vector<std::string> segments_;  // template split at slashes, without the leading one
  http::HandlerPtr handler_;
  std::vector<std::string> methods_;
  http::RouteNeeds needs_;
};

// Routes are tried in the order of registration; the first whose path and method match serves.
// A path that matched only by its method is answered 405 unless a later route matches fully;
// nothing matched is answered 404. Paths not in clean form are redirected with 301 first.
// One registered template with its methods (none: any method).
struct RouteInfo {
  std::string path;
  std::vector<std::string> methods;
};

class Router final : public http::Handler {
 public:
  // A router whose templates are relative to `prefix` (for example "/api").
  explicit Router(std::string prefix = "") : prefix_(std::move(prefix)) {}

  // A template of literal segments and variables as whole segments: "/users/{userID}".
  Route& Handle(const std::string& path_template, http::HandlerPtr handler);
  // Every path that begins with `prefix`, letter for letter.
  Route& PathPrefix(const std::string& prefix, http::HandlerPtr handler);
  // A path that differs from a template only by a trailing slash is redirected to its form.
  void StrictSlash(bool on) { strict_slash_ = on; }
  // Steps that every matched route passes, in order, with its path variables already set.
  void Use(std::vector<middleware::MiddlewareHandler> steps) { matched_ = std::move(steps); }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // The needs of the route that serves `r`; a route without its own asks its handler (a prefix
  // route in front of another router, say).
  http::RouteNeeds Needs(const http::Request& r) const override;
  // The templates registered with Handle, in registration order (prefixes are left out).
  std::vector<RouteInfo> Routes() const;

 private:
  struct Found {
    const Route* route = nullptr;
    std::map<std::string, std::string> vars;
    bool slash_differs = false;
    bool method_mismatch = false;
  };
  Found Find(const http::Request& r) const;

  std::string prefix_;
  bool strict_slash_ = false;
  std::deque<Route> routes_;
  std::vector<middleware::MiddlewareHandler> matched_;
};

// The clean form of a URL path: slashes joined, "." and ".." resolved, a trailing slash kept.
std::string CleanPath(const std::string& path);

// A "Location" for a decoded path and an encoded query: the path escaped where it must be, the
// query kept as sent except for bytes that may not stand in a URL. Reading it back gives `path`.
std::string Location(const std::string& path, const std::string& raw_query);

}  // namespace kova::api::server
