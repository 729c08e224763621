#include "pkg/api/server/router.h"

#include <gtest/gtest.h>

#include "pkg/api/server/http/testing.h"
#include "pkg/api/server/routers.h"

namespace kova::api::server {
namespace {

using http::Request;
using http::ResponseWriter;

// A handler that answers its name followed by the path variables.
http::HandlerPtr Named(std::string name) {
  // The variables are written in the iteration order of r.vars, and the expected bodies rely on
  // it: "/users/{userID}/avatar/{size}" answers "avatar size=small userID=u1", ordered by name and
  // not by place in the template.
  return http::HandlerFunc([name = std::move(name)](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.vars) out.append(" ").append(k).append("=").append(v);
    EXPECT_EQ(w.Write(out), nullptr);
  });
}

// Marks the request as signed in when the cookie is "ok", but calls the next handler either way.
// Refusing is left to BlockUnsigned, which therefore has to come later in the chain.
middleware::MiddlewareHandler CookieGate() {
  return middleware::MiddlewareHandler([](ResponseWriter& w, Request& r, http::Handler& next) -> errors::error {
    if (r.Cookie("session_token") == "ok") r.context.session_id = "s1";
    next.ServeHTTP(w, r);
    return nullptr;
  });
}

// Refuses by not calling next, so an unsigned request learns nothing about the routes behind:
// "/api/nothing" is 401 without a cookie and 404 with one.
middleware::MiddlewareHandler BlockUnsigned() {
  return middleware::MiddlewareHandler([](ResponseWriter& w, Request& r, http::Handler& next) -> errors::error {
    if (r.context.session_id.empty()) {
      w.WriteHeader(401);
      return nullptr;
    }
    next.ServeHTTP(w, r);
    return nullptr;
  });
}

// Keeps two refusals apart: no key at all is 401, a key other than "good" is 403. Both leave the
// body empty, which the cases check.
middleware::MiddlewareHandler KeyGate() {
  return middleware::MiddlewareHandler([](ResponseWriter& w, Request& r, http::Handler& next) -> errors::error {
    auto key = r.headers.Get("x-api-key");
    if (key.empty()) {
      w.WriteHeader(401);
    } else if (key != "good") {
      w.WriteHeader(403);
    } else {
      next.ServeHTTP(w, r);
    }
    return nullptr;
  });
}

std::shared_ptr<Router> MainRouter() {
  MainRoutes routes;
  routes.swagger = Named("swagger");
  // These go on the root router with their whole path. They are tried before the "/api" prefix, so
  // they answer without a cookie, while GET "/api/login" misses on the method and ends at the
  // gates with 401.
  routes.tables.push_back([](Router& root, Router&) {
    root.Handle("/api/login", Named("login")).Methods({"POST"});
    root.Handle("/api/version", Named("version")).Methods({"GET"});
  });
  routes.tables.push_back([](Router&, Router& api) {
    api.Handle("/users", Named("create")).Methods({"POST"});
    api.Handle("/users", Named("list")).Methods({"GET"});
    // Registered ahead of "/users/{userID}", which would match "self" as well. GET gives "self",
    // but PUT finds no method here and falls on to the variable route, which answers "update
    // userID=self".
    api.Handle("/users/self", Named("self")).Methods({"GET"});
    api.Handle("/users/import", Named("import")).Methods({"POST"}).StreamBody(100);
    api.Handle("/users/{userID}", Named("get")).Methods({"GET"});
    api.Handle("/users/{userID}", Named("update")).Methods({"PUT"});
    api.Handle("/users/{userID}/avatar/{size}", Named("avatar")).Methods({"GET"});
    // Cannot collide with the route below, whose template has one segment more:
    // "/api/devices/d7/firmware" fits only that one, with deviceID=d7.
    api.Handle("/devices/firmware", Named("firmware-many")).Methods({"POST"});
    api.Handle("/devices/{deviceID}/firmware", Named("firmware-one")).Methods({"POST"});
  });
  routes.tables.push_back([](Router&, Router& api) {
    api.Handle("/ws", Named("ws")).Methods({"GET", "POST"}).WebSocket();
    // The template ends in a slash, so strict slash works the other way round here:
    // "/api/dashboard" is redirected to "/api/dashboard/".
    api.Handle("/dashboard/", Named("dashboard")).Methods({"GET"});
  });
  // The order counts: CookieGate has to fill session_id before BlockUnsigned looks at it, or
  // signed requests would be refused too.
  routes.gates = {CookieGate(), BlockUnsigned()};
  // Answers for any method, which is why POST "/swagger" ends here with 200 and not with a 405.
  routes.files = Named("files");
  return CreateRouter(routes);
}

std::shared_ptr<Router> SecureRouter() {
  SecureRoutes routes;
  routes.tables.push_back([](Router& root, Router& callbacks) {
    root.Handle("/checkin", Named("checkin")).Methods({"POST"});
    // The callback router has no prefix of its own, so its templates spell out the whole path,
    // unlike those of the API subrouter above.
    callbacks.Handle("/api/callbacks/{deviceID}/health", Named("health")).Methods({"GET"});
    callbacks.Handle("/api/callbacks/capture-biometrics", Named("capture")).Methods({"POST"});
  });
  routes.gates = {KeyGate()};
  return CreateSecureRouter(routes);
}

// One request with its expected answer. An empty cookie or key means that the header is not sent
// at all, which is what separates the 401 cases from the 403 ones.
struct Case {
  std::string name;
  bool secure;
  std::string method;
  std::string target;
  std::string cookie;  // session_token value; "ok" signs in
  std::string key;     // x-api-key
  int status;
  std::string body;      // checked when status is not 301
  std::string location;  // checked for 301
};

class RouterCases : public ::testing::TestWithParam<Case> {};

TEST_P(RouterCases, Answers) {
  // Both routers are built on first use and shared by the cases that follow, so a handler or gate
  // that kept state between requests would make the results depend on test order.
  static auto main = MainRouter();
  static auto secure = SecureRouter();
  const Case& c = GetParam();
  Request r(c.method, c.target);
  if (!c.cookie.empty()) r.headers.Add("Cookie", "session_token=" + c.cookie);
  if (!c.key.empty()) r.headers.Add("x-api-key", c.key);
  http::RecordingWriter w;
  (c.secure ? secure : main)->ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), c.status);
  // For a redirect the target is what matters, so the body is not compared.
  if (c.status == 301) {
    EXPECT_EQ(w.headers.Get("Location"), c.location);
  } else {
    EXPECT_EQ(w.body, c.body);
  }
}

