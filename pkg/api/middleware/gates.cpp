#include "pkg/api/middleware/gates.h"

#include "pkg/api/request-context/context.h"

namespace kova::api::middleware {

namespace rc = request_context;

void SetSessionCookie(http::ResponseWriter& w, const std::string& value,
                      std::chrono::system_clock::time_point expires) {
  http::SetCookie(w, kSessionCookie, value, {.path = "/", .expires = expires});
}

void ClearSessionCookie(http::ResponseWriter& w) {
  http::SetCookie(w, kSessionCookie, "", {.path = "/", .expires = std::chrono::system_clock::time_point{}});
}

MiddlewareHandler AuthenticateByCookie(SessionStore sessions) {
  return MiddlewareHandler([s = std::move(sessions)](http::ResponseWriter& w, http::Request& r,
                                                      http::Handler& next) -> errors::error {
    auto cookie = r.Cookie(kSessionCookie);
    if (!cookie) {
      next.ServeHTTP(w, r);
      return nullptr;
    }
    const context::Context ctx = context::Background();
    auto session = s.find(ctx, *cookie);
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
    auto refreshed = s.refresh(ctx, **session);
    if (!refreshed) return refreshed.err();
    rc::WithUser(r, std::move(**user));
    rc::WithSessionID(r, refreshed->ID);
    SetSessionCookie(w, refreshed->Cookie, refreshed->CreatedAt + s.ttl);
    next.ServeHTTP(w, r);
    return nullptr;
  });
}

MiddlewareHandler BlockUnsigned() {
  return MiddlewareHandler([](http::ResponseWriter& w, http::Request& r, http::Handler& next) -> errors::error {
    const auto* user = rc::GetUser<kova::models::User>(r);
    if (!user || user->ID.empty()) {
      w.WriteHeader(401);
      return nullptr;
    }
    next.ServeHTTP(w, r);
    return nullptr;
  });
}

MiddlewareHandler BlockWithoutAPIKey(DeviceByKey find) {
  return MiddlewareHandler([find = std::move(find)](http::ResponseWriter& w, http::Request& r,
                                                    http::Handler& next) -> errors::error {
    const std::string key = r.headers.Get(kAPIKeyHeader);
    if (key.empty()) {
      w.WriteHeader(401);
      return nullptr;
    }
    auto device = find(context::Background(), key);
    if (!device) return device.err();
    if (!*device || (*device)->APIKey != key) {
      w.WriteHeader(403);
      return nullptr;
    }
    rc::WithDevice(r, std::move(**device));
    next.ServeHTTP(w, r);
    return nullptr;
  });
}

MiddlewareHandler BlockForeignDevice() {
  return MiddlewareHandler([](http::ResponseWriter& w, http::Request& r, http::Handler& next) -> errors::error {
    auto named = r.vars.find("deviceID");
    if (named != r.vars.end()) {
      const auto* device = rc::GetDevice<kova::models::Device>(r);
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
