#pragma once
// Terminal record routes: opening one terminal with its live configuration, linking it to a
// configuration template, renaming it, and deleting one or many terminals.
#include <memory>

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/audit_logs.h"
#include "pkg/component/device_config.h"
#include "pkg/component/device_view.h"
#include "pkg/component/devices.h"
#include "pkg/component/validator.h"
#include "pkg/logger/logger.h"

namespace kova::api::handlers::http {

struct DeviceRecordsDeps {
  component::DevicesComponentPtr devices;
  component::DeviceViewComponentPtr view;
  component::DeviceConfigComponentPtr templates;
  component::AuditLogsComponentPtr audit;
  component::ValidatorComponentPtr validator;
  logger::LoggerPtr logger;
};

class DeviceRecordsHandler {
 public:
  explicit DeviceRecordsHandler(DeviceRecordsDeps deps) : d_(std::move(deps)) {}

  // GET "/api/devices/{deviceID}": the record with the configuration read from the terminal.
  responses::ProducerPtr GetByID(web::ResponseWriter& w, web::Request& r);
  // PUT "/api/devices/{deviceID}": links the terminal to a template, or unlinks it.
  responses::ProducerPtr Update(web::ResponseWriter& w, web::Request& r);
  // PUT "/api/devices/{deviceID}/name".
  responses::ProducerPtr UpdateDeviceName(web::ResponseWriter& w, web::Request& r);
  // DELETE "/api/devices/{deviceID}".
  responses::ProducerPtr Delete(web::ResponseWriter& w, web::Request& r);
  // POST "/api/devices/deleteMany": 206 when some ids named no terminal.
  responses::ProducerPtr DeleteMany(web::ResponseWriter& w, web::Request& r);

 private:
  responses::ProducerPtr link(const context::Context& ctx, web::Request& r, std::optional<kova::models::Device>& before,
                              std::optional<kova::models::Device>& after);
  responses::ProducerPtr rename(const context::Context& ctx, web::Request& r, std::string& requested,
                                std::optional<kova::models::Device>& before);
  responses::ProducerPtr remove(const context::Context& ctx, const std::string& id,
                                std::optional<kova::models::Device>& found);
  void audit(const context::Context& ctx, const kova::models::Device* device, const component::AuditValue& old_value,
             const component::AuditValue& new_value, const kova::models::AuditAction& action,
             const kova::models::Result& result);

  DeviceRecordsDeps d_;
};

// Register after every literal route under "/api/devices/" that a GET, PUT or DELETE of
// "/api/devices/{deviceID}" would also match ("/api/devices/enrolment").
server::RouteTable RegisterDeviceRecordsHandlers(std::shared_ptr<DeviceRecordsHandler> handler);

}  // namespace kova::api::handlers::http