// The body for a path that no route matches. A 405 comes with an empty body instead, so the cases
// can tell the two apart by text as well.
const std::string k404 = "404 page not found\n";

// The "clean" cases send no session cookie unless they need one and still get 301, which shows
// that the path is tidied before the gates run. Escapes survive the tidying: "//a%20b%3Fc" keeps
// its %3F, since a bare question mark would start a query, and a lone percent sign in a query
// becomes %25. "//evil.example/x" must lose a slash, because a Location that starts with two
// slashes names a host.
INSTANTIATE_TEST_SUITE_P(
    Router, RouterCases,
    ::testing::Values(
        Case{"swagger", false, "GET", "/swagger", "", "", 200, "swagger", ""},
        Case{"swagger_post_falls_to_files", false, "POST", "/swagger", "", "", 200, "files", ""},
        Case{"root_is_files", false, "GET", "/", "", "", 200, "files", ""},
        Case{"browser_path_is_files", false, "GET", "/assets/app.js", "", "", 200, "files", ""},
        Case{"login_public", false, "POST", "/api/login", "", "", 200, "login", ""},
        Case{"login_get_goes_to_gates", false, "GET", "/api/login", "", "", 401, "", ""},
        Case{"version_public", false, "GET", "/api/version", "", "", 200, "version", ""},
        Case{"gated_unsigned", false, "GET", "/api/users", "", "", 401, "", ""},
        Case{"gated_bad_cookie", false, "GET", "/api/users", "nope", "", 401, "", ""},
        Case{"gated_signed", false, "GET", "/api/users", "ok", "", 200, "list", ""},
        Case{"same_path_other_method", false, "POST", "/api/users", "ok", "", 200, "create", ""},
        Case{"method_mismatch_405", false, "DELETE", "/api/users", "ok", "", 405, "", ""},
        Case{"unknown_unsigned_401", false, "GET", "/api/nothing", "", "", 401, "", ""},
        Case{"unknown_signed_404", false, "GET", "/api/nothing", "ok", "", 404, k404, ""},
        Case{"api_letters_unsigned", false, "GET", "/apixyz", "", "", 401, "", ""},
        Case{"api_letters_signed", false, "GET", "/apixyz", "ok", "", 404, k404, ""},
        Case{"literal_before_variable", false, "GET", "/api/users/self", "ok", "", 200, "self", ""},
        Case{"literal_other_method_falls_on", false, "PUT", "/api/users/self", "ok", "", 200, "update userID=self", ""},
        Case{"variable", false, "GET", "/api/users/u1", "ok", "", 200, "get userID=u1", ""},
        Case{"variable_decoded", false, "GET", "/api/users/a%20b", "ok", "", 200, "get userID=a b", ""},
        Case{"two_variables", false, "GET", "/api/users/u1/avatar/small", "ok", "", 200, "avatar size=small userID=u1",
             ""},
        Case{"variable_needs_segment", false, "GET", "/api/users/u1/avatar/", "ok", "", 404, k404, ""},
        Case{"firmware_many", false, "POST", "/api/devices/firmware", "ok", "", 200, "firmware-many", ""},
        Case{"firmware_one", false, "POST", "/api/devices/d7/firmware", "ok", "", 200, "firmware-one deviceID=d7", ""},
        Case{"strict_slash_removed", false, "GET", "/api/users/", "ok", "", 301, "", "/api/users"},
        Case{"strict_slash_keeps_query", false, "GET", "/api/users/u1/?a=1", "ok", "", 301, "", "/api/users/u1?a=1"},
        Case{"strict_slash_added", false, "GET", "/api/dashboard", "ok", "", 301, "", "/api/dashboard/"},
        Case{"slash_template", false, "GET", "/api/dashboard/", "ok", "", 200, "dashboard", ""},
        Case{"slash_redirect_needs_method", false, "PUT", "/api/users/", "ok", "", 405, "", ""},
        Case{"ws_get", false, "GET", "/api/ws", "ok", "", 200, "ws", ""},
        Case{"ws_post", false, "POST", "/api/ws", "ok", "", 200, "ws", ""},
        Case{"ws_put_405", false, "PUT", "/api/ws", "ok", "", 405, "", ""},
        Case{"clean_double_slash", false, "GET", "/api//users", "ok", "", 301, "", "/api/users"},
        Case{"clean_dots_keep_query", false, "GET", "/a/./b/../c?x=1", "", "", 301, "", "/a/c?x=1"},
        Case{"clean_keeps_trailing_slash", false, "GET", "/a//b/", "", "", 301, "", "/a/b/"},
        Case{"clean_before_gates", false, "GET", "/api/../api/users", "", "", 301, "", "/api/users"},
        Case{"clean_to_root", false, "GET", "//", "", "", 301, "", "/"},
        Case{"clean_dot_to_root", false, "GET", "/.", "", "", 301, "", "/"},
        Case{"clean_dotdot_to_root", false, "GET", "/a/..", "", "", 301, "", "/"},
        Case{"clean_bad_escape_in_query", false, "GET", "//api/version?%zz", "", "", 301, "", "/api/version?%25zz"},
        Case{"clean_cut_escape_in_query", false, "GET", "//api/version?a=%", "", "", 301, "", "/api/version?a=%25"},
        Case{"clean_escapes_the_path", false, "GET", "//a%20b%3Fc", "", "", 301, "", "/a%20b%3Fc"},
        Case{"absolute_form_path_is_not_a_host", false, "GET", "//evil.example/x", "", "", 301, "", "/evil.example/x"},
        Case{"checkin_public", true, "POST", "/checkin", "", "", 200, "checkin", ""},
        Case{"callback_no_key", true, "POST", "/api/callbacks/capture-biometrics", "", "", 401, "", ""},
        Case{"callback_unknown_key", true, "POST", "/api/callbacks/capture-biometrics", "", "bad", 403, "", ""},
        Case{"callback_key", true, "POST", "/api/callbacks/capture-biometrics", "", "good", 200, "capture", ""},
        Case{"health", true, "GET", "/api/callbacks/d1/health", "", "good", 200, "health deviceID=d1", ""},
        Case{"health_post_405", true, "POST", "/api/callbacks/d1/health", "", "good", 405, "", ""},
        Case{"callback_missing_404", true, "POST", "/api/callbacks/d1/nothing", "", "good", 404, k404, ""},
        Case{"secure_has_no_files", true, "GET", "/", "", "", 404, k404, ""}),
    [](const auto& info) { return info.param.name; });

