/*
 * Builds the steps that let a request go on or answer it at once, and writes the session cookie.
 * The cookie gate resolves the cookie to a user and stores it in the request context, where the
 * two user gates read it, so it has to run before them. In the same way the key gate stores the
 * terminal that the path gate compares. A gate that refuses writes its answer and returns null,
 * whereas a returned error leaves the answer to MiddlewareHandler.
 */
#include "pkg/api/middleware/gates.h"

namespace kova::api::middleware {
namespace {

// Goes through WriteAnswer, so the refusal is logged and has a JSON message in the request's
// language, unlike the gates that write just a status.
void Refuse(http::ResponseWriter& w, http::Request& r) {
  WriteAnswer(w, r, *responses::Fail(403, errors::Cause(errors::cause::OperationNotAllowed)));
}

// The comparison is exact, so a method spelt in another case counts as one that may change
// something.
bool Safe(const std::string& method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

bool FromOwnPages(const http::Request& r) {
  const std::string origin = r.headers.Get("Origin");
  if (!origin.empty()) return http::SameOrigin(origin, r.headers.Get("Host"));
  const std::string site = r.headers.Get("Sec-Fetch-Site");
  return site.empty() || site == "same-origin" || site == "none";
}

}  // namespace

void SetSessionCookie(http::ResponseWriter& w, const std::string& value,
                      std::chrono::system_clock::time_point expires) {
  http::SetCookie(w, kSessionCookie, value, {.path = "/", .expires = expires});
}

void ClearSessionCookie(http::ResponseWriter& w) {
  http::SetCookie(w, kSessionCookie, "", {.path = "/", .expires = std::chrono::system_clock::time_point{}});
}

MiddlewareHandler AuthenticateByCookie(SessionStore sessions) {
  return MiddlewareHandler(
      [s = std::move(sessions)](http::ResponseWriter& w, http::Request& r, http::Handler& next) -> errors::error {
        auto cookie = r.Cookie(kSessionCookie);
        if (!cookie) {
          next.ServeHTTP(w, r);
          return nullptr;
        }
        const context::Context ctx = context::Background();
        auto session = s.find(ctx, *cookie);
        // The Result wraps an optional: a false Result is a storage failure and stops the request,
        // an empty optional means no match and lets it go on unsigned.
        if (!session) return session.err();
        if (!*session) {
          next.ServeHTTP(w, r);
          return nullptr;
        }
        auto user = s.user(ctx, (*session)->UserID);
        if (!user) return user.err();
        if (!*user) {
          next.ServeHTTP(w, r);
          return nullptr;
        }
        // Refreshing comes after both lookups, so a session whose user is gone is not extended.
        auto refreshed = s.refresh(ctx, **session);
        if (!refreshed) return refreshed.err();
        r.context.user = std::make_shared<const kova::models::User>(std::move(**user));
        r.context.session_id = refreshed->ID;
        // The cookie keeps its value and only its expiry moves, by default 30 days past the
        // refreshed creation time. It must be set before `next` runs, which may already send the
        // headers.
        SetSessionCookie(w, *cookie, refreshed->CreatedAt + s.ttl);
        next.ServeHTTP(w, r);
        return nullptr;
      });
}

MiddlewareHandler BlockUnsigned() {
  return MiddlewareHandler([](http::ResponseWriter& w, http::Request& r, http::Handler& next) -> errors::error {
    const auto* user = r.context.user.get();
    if (!user || user->ID.empty()) {
      w.WriteHeader(401);
      return nullptr;
    }
    next.ServeHTTP(w, r);
    return nullptr;
  });
}

MiddlewareHandler BlockUntilPasswordChanged() {
  return MiddlewareHandler([](http::ResponseWriter& w, http::Request& r, http::Handler& next) -> errors::error {
    const auto* user = r.context.user.get();
    if (user && user->IsPasswordChangeRequired && !http::NeedsOf(next, r).before_password_change) {
      Refuse(w, r);
      return nullptr;
    }
    next.ServeHTTP(w, r);
    return nullptr;
  });
}

MiddlewareHandler BlockCrossSite() {
  return MiddlewareHandler([](http::ResponseWriter& w, http::Request& r, http::Handler& next) -> errors::error {
    if (!Safe(r.method) && !FromOwnPages(r)) {
      Refuse(w, r);
      return nullptr;
    }
    next.ServeHTTP(w, r);
    return nullptr;
  });
}

MiddlewareHandler BlockWithoutAPIKey(DeviceByKey find) {
  return MiddlewareHandler(
      [find = std::move(find)](http::ResponseWriter& w, http::Request& r, http::Handler& next) -> errors::error {
        const std::string key = r.headers.Get(kAPIKeyHeader);
        if (key.empty()) {
          w.WriteHeader(401);
          return nullptr;
        }
        auto device = find(context::Background(), key);
        if (!device) return device.err();
        // The key is compared once more with the terminal's own, so a lookup that matches loosely,
        // for example without regard to case, cannot admit another key.
        if (!*device || (*device)->APIKey != key) {
          w.WriteHeader(403);
          return nullptr;
        }
        r.context.device = std::make_shared<const kova::models::Device>(std::move(**device));
        next.ServeHTTP(w, r);
        return nullptr;
      });
}

MiddlewareHandler BlockForeignDevice() {
  return MiddlewareHandler([](http::ResponseWriter& w, http::Request& r, http::Handler& next) -> errors::error {
    // The path variables are filled when the route is matched, so this gate has to run after that.
    // A route without {deviceID} passes with whatever terminal the key gate stored.
    auto named = r.vars.find("deviceID");
    if (named != r.vars.end()) {
      const auto* device = r.context.device.get();
      if (!device || device->ID != named->second) {
        w.WriteHeader(403);
        return nullptr;
      }
    }
    next.ServeHTTP(w, r);
    return nullptr;
  });
}

}  // namespace kova::api::middleware
