#pragma once
// Configuration template routes: create, list, read and delete templates.
#include <memory>

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/device_config.h"
#include "pkg/component/devices.h"
#include "pkg/component/validator.h"
#include "pkg/logger/logger.h"

namespace kova::api::handlers::http {

// Page size of the template list when the query gives none.
inline constexpr std::int64_t kConfigTemplatesDefaultSize = 20;

struct ConfigTemplatesDeps {
  component::DeviceConfigComponentPtr templates;
  component::DevicesComponentPtr devices;
  component::ValidatorComponentPtr validator;
  logger::LoggerPtr logger;
};

class ConfigTemplatesHandler {
 public:
  explicit ConfigTemplatesHandler(ConfigTemplatesDeps deps) : d_(std::move(deps)) {}

  // POST "/api/devices/config/templates".
  responses::ProducerPtr CreateConfigTemplate(web::ResponseWriter& w, web::Request& r);
  // GET "/api/devices/config/templates": one page, the name searched literally without regard to case.
  responses::ProducerPtr GetConfigTemplatesList(web::ResponseWriter& w, web::Request& r);
  // GET "/api/devices/config/templates/{deviceID}" (the variable holds a template id).
  responses::ProducerPtr GetConfigTemplate(web::ResponseWriter& w, web::Request& r);
  // DELETE "/api/devices/config/templates/{deviceID}": the links to it go first.
  responses::ProducerPtr DeleteConfigTemplate(web::ResponseWriter& w, web::Request& r);

 private:
  ConfigTemplatesDeps d_;
};

server::RouteTable RegisterConfigTemplatesHandlers(std::shared_ptr<ConfigTemplatesHandler> handler);

}  // namespace kova::api::handlers::http
