/*
 * Checks the real route tables as a whole, so that a newly added route is covered without a test
 * of its own. The first test compares what the tables register with the API description, in both
 * directions. The other two list the gated routes by running the tables on throwaway routers, then
 * send each one to the assembled router and expect a refusal. GatedServer supplies components over
 * mocked storage for that, and Fill turns templates into paths that can be requested.
 */
#include "pkg/api/server/routes/routes.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/handlers/http/swagger.h"
#include "pkg/api/server/http/testing.h"
#include "pkg/dal/mgo/mocks_devices.h"
#include "pkg/dal/mgo/mocks_users.h"
#include "pkg/logger/testing.h"

namespace kova::api::server::routes {
namespace {

using handlers::http::RouteKey;

// Every (method, template) that a set of route tables registers on a root and a second router.
void Collect(const std::vector<RouteTable>& tables, const std::string& second_prefix, std::vector<RouteKey>& keys) {
  // These routers only record what is registered and never serve a request. The prefix given to
  // the second one makes its routes report whole paths, in the form the API description uses.
  Router root;
  Router second(second_prefix);
  for (const auto& table : tables) table(root, second);
  for (const Router* r : {&root, &second}) {
    for (const auto& route : r->Routes()) {
      // A route without a method list is entered once, as GET, so that it is not lost from the
      // comparison.
      if (route.methods.empty()) keys.push_back({"GET", route.path});
      for (const auto& m : route.methods) keys.push_back({m, route.path});
    }
  }
}

TEST(Routes, TheApiDescriptionDescribesExactlyTheRegisteredRoutes) {
  // Empty components are enough, because the handlers are only constructed and registered here and
  // none is called.
  component::Handlers h{component::Components(), std::make_shared<logger::RecordingLogger>()};
  // Entered by hand, since the swagger route is a field of its own in MainRoutes and not part of
  // the tables.
  std::vector<RouteKey> keys{{"GET", "/swagger"}};
  Collect(Main(h).tables, "/api", keys);
  // The callback router of the secure listener sees whole paths.
  Collect(Secure(h).tables, "", keys);
  // One key is there from the start, so only a larger count shows that the tables registered
  // something.
  ASSERT_GT(keys.size(), 1u);

  std::ifstream in(KOVA_SWAGGER_FILE);
  ASSERT_TRUE(in) << KOVA_SWAGGER_FILE;
  std::stringstream yaml;
  yaml << in.rdbuf();
  EXPECT_THAT(handlers::http::MissingFromSwagger(yaml.str(), keys), ::testing::IsEmpty()) << "not described";
  EXPECT_THAT(handlers::http::UnservedInSwagger(yaml.str(), keys), ::testing::IsEmpty()) << "described, not served";
}

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Components over a storage that holds no session and one terminal per key "key-<id>".
struct GatedServer {
  // NiceMock lets calls without a set behaviour pass quietly with default values, so only the
  // lookups that matter to the gates are spelled out below.
  std::shared_ptr<NiceMock<dal::mgo::MockPersistent>> storage = std::make_shared<NiceMock<dal::mgo::MockPersistent>>();
  std::shared_ptr<NiceMock<dal::mgo::MockSessionsRepository>> sessions =
      std::make_shared<NiceMock<dal::mgo::MockSessionsRepository>>();
  std::shared_ptr<NiceMock<dal::mgo::MockDevicesRepository>> devices =
      std::make_shared<NiceMock<dal::mgo::MockDevicesRepository>>();
  component::Handlers h;

