#pragma once
// Terminal routes: the list of terminals.
#include <memory>

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/devices.h"
#include "pkg/component/validator.h"
#include "pkg/logger/logger.h"

namespace kova::api::handlers::http {

// Page size of the terminal list when the query gives none.
inline constexpr std::int64_t kDevicesDefaultSize = 20;

class DeviceHandler {
 public:
  DeviceHandler(component::DevicesComponentPtr devices, component::ValidatorComponentPtr validator,
                logger::LoggerPtr logger)
      : devices_(std::move(devices)), validator_(std::move(validator)), logger_(std::move(logger)) {}

  // GET "/api/devices": one page of terminals, searched literally and without regard to case.
  responses::ProducerPtr List(web::ResponseWriter& w, web::Request& r);
  // GET "/api/devices/enrolment": the activated, online terminals that can capture biometrics.
  responses::ProducerPtr EnrolmentDevicesList(web::ResponseWriter& w, web::Request& r);

 private:
  component::DevicesComponentPtr devices_;
  component::ValidatorComponentPtr validator_;
  logger::LoggerPtr logger_;
};

server::RouteTable RegisterDeviceHandlers(std::shared_ptr<DeviceHandler> handler);
// The enrolment list; registered before routes with a terminal id in the path.
server::RouteTable RegisterEnrolmentHandlers(std::shared_ptr<DeviceHandler> handler);

}  // namespace kova::api::handlers::http
