#pragma once
// Terminal configuration routes: one section of one terminal, or its whole configuration.
#include <memory>

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/audit_logs.h"
#include "pkg/component/device_sections.h"
#include "pkg/component/validator.h"
#include "pkg/logger/logger.h"

namespace kova::api::handlers::http {

class DeviceSectionsHandler {
 public:
  DeviceSectionsHandler(component::DeviceSectionsComponentPtr sections, component::ValidatorComponentPtr validator,
                        component::AuditLogsComponentPtr audit, logger::LoggerPtr logger)
      : sections_(std::move(sections)),
        validator_(std::move(validator)),
        audit_(std::move(audit)),
        logger_(std::move(logger)) {}

  // PUT "/api/devices/{deviceID}/config/display", ".../language", ".../volume": 200 with the body.
  responses::ProducerPtr UpdateDisplayConfig(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr UpdateLanguageConfig(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr UpdateVolumeConfig(web::ResponseWriter& w, web::Request& r);
  // PUT ".../config/network": 200 with the configuration sent or kept.
  responses::ProducerPtr UpdateNetworkConfig(web::ResponseWriter& w, web::Request& r);
  // GET and PUT ".../config/fakeEyeDetection": every failure of the service is 500.
  responses::ProducerPtr GetFakeEyeDetection(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr UpdateFakeEyeDetection(web::ResponseWriter& w, web::Request& r);
  // GET and PUT ".../config/date-time": no such terminal is 404, any other failure 500.
  responses::ProducerPtr GetDateTimeConfig(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr UpdateDateTimeConfig(web::ResponseWriter& w, web::Request& r);
  // PUT ".../config/all": the checked body, section by section.
  responses::ProducerPtr UpdateAllConfigs(web::ResponseWriter& w, web::Request& r);
  // PUT ".../config": the body unchecked, in one call; the template link is removed.
  responses::ProducerPtr ImportConfig(web::ResponseWriter& w, web::Request& r);

 private:
  template <class Req>
  responses::ProducerPtr section(web::Request& r, errors::error (component::DeviceSectionsComponent::*update)(
                                                      const context::Context&, const std::string&, const Req&));
  responses::ProducerPtr whole(
      web::Request& r, bool check,
      errors::error (component::DeviceSectionsComponent::*apply)(const context::Context&, const std::string&,
                                                                 const api::models::UpdateDeviceConfigRequest&));
  // The "modify_device" entry of a request refused before the terminal was looked up.
  void refused(const context::Context& ctx, const kova::models::Resourcer& resource,
               const component::AuditValue& old_value, const component::AuditValue& new_value);

  component::DeviceSectionsComponentPtr sections_;
  component::ValidatorComponentPtr validator_;
  component::AuditLogsComponentPtr audit_;
  logger::LoggerPtr logger_;
};

server::RouteTable RegisterDeviceSectionsHandlers(std::shared_ptr<DeviceSectionsHandler> handler);

}  // namespace kova::api::handlers::http
