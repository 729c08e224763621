#pragma once
// Plain HTTP types shared by the listeners, the router, the middleware and the handlers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/api/request-context/context.h"
#include "pkg/errors/errors.h"

namespace kova::api::server::http {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  // The first value of the field, empty when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field by this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Query values by key, each key's values in order.
using Values = std::map<std::string, std::vector<std::string>>;

// What the route that serves a request asks of the listener before its handler runs.
struct RouteNeeds {
  // The handler streams the body itself, up to this size; without it the body is read whole
  // (within the default limit) before the handler runs.
  std::optional<std::uint64_t> stream_limit;
  // The largest body read whole for the handler, in place of the default limit.
  std::optional<std::uint64_t> body_limit;
  // The handler takes the connection over for a websocket: its answer is neither held nor logged.
  bool websocket = false;
  // The handler waits on neither storage nor terminals: it runs on a few threads of its own, so
  // that it never queues behind handlers that do.
  bool quick = false;
  // A user who must still change the initial password may use the route.
  bool before_password_change = false;
  // The handler waits long on an outside peer (a check-in calls the terminal back): it runs on
  // the pool of the routes that stream their bodies, never on the handler pool.
  bool apart = false;
  friend bool operator==(const RouteNeeds&, const RouteNeeds&) = default;
};

// Where a request body comes from: the connection, or a text in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads at most `size` bytes; 0 means the body has ended.
  virtual errors::Result<std::size_t> Read(char* data, std::size_t size) = 0;
};

inline constexpr std::uint64_t kDefaultBodyLimit = 32ull << 20;

class Request {
 public:
  Request() = default;
  Request(std::string method, std::string target);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string method;
  std::string target;     // as sent: path and query, still encoded
  std::string path;       // decoded
  std::string raw_query;  // encoded, without "?"
  std::string remote_addr;
  Headers headers;
  request_context::Context context;
  std::map<std::string, std::string> vars;  // path variables filled by the router
  // What the serving route needs, once asked (see NeedsOf).
  std::optional<RouteNeeds> needs;

  // The query values, '+' read as a blank.
  Values Query() const;
  // The value of the cookie `name`, if the request carries it.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The path variable `name`, empty when the route has none.
  std::string Var(const std::string& name) const;

  // Reads the whole body into memory (once); over the body limit it fails with TooLarge.
  errors::error ReadBody();
  // The body read by ReadBody, or set with SetBody.
  const std::string& Body() const { return body_; }
  void SetBody(std::string body);
  // Streams the rest of the body: at most `size` bytes, 0 at its end.
  errors::Result<std::size_t> ReadSome(char* data, std::size_t size);
  // The largest body this request may carry; routes that stream raise it.
  void SetBodyLimit(std::uint64_t limit) { limit_ = limit; }
  std::uint64_t BodyLimit() const { return limit_; }
  // True once a read found the body over its limit: the request is then refused with 413.
  bool BodyTooLarge() const { return too_large_; }
  // True when the whole body has been taken in (or there is none): nothing of it is left on the
  // connection.
  bool BodyDone() const { return done_; }
  void SetBodySource(std::unique_ptr<BodySource> source);

 private:
  errors::error CheckDeclaredLength();
  errors::Result<std::size_t> ReadSource(char* data, std::size_t size);

  std::string body_;
  std::size_t offset_ = 0;  // streamed reads consumed this much of body_
  std::unique_ptr<BodySource> source_;
  std::uint64_t limit_ = kDefaultBodyLimit;
  std::uint64_t received_ = 0;
  bool buffered_ = false;
  bool done_ = true;
  bool too_large_ = false;
};

// The error of a body over its limit.
bool IsTooLarge(const errors::error& err);

class WebSocket;
struct WebSocketOptions;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Changes after the status is written have no effect.
  virtual Headers& Header() = 0;
  // The first status written wins.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, writing status 200 first when none was written.
  virtual errors::error Write(std::string_view data) = 0;
  // Takes the connection over for a websocket; only the listener's own writer can.
  virtual errors::Result<std::unique_ptr<WebSocket>> Upgrade(Request& request, const WebSocketOptions& options);
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
  // What the route that would serve `r` needs. Routers answer from the route that matches;
  // steps in front of a handler pass the question on.
  virtual RouteNeeds Needs(const Request&) const { return {}; }
};
using HandlerPtr = std::shared_ptr<Handler>;
using HandlerFn = std::function<void(ResponseWriter&, Request&)>;
HandlerPtr HandlerFunc(HandlerFn fn);

// The needs of the route of `r` under `h`, asked once per request and kept in `r.needs`.
const RouteNeeds& NeedsOf(const Handler& h, Request& r);

struct SetCookieOptions {
  std::string path;
  std::optional<std::chrono::system_clock::time_point> expires;
  std::optional<int> max_age;  // seconds; 0 or less deletes the cookie
  bool secure = false;
};
// Adds a "Set-Cookie" field; every cookie is HttpOnly and SameSite=Lax.
void SetCookie(ResponseWriter& w, std::string_view name, std::string_view value, const SetCookieOptions& options);

// The plain-text error reply: text/plain, nosniff, the status, the text and a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w);
// A redirect to `location` with the status; GET and HEAD get a short HTML body.
void Redirect(ResponseWriter& w, const Request& r, const std::string& location, int status);
std::string_view StatusText(int status);

// True when `origin` (an "Origin" field) is empty or names the same authority as `host` (the
// "Host" field), in any letter case.
bool SameOrigin(std::string_view origin, std::string_view host);

// Header texts: equal without regard to ASCII letter case; without leading and trailing blanks
// and tabs.
bool EqualFold(std::string_view a, std::string_view b);
std::string_view Trim(std::string_view s);

// An HTTP date such as "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace kova::api::server::http