// The limit is read from the request after serving, because matching the route is what sets it.
// "/api/users" shares the method and the gates with the import route and still keeps the default.
TEST(Router, StreamedRouteRaisesTheBodyLimit) {
  auto main = MainRouter();
  for (auto [path, limit] : {std::pair{"/api/users/import", 100ull}, {"/api/users", http::kDefaultBodyLimit}}) {
    Request r("POST", path);
    r.headers.Add("Cookie", "session_token=ok");
    http::RecordingWriter w;
    main->ServeHTTP(w, r);
    EXPECT_EQ(r.BodyLimit(), limit) << path;
  }
}

// No cookie is sent, yet the gated import route reports its limit of 100, so Needs has to see
// through the gates without being stopped by them. The variants with an extra slash report
// nothing, since the import route does not serve them under that spelling.
TEST(Router, RoutesDeclareTheirNeedsThroughGates) {
  auto main = MainRouter();
  struct Need {
    std::string method, target;
    std::optional<std::uint64_t> stream;
    bool websocket;
  } cases[] = {
      {"POST", "/api/users/import", 100, false},           {"GET", "/api/ws", std::nullopt, true},
      {"GET", "/api/users", std::nullopt, false},          {"POST", "/api/users/import/", std::nullopt, false},
      {"POST", "/api//users/import", std::nullopt, false}, {"GET", "/", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Request r(c.method, c.target);
    auto needs = main->Needs(r);
    EXPECT_EQ(needs.stream_limit, c.stream) << c.target;
    EXPECT_EQ(needs.websocket, c.websocket) << c.target;
  }
}

// A target may be redirected twice at most, once for tidying the path and once for strict slash.
// "//api//users//" goes to "/api/users/", then to "/api/users", which answers, so three entries
// are seen.
TEST(Router, FollowingARedirectEnds) {
  auto main = MainRouter();
  for (std::string target : {"//", "/./", "/..", "/a/b/../..//", "//api//users//", "/api/users/./", "//%2e%2e/x?y=%",
                             "/a%2F..%2Fb", "/%zz//", "//api/dashboard?x=1"}) {
    std::vector<std::string> seen{target};
    // The bound keeps a redirect loop from hanging the test: four hops would leave five entries
    // and fail the size check below.
    for (int hop = 0; hop < 4; ++hop) {
      Request r("GET", seen.back());
      r.headers.Add("Cookie", "session_token=ok");
      http::RecordingWriter w;
      main->ServeHTTP(w, r);
      if (w.Status() != 301) break;
      seen.push_back(w.headers.Get("Location"));
    }
    EXPECT_LE(seen.size(), 3u) << target << " -> " << seen.back();
    // A redirect to the very same target would send a client round in circles.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]) << target;
  }
}

// A trailing slash is kept, a missing leading one is added, and ".." stops at the root: in
// "/a/b/../../.." the first two steps remove b and a, and the third finds nothing left to remove.
TEST(Router, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/b/", "/a/b/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"a/b", "/a/b"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

}  // namespace
}  // namespace kova::api::server