  GatedServer() {
    ON_CALL(*storage, Sessions()).WillByDefault(Return(sessions));
    ON_CALL(*storage, Devices()).WillByDefault(Return(devices));
    // A successful lookup that finds nothing, not a failure: every cookie therefore names an
    // unknown session.
    ON_CALL(*sessions, FindOne(_, _, _))
        .WillByDefault(
            Return(errors::Result<std::optional<kova::models::Session>>(std::optional<kova::models::Session>())));
    ON_CALL(*devices, FindOne(_, _)).WillByDefault([](const auto&, const dal::mgo::Filter& f) {
      // The key gate asks by "apiKey": answer with the terminal the key names.
      const auto text = f.BsonM().RelaxedJson();
      std::optional<kova::models::Device> d;
      // Looks for "key-" followed by lower-case letters anywhere in the filter's text. With key-b
      // in it, the letters run from at + 4 to end and the terminal gets the ID "b". A key such as
      // "unknown" has no such piece, so no terminal is found.
      for (auto at = text.find("key-"); at != std::string::npos && !d; at = text.find("key-", at + 1)) {
        auto end = at + 4;
        while (end < text.size() && text[end] >= 'a' && text[end] <= 'z') ++end;
        // A bare "key-" names no terminal, so the search goes on behind it.
        if (end == at + 4) continue;
        d.emplace();
        d->ID = text.substr(at + 4, end - at - 4);
        d->APIKey = "key-" + d->ID;
      }
      return errors::Result<std::optional<kova::models::Device>>(d);
    });
    component::Facilities f;
    f.storage = storage;
    f.logger = std::make_shared<logger::RecordingLogger>();
    h = {component::NewComponents(f), f.logger};
  }
};

// A path for a template: every variable filled with `value`.
std::string Fill(const std::string& path, const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A brace that is never closed is copied as an ordinary character.
    const auto close = path[i] == '{' ? path.find('}', i) : std::string::npos;
    if (close == std::string::npos) {
      out += path[i];
    } else {
      out += value;
      // The loop's own increment then steps past the closing brace:
      // "/api/users/{userID}/avatar/{size}" filled with "x" gives "/api/users/x/avatar/x".
      i = close;
    }
  }
  return out;
}

// Also expects an empty body, so it suits refusals only: a handler that was reached and wrote
// something fails the test even if the status happened to fit.
int Status(Router& router, const std::string& method, const std::string& path,
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  http::Request r(method, path);
  for (auto& [k, v] : headers) r.headers.Set(k, v);
  http::RecordingWriter w;
  router.ServeHTTP(w, r);
  EXPECT_EQ(w.body, "") << method << " " << path;
  return w.Status();
}

// Each route is tried without a cookie and then with a well-formed one for which the storage holds
// no session; both have to end in 401.
TEST(Routes, EveryApiRouteNeedsASession) {
  GatedServer s;
  auto routes = Main(s.h);
  std::vector<RouteKey> gated;
  Router root;
  Router api("/api");
  // The tables run twice in this test: here to list the paths, and again inside CreateRouter for
  // the router that is asked.
  for (const auto& table : routes.tables) table(root, api);
  for (const auto& route : api.Routes()) {
    for (const auto& m : route.methods) gated.push_back({m, route.path});
  }
  // Keeps the loops below from passing on an empty list, and makes sure that the websocket route
  // is among those checked.
  ASSERT_THAT(gated, ::testing::Contains(RouteKey{"GET", "/api/ws"}));

  auto router = CreateRouter(routes);
  for (const auto& [method, path] : gated) {
    EXPECT_EQ(Status(*router, method, Fill(path, "x")), 401) << method << " " << path;
    EXPECT_EQ(
        Status(*router, method, Fill(path, "x"), {{"Cookie", "session_token=5b1f7c1e-0d7b-4c4e-9f59-3f3b0e6f1a11"}}),
        401)
        << method << " " << path;
  }
}

// Three refusals are told apart: no key is 401, an unknown key is 403, and a valid key of another
// terminal is 403 as well.
TEST(Routes, EveryCallbackRouteNeedsItsTerminalsKey) {
  GatedServer s;
  auto routes = Secure(s.h);
  Router root;
  Router callbacks;
  for (const auto& table : routes.tables) table(root, callbacks);
  auto router = CreateSecureRouter(routes);
  for (const auto& route : callbacks.Routes()) {
    for (const auto& method : route.methods) {
      // The path names terminal "a", so "key-b" below passes the key gate as terminal "b" and has
      // to be stopped by the comparison with the path.
      const std::string path = Fill(route.path, "a");
      EXPECT_EQ(Status(*router, method, path), 401) << method << " " << path;
      EXPECT_EQ(Status(*router, method, path, {{"x-api-key", "unknown"}}), 403) << method << " " << path;
      // Without a terminal in the path there is nothing to compare the key's owner with, so the
      // third check does not apply.
      if (route.path.find("{deviceID}") != std::string::npos) {
        EXPECT_EQ(Status(*router, method, path, {{"x-api-key", "key-b"}}), 403) << method << " " << path;
      }
    }
  }
}

}  // namespace
}  // namespace kova::api::server::routes
