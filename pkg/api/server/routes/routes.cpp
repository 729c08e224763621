/*
 * Builds the HTTP handlers out of the shared components and packs them into the route sets from
 * which the two routers are made. Main and Secure only fill in a description: each table is a
 * function that registers its routes later, when CreateRouter or CreateSecureRouter calls it. The
 * order in which tables are pushed is the order in which their routes are tried. The helpers
 * before them adapt the stores to the callables that the gates expect, and turn settings into the
 * limits of the firmware handler.
 */
#include "pkg/api/server/routes/routes.h"

#include <algorithm>
#include <chrono>

#include "pkg/api/handlers/http/app.h"
#include "pkg/api/handlers/http/auth.h"
#include "pkg/api/handlers/http/callbacks.h"
#include "pkg/api/handlers/http/dashboard/dashboard.h"
#include "pkg/api/handlers/http/device_actions.h"
#include "pkg/api/handlers/http/device_activation.h"
#include "pkg/api/handlers/http/device_bulk_config.h"
#include "pkg/api/handlers/http/device_firmware.h"
#include "pkg/api/handlers/http/device_records.h"
#include "pkg/api/handlers/http/device_sections.h"
#include "pkg/api/handlers/http/device_templates.h"
#include "pkg/api/handlers/http/device_wiegand.h"
#include "pkg/api/handlers/http/devices.h"
#include "pkg/api/handlers/http/logs/logs.h"
#include "pkg/api/handlers/http/swagger.h"
#include "pkg/api/handlers/http/system_settings.h"
#include "pkg/api/handlers/http/users.h"
#include "pkg/api/handlers/http/version.h"
#include "pkg/api/handlers/http/wiegand_in_settings.h"
#include "pkg/api/handlers/ws/ws.h"
#include "pkg/api/middleware/gates.h"
#include "pkg/config/config.h"
#include "pkg/dal/queries/filter/filter.h"

namespace kova::api::server::routes {

namespace web = api::handlers::http;
namespace filter = dal::queries::filter;

namespace {

// Gives the cookie gate just the calls it needs and not the whole component set. The lambdas hold
// copies of the two handles, not references to c, so they stay usable after this function has
// returned.
middleware::SessionStore SessionStore(const component::Components& c) {
  const auto& sessions = c.Sessions();
  const auto& users = c.Users();
  // The fields are filled by position: read a session, update it, find its user, lifetime. The
  // lifetime is taken from the settings in seconds when the routes are built, so a later change of
  // the setting does not reach this store.
  return {
      [sessions](const context::Context& ctx, const std::string& cookie) { return sessions->Get(ctx, cookie); },
      [sessions](const context::Context& ctx, kova::models::Session s) { return sessions->Update(ctx, std::move(s)); },
      [users](const context::Context& ctx, const std::string& id) { return users->GetOne(ctx, filter::ByID(id)); },
      std::chrono::seconds(config::Env().SessionTTL)};
}

// The lookup behind the API-key gate: an equality filter on "apiKey" with the key as it was passed
// in. The result is handed on unchanged, so telling a failed lookup from an unknown key is up to
// the gate.
middleware::DeviceByKey DeviceByKey(const component::Components& c) {
  const auto& devices = c.Devices();
  return [devices](const context::Context& ctx, const std::string& key) {
    return devices->Get(ctx, filter::NewFilters(filter::Where("apiKey").Equal(key)));
  };
}

// Called by both Main and Secure, and each call makes a handler of its own. The two listeners
// share the components behind it, but not the handler object.
std::shared_ptr<web::DeviceActivationHandler> DeviceActivationHandler(const component::Handlers& h) {
  const auto& c = h.components;
  // Captures a copy of the components, because the handler keeps this callback long after the
  // reference c has gone out of scope.
  auto audit = [c](const context::Context& ctx, const std::optional<kova::models::Device>& device,
                   const kova::models::Result& result) { return c.AuditActivation(ctx, device, result); };
  return std::make_shared<web::DeviceActivationHandler>(c.DeviceActivation(), audit, c.Websocket(), c.Validator(),
                                                        h.logger, c.ServiceContext());
}

std::shared_ptr<web::WiegandInSettingsHandler> WiegandInSettingsHandler(const component::Handlers& h) {
  const auto& c = h.components;
  // The dependencies are given by position, so a field moved or inserted in WiegandInSettingsDeps
  // has to be followed here.
  return std::make_shared<web::WiegandInSettingsHandler>(
      web::WiegandInSettingsDeps{c.AuditLogs(), c.WiegandInSettings(), c.Settings(), c.Users(), c.Devices(),
                                 c.Validator(), c.Integrator(), h.logger});
}

// Turns the upload settings into limits that cannot be negative before they reach the handler.
std::shared_ptr<web::DeviceFirmwareHandler> DeviceFirmwareHandler(const component::Handlers& h) {
  const auto& c = h.components;
  const auto& env = config::Env();
  // Mebibytes to bytes: 5 becomes 5 << 20 = 5242880. The clamp comes before the cast, since -1
  // converted to an unsigned type would turn into an enormous limit instead of 0.
  auto mib = [](std::int64_t n) { return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)) << 20; };
  component::FirmwareOptions firmware;
  // At least one second: a setting of 0 or less would otherwise leave an upload no time at all
  // between two pieces of data.
  firmware.stall = std::chrono::seconds(std::max<std::int64_t>(env.UploadStallTimeoutSec, 1));
  return std::make_shared<web::DeviceFirmwareHandler>(web::DeviceFirmwareDeps{
      c.Devices(), component::NewDeviceFirmwareComponent(c.Integrator(), c.Websocket(), h.logger, firmware),
      c.TransactionLogs(), c.AuditLogs(), c.Validator(), h.logger, mib(env.FirmwareMaxSizeMB), env.FirmwareMaxFiles,
      std::make_shared<web::UploadSpace>(mib(env.FirmwareSpaceMB))});
}

}  // namespace

