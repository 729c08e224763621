#include "pkg/api/server/routes/routes.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/handlers/http/swagger.h"
#include "pkg/logger/testing.h"

namespace kova::api::server::routes {
namespace {

using handlers::http::RouteKey;

// Every (method, template) that a set of route tables registers on a root and a second router.
void Collect(const std::vector<RouteTable>& tables, const std::string& second_prefix, std::vector<RouteKey>& keys) {
  Router root;
  Router second(second_prefix);
  for (const auto& table : tables) table(root, second);
  for (const Router* r : {&root, &second}) {
    for (const auto& route : r->Routes()) {
      if (route.methods.empty()) keys.push_back({"GET", route.path});
      for (const auto& m : route.methods) keys.push_back({m, route.path});
    }
  }
}

TEST(Routes, TheApiDescriptionDescribesExactlyTheRegisteredRoutes) {
  component::Handlers h{component::Components(), std::make_shared<logger::RecordingLogger>()};
  std::vector<RouteKey> keys{{"GET", "/swagger"}};
  Collect(Main(h).tables, "/api", keys);
  Collect(Secure(h).tables, "/api", keys);
  ASSERT_GT(keys.size(), 1u);

  std::ifstream in(KOVA_SWAGGER_FILE);
  ASSERT_TRUE(in) << KOVA_SWAGGER_FILE;
  std::stringstream yaml;
  yaml << in.rdbuf();
  EXPECT_THAT(handlers::http::MissingFromSwagger(yaml.str(), keys), ::testing::IsEmpty()) << "not described";
  EXPECT_THAT(handlers::http::UnservedInSwagger(yaml.str(), keys), ::testing::IsEmpty()) << "described, not served";
}

}  // namespace
}  // namespace kova::api::server::routes
