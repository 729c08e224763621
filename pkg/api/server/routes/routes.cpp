#include "pkg/api/server/routes/routes.h"

namespace kova::api::server::routes {

MainRoutes Main(const component::Handlers&) { return MainRoutes{}; }

SecureRoutes Secure(const component::Handlers&) { return SecureRoutes{}; }

}  // namespace kova::api::server::routes
