#include "pkg/api/server/routes/routes.h"

#include "pkg/api/handlers/http/app.h"
#include "pkg/api/handlers/http/swagger.h"
#include "pkg/api/handlers/http/version.h"

namespace kova::api::server::routes {

namespace web = api::handlers::http;

MainRoutes Main(const component::Handlers& h) {
  MainRoutes m;
  m.swagger = web::SwaggerRoute(std::make_shared<web::SwaggerHandler>(h.logger));
  m.tables.push_back(
      web::RegisterSemVerHandlers(std::make_shared<web::SemVerHandler>(h.components.Version(), h.logger)));
  m.files = web::FileServer(web::FileStore::Embedded());
  return m;
}

SecureRoutes Secure(const component::Handlers&) { return SecureRoutes{}; }

}  // namespace kova::api::server::routes
