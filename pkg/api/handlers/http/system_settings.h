#pragma once
// System settings routes: the settings document, the logo, the user field names, the database
// passphrase, the replica password and the Wiegand output settings.
#include <memory>

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/audit_logs.h"
#include "pkg/component/system_settings.h"
#include "pkg/component/validator.h"
#include "pkg/logger/logger.h"

namespace kova::api::handlers::http {

class SystemSettingsHandler {
 public:
  SystemSettingsHandler(component::SystemSettingsPtr settings, component::ValidatorComponentPtr validator,
                        component::AuditLogsComponentPtr audit, logger::LoggerPtr logger)
      : settings_(std::move(settings)),
        validator_(std::move(validator)),
        audit_(std::move(audit)),
        logger_(std::move(logger)) {}

  responses::ProducerPtr GetSystemSettings(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr SetSystemSettings(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr GetCompanyLogo(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr GetUserFieldsSettings(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr SetUserFieldsSettings(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr GetPassphrase(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr ChangeReplicaPassword(web::ResponseWriter& w, web::Request& r);
  // GET and PUT "/api/wiegand/out" (wiegand_out_settings.cpp).
  responses::ProducerPtr GetWiegandOutSettings(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr SetWiegandOutSettings(web::ResponseWriter& w, web::Request& r);

 private:
  component::SystemSettingsPtr settings_;
  component::ValidatorComponentPtr validator_;
  component::AuditLogsComponentPtr audit_;
  logger::LoggerPtr logger_;
};

// Registers the settings routes on the "/api" router.
server::RouteTable RegisterSystemSettingsHandlers(std::shared_ptr<SystemSettingsHandler> handler);

}  // namespace kova::api::handlers::http
