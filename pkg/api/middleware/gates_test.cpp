/*
 * Drives the gates in short chains, with requests built in memory and a recording writer that
 * keeps the answer. Storage is a set of closures over plain values, so a test chooses what a
 * lookup finds, makes it fail or counts the refreshes. Most rules are tables of cases run by
 * parameterised tests. Where a rule depends on the matched route, the chain leads to a real
 * router, because a gate learns a route's needs and path variables from there.
 */
#include "pkg/api/middleware/gates.h"

#include <gtest/gtest.h>

#include "pkg/api/server/http/testing.h"
#include "pkg/api/server/router.h"

namespace kova::api::middleware {
namespace {

using Clock = std::chrono::system_clock;

// The cookie a browser holds; the stored session holds another text (its digest).
constexpr const char* kCookie = "7f0c2a8e-0d7b-4c4e-9f59-3f3b0e6f1a11";

// A stored session and user, with counts of the refreshes.
struct Store {
  std::optional<kova::models::Session> session;
  std::optional<kova::models::User> user;
  // The first error fails the session lookup and the second the user lookup, so each failure can
  // be provoked alone.
  errors::error fail;
  errors::error fail_user;
  int refreshed = 0;

  // The closures hold this object's address, so the Store must stay in place for as long as a
  // chain built from them is used.
  SessionStore Gate() {
    return {
        [this](const context::Context&,
               const std::string& cookie) -> errors::Result<std::optional<kova::models::Session>> {
          if (fail) return fail;
          // The lookup is given the browser's value and compares it with kCookie; the text inside
          // the stored session differs and would not match.
          if (session && cookie == kCookie) return session;
          return std::optional<kova::models::Session>();
        },
        [this](const context::Context&, kova::models::Session s) -> errors::Result<kova::models::Session> {
          ++refreshed;
          // A fixed time makes the cookie's expiry predictable: 2030-01-01 00:00:00 plus the ttl
          // of 3600 s gives 01:00:00.
          s.CreatedAt = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};
          return s;
        },
        [this](const context::Context&, const std::string& id) -> errors::Result<std::optional<kova::models::User>> {
          if (fail_user) return fail_user;
          // The id asked for is the session's UserID, so a session that points to another user
          // behaves like one whose user was deleted.
          if (user && user->ID == id) return user;
          return std::optional<kova::models::User>();
        },
        std::chrono::seconds(3600)};
  }
};

// The session gates, then a handler that records the user it saw.
struct Gated {
  // Both texts stay empty unless the last handler runs, so an empty user after a refusal shows
  // that the request was stopped before it.
  std::string seenUser;
  std::string seenSession;
  http::HandlerPtr chain(Store& store) {
    // BlockUnsigned comes second because it reads the user that the cookie gate stores. The last
    // handler captures this object, which must therefore outlive the chain.
    return Chain({AuthenticateByCookie(store.Gate()), BlockUnsigned()},
                 http::HandlerFunc([this](http::ResponseWriter& w, http::Request& r) {
                   const auto* u = r.context.user.get();
                   seenUser = u ? u->ID : "";
                   seenSession = r.context.session_id;
                   EXPECT_EQ(w.Write("ok"), nullptr);
                 }));
  }
};

Store SignedIn() {
  Store s;
  // The creation time lies two hours back, so an expiry reckoned from it instead of from the
  // refreshed time could not give the cookie expected below.
  s.session = kova::models::Session{"sess0000000000000001", "stored-digest-of-the-cookie", "user0000000000000001",
                                    Clock::now() - std::chrono::hours(2)};
  s.user = kova::models::User{};
  s.user->ID = "user0000000000000001";
  s.user->IsAdmin = true;
  return s;
}

struct RefusedCase {
  std::string name;
  // Applied to a signed-in store before the request, so a case states just what sets it apart from
  // a request that would pass.
  std::function<void(Store&)> change;
  std::string cookie;  // empty: none sent
};

class SessionGateRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SessionGateRefuses, With401AndNoBody) {
  Store store = SignedIn();
  GetParam().change(store);
  Gated g;
  http::Request r("GET", "/api/users");
  if (!GetParam().cookie.empty()) r.headers.Set("Cookie", "session_token=" + GetParam().cookie);
  http::RecordingWriter w;
  g.chain(store)->ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(g.seenUser, "");
  // A refused request must not extend a session, not even in the case where the session is found
  // and only its user is missing.
  EXPECT_EQ(store.refreshed, 0);
}

