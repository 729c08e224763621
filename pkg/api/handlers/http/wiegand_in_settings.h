/*
 * Declares the handler behind the Wiegand format routes, the bundle of components it works with
 * and the function that puts it on the API router. The public methods are bound to routes; the
 * private ones do the work of the changing requests and report back through reference parameters,
 * which the public ones then audit.
 */
#pragma once
// Wiegand input format routes and the read of the Wiegand output default.
#include <memory>

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/audit_logs.h"
#include "pkg/component/devices.h"
#include "pkg/component/system_settings.h"
#include "pkg/component/users.h"
#include "pkg/component/validator.h"
#include "pkg/component/wiegand_in_settings.h"
#include "pkg/integrations/integrator.h"
#include "pkg/logger/logger.h"

namespace kova::api::handlers::http {

// Page size of the format list when the query gives none.
inline constexpr std::int64_t kWiegandInDefaultSize = 9999;

// Passed as one value so that the constructor keeps a single parameter. The handler calls these
// pointers without checking them, so those its routes use must be set.
struct WiegandInSettingsDeps {
  component::AuditLogsComponentPtr audit;
  component::WiegandInSettingsComponentPtr formats;
  component::SystemSettingsPtr settings;
  component::UsersComponentPtr users;
  component::DevicesComponentPtr devices;
  component::ValidatorComponentPtr validator;
  integrations::IntegratorPtr integrator;
  logger::LoggerPtr logger;
};

// Keeps no state between requests apart from its dependencies; whatever a request gathers lives in
// local variables of the public method.
class WiegandInSettingsHandler {
 public:
  explicit WiegandInSettingsHandler(WiegandInSettingsDeps deps) : d_(std::move(deps)) {}

  // POST "/api/wiegand/in".
  responses::ProducerPtr Create(web::ResponseWriter& w, web::Request& r);
  // GET "/api/wiegand/in".
  responses::ProducerPtr List(web::ResponseWriter& w, web::Request& r);
  // GET "/api/wiegand/in/{id}".
  responses::ProducerPtr GetOne(web::ResponseWriter& w, web::Request& r);
  // PUT "/api/wiegand/in/{id}".
  responses::ProducerPtr Update(web::ResponseWriter& w, web::Request& r);
  // DELETE "/api/wiegand/in/{id}".
  responses::ProducerPtr Delete(web::ResponseWriter& w, web::Request& r);
  // GET "/api/wiegand/out/default".
  responses::ProducerPtr GetWiegandOutDefault(web::ResponseWriter& w, web::Request& r);

 private:
  // The format is an output: it starts empty and is filled from the request, then given its ID
  // once stored.
  responses::ProducerPtr create(const context::Context& ctx, web::Request& r, kova::models::WiegandInSettings& format);
  // The caller sets change beforehand, and it keeps that value if the body is refused or the
  // update fails.
  responses::ProducerPtr update(const context::Context& ctx, web::Request& r, component::WiegandInChange& change);
  // Sets found as soon as the format is read, so it can hold a value although the deletion was
  // refused.
  responses::ProducerPtr remove(const context::Context& ctx, const std::string& id,
                                std::optional<kova::models::WiegandInSettings>& found);
  // 5016 when an activated terminal selects the format, 4016 when one is offline.
  responses::ProducerPtr checkTerminals(const context::Context& ctx, const std::string& id);
  // Call it last, as it reads the outcome from the finished answer.
  void audit(const context::Context& ctx, const kova::models::Resourcer& resource,
             const component::AuditValue& old_value, const component::AuditValue& new_value,
             const kova::models::AuditAction& action, const responses::ProducerPtr& answer);

  WiegandInSettingsDeps d_;
};

server::RouteTable RegisterWiegandInSettingsHandlers(std::shared_ptr<WiegandInSettingsHandler> handler);

}  // namespace kova::api::handlers::http
