#pragma once
// The route tables of both listeners, one registration function per area.
#include "pkg/api/server/routers.h"
#include "pkg/component/components.h"

namespace kova::api::server::routes {

// The main router's routes: the public ones, the areas on the API subrouter, the browser app.
MainRoutes Main(const component::Handlers& h);
// The secure router's routes: check-in and the terminal callbacks.
SecureRoutes Secure(const component::Handlers& h);

}  // namespace kova::api::server::routes