// The first two cases leave the store whole and vary the cookie; the last two send the matching
// cookie and remove a record. "user_deleted" gets furthest: the session is found, the user is not,
// the request goes on unsigned and BlockUnsigned answers 401.
INSTANTIATE_TEST_SUITE_P(Gates, SessionGateRefuses,
                         ::testing::Values(RefusedCase{"no_cookie", [](Store&) {}, ""},
                                           RefusedCase{"unknown_session", [](Store&) {},
                                                       "5b1f7c1e-0000-4000-8000-000000000000"},
                                           RefusedCase{"session_deleted", [](Store& s) { s.session.reset(); },
                                                       "7f0c2a8e-0d7b-4c4e-9f59-3f3b0e6f1a11"},
                                           RefusedCase{"user_deleted", [](Store& s) { s.user.reset(); },
                                                       "7f0c2a8e-0d7b-4c4e-9f59-3f3b0e6f1a11"}),
                         [](const auto& info) { return info.param.name; });

TEST(SessionGate, SignedInRequestSeesItsUserAndRefreshesTheCookie) {
  Store store = SignedIn();
  Gated g;
  http::Request r("GET", "/api/users");
  // Another cookie stands first, so the gate has to find its own by name and not by position.
  r.headers.Set("Cookie", "other=1; session_token=7f0c2a8e-0d7b-4c4e-9f59-3f3b0e6f1a11");
  http::RecordingWriter w;
  g.chain(store)->ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(g.seenUser, "user0000000000000001");
  EXPECT_EQ(g.seenSession, "sess0000000000000001");
  EXPECT_EQ(store.refreshed, 1);
  // The cookie returns with the value that was sent, not with the stored text. HttpOnly and
  // SameSite come from http::SetCookie, since the gate passes it just the path and the expiry.
  EXPECT_EQ(w.headers.Get("Set-Cookie"),
            "session_token=7f0c2a8e-0d7b-4c4e-9f59-3f3b0e6f1a11; Path=/; Expires=Tue, 01 Jan 2030 01:00:00 GMT; "
            "HttpOnly; SameSite=Lax");
}

TEST(SessionGate, StorageFailureIsAPlainText500ForPeopleAndTheRouteIsNotCalled) {
  struct Case {
    const char* name;
    // A null error lets that lookup succeed, so the second case reaches the user lookup with a
    // session already found.
    errors::error session_fails, user_fails;
  } cases[] = {
      {"the session read names the database", errors::New("No suitable servers found: mongodb://db.local:27017"),
       nullptr},
      {"the user read fails with its trace", nullptr, errors::Wrap(errors::New("connection refused"))},
  };
  for (const auto& c : cases) {
    Store store = SignedIn();
    store.fail = c.session_fails;
    store.fail_user = c.user_fails;
    Gated g;
    http::Request r("GET", "/api/users");
    r.context.language = "de";
    r.headers.Set("Cookie", "session_token=7f0c2a8e-0d7b-4c4e-9f59-3f3b0e6f1a11");
    http::RecordingWriter w;
    g.chain(store)->ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 500) << c.name;
    // The body is compared whole, so neither the database address nor the trace may reach the
    // client. What it gets is the general text in the request's language, plus a newline.
    EXPECT_EQ(w.body, std::string(errors::cause::Text(errors::cause::InternalError, "de")) + "\n") << c.name;
    EXPECT_EQ(g.seenUser, "") << c.name;
  }
}

// A signed-in user; with `change` set he must still change the initial password.
MiddlewareHandler SignedInAs(bool change) {
  // Sets the user directly in the request context, the one place the password gate reads it from,
  // so these cases need no cookie and no store.
  return MiddlewareHandler([change](http::ResponseWriter& w, http::Request& r, http::Handler& next) -> errors::error {
    auto u = std::make_shared<kova::models::User>();
    u->ID = "user0000000000000001";
    u->IsPasswordChangeRequired = change;
    r.context.user = u;
    next.ServeHTTP(w, r);
    return nullptr;
  });
}

struct PasswordCase {
  std::string name;
  bool change;
  std::string method;
  std::string path;
  // Also selects the expected body: 403 means the refusal's JSON, any other status the text of the
  // route's handler.
  int status;
};

