/*
 * Assembles the two routers from their route sets. Routes are tried in the order they were added,
 * so each function puts the tables' routes first and the catch-all prefixes last.
 */
#include "pkg/api/server/routers.h"

namespace kova::api::server {

std::shared_ptr<Router> CreateRouter(const MainRoutes& routes) {
  auto root = std::make_shared<Router>();
  root->Use(routes.matched);
  auto api = std::make_shared<Router>("/api");
  api->StrictSlash(true);
  if (routes.swagger) root->Handle("/swagger", routes.swagger).Methods({"GET"}).Quick();
  // Has to run before the "/api" prefix is added, or public routes such as "/api/login" would end
  // at the gates.
  for (const auto& table : routes.tables) table(*root, *api);
  root->PathPrefix("/api", middleware::Chain(routes.gates, api));
  if (routes.files) root->PathPrefix("/", routes.files).Quick();
  return root;
}

std::shared_ptr<Router> CreateSecureRouter(const SecureRoutes& routes) {
  auto root = std::make_shared<Router>();
  auto callbacks = std::make_shared<Router>();
  callbacks->StrictSlash(true);
  // Set on the callback router and not on root, so the public routes skip these steps.
  callbacks->Use(routes.matched);
  for (const auto& table : routes.tables) table(*root, *callbacks);
  root->PathPrefix("/api", middleware::Chain(routes.gates, callbacks));
  return root;
}

}  // namespace kova::api::server
