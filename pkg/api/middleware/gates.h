#pragma once
// The request gates: the session gates of the API routes and the key gate of the terminal routes.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "pkg/api/middleware/handlers.h"
#include "pkg/context/context.h"
#include "pkg/models/device.h"
#include "pkg/models/session.h"
#include "pkg/models/user.h"

namespace kova::api::middleware {

inline constexpr const char* kSessionCookie = "session_token";
inline constexpr const char* kAPIKeyHeader = "x-api-key";

// What the cookie gate reads and writes; each lookup gives none when nothing matches.
struct SessionStore {
  std::function<errors::Result<std::optional<kova::models::Session>>(const context::Context&,
                                                                     const std::string& cookie)>
      find;
  // Moves the session's creation time to now and stores it.
  std::function<errors::Result<kova::models::Session>(const context::Context&, kova::models::Session)> refresh;
  std::function<errors::Result<std::optional<kova::models::User>>(const context::Context&, const std::string& id)> user;
  std::chrono::seconds ttl{2592000};
};

// Puts the signed-in user (a copy) and the session id into the request, refreshes the session and
// sends its cookie again. Without a cookie, a session or its user the request goes on unsigned;
// a storage failure stops it with the plain-text 500.
MiddlewareHandler AuthenticateByCookie(SessionStore sessions);
// 401 with no body for a request without a signed-in user.
MiddlewareHandler BlockUnsigned();
// 403 with cause 4018 for a signed-in user who must still change the initial password, on every
// route that is not open to him (`.BeforePasswordChange()`).
MiddlewareHandler BlockUntilPasswordChanged();

// The browsers' listener, where the session cookie is the credential: a request that may change
// something (any method but GET, HEAD and OPTIONS) must come from the server's own pages. Its
// "Origin" must name the server's own authority (the "Host" field); without an "Origin", a
// "Sec-Fetch-Site" must say "same-origin" or "none". A request with neither comes from no
// browser and goes on. Others are refused with 403 and cause 4018.
MiddlewareHandler BlockCrossSite();

// The terminal that holds this API key, none when no terminal does.
using DeviceByKey =
    std::function<errors::Result<std::optional<kova::models::Device>>(const context::Context&, const std::string& key)>;
// The secure API routes: 401 with no body without "x-api-key", 403 with no body for a key no
// terminal holds; the key's terminal goes into the request.
MiddlewareHandler BlockWithoutAPIKey(DeviceByKey find);
// Run on a matched secure route: a path naming a terminal ({deviceID}) must name the key's own
// terminal, else 403 with no body.
MiddlewareHandler BlockForeignDevice();

// The session cookie: path "/", HttpOnly, SameSite=Lax, expiring at `expires`.
void SetSessionCookie(http::ResponseWriter& w, const std::string& value, std::chrono::system_clock::time_point expires);
// The session cookie emptied and expired at 1970-01-01 00:00:00 UTC.
void ClearSessionCookie(http::ResponseWriter& w);

}  // namespace kova::api::middleware
