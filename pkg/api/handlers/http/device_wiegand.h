#pragma once
// A terminal's own Wiegand setting: PUT "/api/devices/{deviceID}/config/wiegand".
#include <memory>

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/device_wiegand.h"
#include "pkg/component/validator.h"

namespace kova::api::handlers::http {

class DeviceWiegandHandler {
 public:
  DeviceWiegandHandler(component::DeviceWiegandComponentPtr wiegand, component::ValidatorComponentPtr validator)
      : wiegand_(std::move(wiegand)), validator_(std::move(validator)) {}

  // 200 with the setting sent; 404 for an unknown terminal, 400 for a refused body or an
  // offline terminal.
  responses::ProducerPtr UpdateWiegandConfig(web::ResponseWriter& w, web::Request& r);

 private:
  component::DeviceWiegandComponentPtr wiegand_;
  component::ValidatorComponentPtr validator_;
};

server::RouteTable RegisterDeviceWiegandHandlers(std::shared_ptr<DeviceWiegandHandler> handler);

}  // namespace kova::api::handlers::http
