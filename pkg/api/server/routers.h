#pragma once
// The main router behind the plain listener and the secure router behind the HTTPS listener.
#include <functional>
#include <memory>
#include <vector>

#include "pkg/api/middleware/handlers.h"
#include "pkg/api/server/router.h"

namespace kova::api::server {

// Registers an area's routes: public ones on the root router, the others on the second router
// (the API subrouter bound to "/api", or the callback router of the secure listener).
using RouteTable = std::function<void(Router& root, Router& second)>;

struct MainRoutes {
  http::HandlerPtr swagger;        // GET "/swagger"
  std::vector<RouteTable> tables;  // in registration order
  // The session gates in front of the API subrouter: the cookie gate, then the unsigned block.
  std::vector<middleware::MiddlewareHandler> gates;
  // Steps on every matched route (the cross-site refusal).
  std::vector<middleware::MiddlewareHandler> matched;
  http::HandlerPtr files;  // every other path: the browser application
};

struct SecureRoutes {
  std::vector<RouteTable> tables;  // in registration order
  // The API-key gate in front of the callback router.
  std::vector<middleware::MiddlewareHandler> gates;
  // Steps on every matched callback route (the key's terminal against the path's).
  std::vector<middleware::MiddlewareHandler> matched;
};

// "/swagger", the tables' public routes, then prefix "/api" through the gates to the API
// subrouter (strict slash), then prefix "/" to the file server.
std::shared_ptr<Router> CreateRouter(const MainRoutes& routes);
// The tables' public routes, then prefix "/api" through the gates to the callback router
// (strict slash); nothing else is served.
std::shared_ptr<Router> CreateSecureRouter(const SecureRoutes& routes);

}  // namespace kova::api::server