class InitialPassword : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(InitialPassword, LeavesOnlyTheRoutesOpenToHim) {
  const auto& c = GetParam();
  auto api = std::make_shared<server::Router>("/api");
  auto ok = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) { EXPECT_EQ(w.Write("ran"), nullptr); });
  api->Handle("/users/self", ok).Methods({"GET"}).BeforePasswordChange();
  api->Handle("/users/changePassword", ok).Methods({"PUT"}).BeforePasswordChange();
  api->Handle("/users", ok).Methods({"GET", "POST"});
  api->Handle("/ws", ok).Methods({"GET"}).WebSocket();
  // The router itself ends the chain, so the gate can ask it what the matched route needs before
  // that route runs.
  auto chain = Chain({SignedInAs(c.change), BlockUntilPasswordChanged()}, api);
  http::Request r(c.method, c.path);
  http::RecordingWriter w;
  chain->ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), c.status);
  if (c.status == 403) {
    // The JSON message shows that the refusal went through WriteAnswer; a gate that writes just a
    // status would leave the body empty.
    EXPECT_EQ(w.body, R"({"message":"Operation is not allowed"})");
  } else {
    EXPECT_EQ(w.body, "ran");
  }
}

// "/api/users" gives 200 or 403 for the same request depending on the user's flag alone. The
// socket case shows that marking a route as a WebSocket does not open it to a pending user; it
// needs no upgrade headers, as the gate answers before the route is reached.
INSTANTIATE_TEST_SUITE_P(Gates, InitialPassword,
                         ::testing::Values(PasswordCase{"changed_lists_users", false, "GET", "/api/users", 200},
                                           PasswordCase{"changed_creates_users", false, "POST", "/api/users", 200},
                                           PasswordCase{"pending_reads_himself", true, "GET", "/api/users/self", 200},
                                           PasswordCase{"pending_changes_it", true, "PUT", "/api/users/changePassword",
                                                        200},
                                           PasswordCase{"pending_lists_users", true, "GET", "/api/users", 403},
                                           PasswordCase{"pending_creates_users", true, "POST", "/api/users", 403},
                                           PasswordCase{"pending_opens_the_socket", true, "GET", "/api/ws", 403}),
                         [](const auto& info) { return info.param.name; });

struct SiteCase {
  std::string name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  bool passes;
};

class CrossSite : public ::testing::TestWithParam<SiteCase> {};

TEST_P(CrossSite, RefusesChangesFromOtherPages) {
  const auto& c = GetParam();
  bool ran = false;
  auto chain = Chain({BlockCrossSite()}, http::HandlerFunc([&](http::ResponseWriter&, http::Request&) { ran = true; }));
  http::Request r(c.method, "/api/users");
  // The authority that an "Origin" is compared with, port included.
  r.headers.Set("Host", "kova.local:5000");
  for (const auto& [k, v] : c.headers) r.headers.Set(k, v);
  http::RecordingWriter w;
  chain->ServeHTTP(w, r);
  // Both are checked because the handler writes nothing: the recorder then reports 200 by itself,
  // and only `ran` proves that the request got through.
  EXPECT_EQ(ran, c.passes);
  EXPECT_EQ(w.Status(), c.passes ? 200 : 403);
}

// "own_page_other_case" holds because host names compare without regard to case. "opaque_origin"
// sends the text "null", which is a present "Origin" that names no authority, so it is refused and
// not treated as missing. "reading_from_elsewhere" passes on its method alone, with the same
// foreign "Origin" that stops a POST.
INSTANTIATE_TEST_SUITE_P(
    Gates, CrossSite,
    ::testing::Values(SiteCase{"own_page", "POST", {{"Origin", "http://kova.local:5000"}}, true},
                      SiteCase{"own_page_other_case", "PUT", {{"Origin", "http://KOVA.local:5000"}}, true},
                      SiteCase{"other_site", "POST", {{"Origin", "http://evil.example"}}, false},
                      SiteCase{"other_port_of_the_host", "POST", {{"Origin", "http://kova.local:8080"}}, false},
                      SiteCase{"opaque_origin", "DELETE", {{"Origin", "null"}}, false},
                      SiteCase{"fetch_same_origin", "POST", {{"Sec-Fetch-Site", "same-origin"}}, true},
                      SiteCase{"fetch_typed_address", "POST", {{"Sec-Fetch-Site", "none"}}, true},
                      SiteCase{"fetch_same_site", "POST", {{"Sec-Fetch-Site", "same-site"}}, false},
                      SiteCase{"fetch_cross_site", "PUT", {{"Sec-Fetch-Site", "cross-site"}}, false},
                      SiteCase{"origin_decides_over_fetch_site",
                               "POST",
                               {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "same-origin"}},
                               false},
                      SiteCase{"no_browser", "POST", {}, true},
                      SiteCase{"reading_from_elsewhere", "GET", {{"Origin", "http://evil.example"}}, true}),
    [](const auto& info) { return info.param.name; });