// Needs h only while it runs, apart from what the handlers copy or share from it. No request is
// served and no route is registered here.
MainRoutes Main(const component::Handlers& h) {
  MainRoutes m;
  const auto& c = h.components;
  m.swagger = web::SwaggerRoute(std::make_shared<web::SwaggerHandler>(h.logger));
  m.tables.push_back(web::RegisterAuthHandlers(std::make_shared<web::AuthHandler>(
      c.Users(), c.Sessions(), c.Auth(), c.Validator(), std::chrono::seconds(config::Env().SessionTTL), h.logger)));
  // FileMaxSizeMB is passed on in megabytes as it stands, unlike the firmware sizes, which are
  // converted to bytes first.
  m.tables.push_back(web::RegisterUsersHandlers(
      std::make_shared<web::UserHandler>(c.Users(), c.AuditLogs(), c.Auth(), c.Sessions(), c.Validator(), h.logger,
                                         c.Engine(), config::Env().FileMaxSizeMB)));
  m.tables.push_back(
      web::RegisterSemVerHandlers(std::make_shared<web::SemVerHandler>(h.components.Version(), h.logger)));
  m.tables.push_back(api::handlers::ws::RegisterWebsocketHandlers(
      std::make_shared<api::handlers::ws::WebsocketHandler>(h.components.Websocket(), h.logger)));
  m.tables.push_back(web::RegisterDeviceActivationHandlers(DeviceActivationHandler(h)));
  m.tables.push_back(web::RegisterWiegandInSettingsHandlers(WiegandInSettingsHandler(h)));
  // A DeviceHandler separate from the one given to RegisterDeviceHandlers further down, so
  // anything kept inside one object is not seen by the other.
  m.tables.push_back(
      web::RegisterEnrolmentHandlers(std::make_shared<web::DeviceHandler>(c.Devices(), c.Validator(), h.logger)));
  m.tables.push_back(web::RegisterDeviceFirmwareHandlers(DeviceFirmwareHandler(h)));
  m.tables.push_back(web::RegisterDeviceHandlers(
      std::make_shared<web::DeviceHandler>(h.components.Devices(), h.components.Validator(), h.logger)));
  m.tables.push_back(web::RegisterDeviceSectionsHandlers(
      std::make_shared<web::DeviceSectionsHandler>(c.DeviceSections(), c.Validator(), c.AuditLogs(), h.logger)));
  m.tables.push_back(web::RegisterDeviceWiegandHandlers(
      std::make_shared<web::DeviceWiegandHandler>(c.DeviceWiegand(), c.Validator())));
  m.tables.push_back(web::RegisterConfigTemplatesHandlers(std::make_shared<web::ConfigTemplatesHandler>(
      web::ConfigTemplatesDeps{c.DeviceConfig(), c.Devices(), c.Validator(), h.logger})));
  m.tables.push_back(web::RegisterBulkConfigHandlers(std::make_shared<web::BulkConfigHandler>(web::BulkConfigDeps{
      c.DeviceConfig(), c.Devices(), c.WiegandInSettings(), c.AuditLogs(), c.Integrator(), h.logger, c.Validator()})));
  m.tables.push_back(web::RegisterSystemSettingsHandlers(std::make_shared<web::SystemSettingsHandler>(
      h.components.Settings(), h.components.Validator(), h.components.AuditLogs(), h.logger)));
  // Each gate relies on the one before: the cookie gate finds the session, BlockUnsigned refuses
  // requests without one, and the password check then sees signed-in requests only. Putting
  // BlockUnsigned first would refuse everybody.
  m.gates = {middleware::AuthenticateByCookie(SessionStore(h.components)), middleware::BlockUnsigned(),
             middleware::BlockUntilPasswordChanged()};
  // CreateRouter applies these to the root router, not to the API subrouter, so they are not tied
  // to the session gates.
  m.matched = {middleware::BlockCrossSite()};
  m.tables.push_back(web::logs::RegisterAuditLogsHandlers(
      std::make_shared<web::logs::AuditLogsHandler>(c.AuditLogs(), c.Engine(), c.Validator(), h.logger)));
  m.tables.push_back(web::logs::RegisterTransactionLogsHandlers(
      std::make_shared<web::logs::TransactionLogsHandler>(c.TransactionLogs(), c.Engine(), c.Validator(), h.logger)));
  m.tables.push_back(web::dashboard::RegisterDashboardHandlers(
      std::make_shared<web::dashboard::DashboardHandler>(c.Dashboard(), h.logger)));
  m.tables.push_back(web::RegisterDeviceActionsHandlers(
      std::make_shared<web::DeviceActionsHandler>(c.DeviceActions(), c.Validator())));
  // Last: "/devices/{deviceID}" would take the literal routes under "/devices/" registered after it.
  m.tables.push_back(web::RegisterDeviceRecordsHandlers(std::make_shared<web::DeviceRecordsHandler>(
      web::DeviceRecordsDeps{c.Devices(), c.DeviceView(), c.DeviceConfig(), c.AuditLogs(), c.Validator(), h.logger})));
  // Setting this makes CreateRouter add the catch-all prefix "/"; left empty, paths outside the
  // other routes would not be served.
  m.files = web::FileServer(web::FileStore::Embedded());
  return m;
}

SecureRoutes Secure(const component::Handlers& h) {
  SecureRoutes s;
  // Finds out which terminal is calling; the step in matched relies on that.
  s.gates = {middleware::BlockWithoutAPIKey(DeviceByKey(h.components))};
  // Compares the caller with the deviceID in the path, which is known only once a route has
  // matched. It therefore cannot stand among the gates, which run before the callback router does
  // its matching.
  s.matched = {middleware::BlockForeignDevice()};
  s.tables.push_back(web::RegisterCheckInHandlers(DeviceActivationHandler(h)));
  s.tables.push_back(web::RegisterCallbackHandlersSecure(web::NewCallbackHandler(h.components, h.logger)));
  return s;
}

}  // namespace kova::api::server::routes
