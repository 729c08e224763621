#pragma once
// Terminal action routes: rebooting terminals and locating one.
#include <memory>

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/device_actions.h"
#include "pkg/component/validator.h"

namespace kova::api::handlers::http {

class DeviceActionsHandler {
 public:
  DeviceActionsHandler(component::DeviceActionsComponentPtr actions, component::ValidatorComponentPtr validator)
      : actions_(std::move(actions)), validator_(std::move(validator)) {}

  // POST "/api/devices/reboot": answers once every reboot is scheduled, not when done.
  responses::ProducerPtr Reboot(web::ResponseWriter& w, web::Request& r);
  // POST "/api/devices/{deviceID}/locate".
  responses::ProducerPtr Locate(web::ResponseWriter& w, web::Request& r);

 private:
  component::DeviceActionsComponentPtr actions_;
  component::ValidatorComponentPtr validator_;
};

server::RouteTable RegisterDeviceActionsHandlers(std::shared_ptr<DeviceActionsHandler> handler);

}  // namespace kova::api::handlers::http