TEST(SessionCookie, ClearingExpiresItAtTheEpoch) {
  http::RecordingWriter w;
  ClearSessionCookie(w);
  // The path must equal that of the cookie being cleared, since a browser keeps cookies of one
  // name under different paths apart.
  EXPECT_EQ(w.headers.Get("Set-Cookie"),
            "session_token=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax");
}

// Terminals by key: "key-a" is terminal "dev-a", "key-b" is "dev-b".
DeviceByKey Terminals(errors::error fail = nullptr) {
  return [fail = std::move(fail)](const context::Context&,
                                  const std::string& key) -> errors::Result<std::optional<kova::models::Device>> {
    // The failure is tested before the key, so it wins even for a key that a terminal holds.
    if (fail) return fail;
    for (auto [k, id] : {std::pair{"key-a", "dev-a"}, std::pair{"key-b", "dev-b"}}) {
      if (key == k) {
        kova::models::Device d;
        d.ID = id;
        // The gate compares this field with the key that was sent; left empty, it would turn every
        // found terminal into a 403.
        d.APIKey = k;
        return std::optional(d);
      }
    }
    return std::optional<kova::models::Device>();
  };
}

struct KeyCase {
  std::string name;
  std::string key;  // empty: no header
  std::string path;
  int status;
  // Null means that the lookup works, so only the storage case has to name an error.
  errors::error fail = nullptr;
};

class KeyGate : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyGate, AdmitsOnlyTheNamedTerminalsOwnKey) {
  const auto& c = GetParam();
  server::Router callbacks;
  // Use places the gate inside the router, where it runs on a matched route and finds the path's
  // deviceID. In the outer chain it would run before the match, see no deviceID and let the
  // request pass.
  callbacks.Use({BlockForeignDevice()});
  auto ok = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) { EXPECT_EQ(w.Write("ran"), nullptr); });
  callbacks.Handle("/api/callbacks/{deviceID}/health", ok);
  callbacks.Handle("/api/callbacks/capture-biometrics", ok);
  // A lambda leads to the router because Chain takes a shared handler and the router is a local
  // object. The key is thus checked before a route is matched.
  auto chain = Chain({BlockWithoutAPIKey(Terminals(c.fail))},
                     http::HandlerFunc([&](http::ResponseWriter& w, http::Request& r) { callbacks.ServeHTTP(w, r); }));
  http::Request r("GET", c.path);
  // The spelling differs from the gate's "x-api-key" on purpose of the rule that header names
  // match without regard to case.
  if (!c.key.empty()) r.headers.Set("X-Api-Key", c.key);
  http::RecordingWriter w;
  chain->ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), c.status);
  // The 401 and 403 answers must have no body; the text of the 500 is not compared here.
  if (c.status == 200) {
    EXPECT_EQ(w.body, "ran");
  } else if (c.status != 500) {
    EXPECT_EQ(w.body, "");
  }
}

// "unknown" and "other_terminals" both end in 403, but at different gates: "key-z" belongs to no
// terminal and stops at the key gate, while "key-b" passes it and stops at the path gate, as
// "dev-b" is not "dev-a". With "path_names_none" the same "key-b" gets through, because the path
// has no deviceID to compare.
INSTANTIATE_TEST_SUITE_P(Gates, KeyGate,
                         ::testing::Values(KeyCase{"missing", "", "/api/callbacks/dev-a/health", 401},
                                           KeyCase{"unknown", "key-z", "/api/callbacks/dev-a/health", 403},
                                           KeyCase{"other_terminals", "key-b", "/api/callbacks/dev-a/health", 403},
                                           KeyCase{"own", "key-a", "/api/callbacks/dev-a/health", 200},
                                           KeyCase{"path_names_none", "key-b", "/api/callbacks/capture-biometrics",
                                                   200},
                                           KeyCase{"storage_failure", "key-a", "/api/callbacks/dev-a/health", 500,
                                                   errors::New("connection refused")}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kova::api::middleware
