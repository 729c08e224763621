/*
 * Wires the services together from the given facilities and the process configuration.
 * NewComponents builds them so that a service exists before another one takes it, and helpers used
 * by several services are made once and passed to each. Some of these helpers are not kept in
 * Components and live on only through the services that received them. Configuration values are
 * read here and handed over as plain options, so a later change to them does not reach those
 * options.
 */
#include "pkg/component/components.h"

#include <algorithm>

#include "pkg/config/config.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"

namespace kova::component {

integrations::SettingsReader SettingsFrom(const dal::mgo::PersistentPtr& storage) {
  // The reader holds its own copy of the pointer and queries the storage again on each call, so
  // changed settings are seen without a rebuild. The pointer is not used before the first call.
  return [storage](const context::Context& ctx) {
    return storage->SystemSettings()->FindOne(ctx, dal::queries::filter::NewFilters(),
                                              dal::queries::option::NewFindOptions());
  };
}

errors::error Components::AuditActivation(const context::Context& ctx, const std::optional<models::Device>& device,
                                          const models::Result& result) const {
  // When the activation has no device, Resource gets a null pointer and the entry is still
  // written.
  return audit_logs_->Create(ctx, Resource(device ? &*device : nullptr), nullptr, nullptr, kActivateDevice, result);
}

namespace {

ActivationSettings CheckInActivationSettings(const config::Configuration& env) {
  // Raises zero and negative limits to 1. Without this, -1 would turn into a huge std::size_t and
  // the limit would vanish.
  auto atLeastOne = [](std::int64_t n) { return static_cast<std::size_t>(std::max<std::int64_t>(n, 1)); };
  return {.passphraseService = env.DB.Prod.Name,
          .checkInsPerAddress = atLeastOne(env.CheckInPerAddress),
          .unprovenPerAddress = atLeastOne(env.CheckInUnprovenPerAddress)};
}

}  // namespace

Components NewComponents(const Facilities& f) {
  Components c;
  c.semver_ = NewSemVerComponent(config::Env().SemVer);
  c.websocket_ = NewWebsocketComponent(SettingsFrom(f.storage), f.websocket, f.logger);
  c.storage_ = f.storage;
  c.auth_ = f.auth;
  c.integrator_ = f.integrator;
  // Only the first character of the configured delimiter counts, and an empty one means a comma;
  // front() on an empty string would be undefined.
  c.engine_ = io_engine::NewEngine(io_engine::Options{
      config::Env().CsvDelimiter.empty() ? ',' : config::Env().CsvDelimiter.front(), config::Env().FileMaxSizeMB});
  // The storage is dereferenced right here, while the other lines just pass the pointer on, hence
  // the null test.
  c.audit_logs_ = NewAuditLogsComponent(f.storage ? f.storage->AuditLogs() : nullptr, c.engine_, f.logger);
  c.sessions_ = NewSessionsComponent(f.storage, f.logger);
  // The devices and callbacks services must receive this same object; with one apiece they would
  // share nothing.
  auto captures = std::make_shared<CaptureRequests>();
  c.devices_ = NewDevicesComponent(f.storage, f.integrator, f.logger, captures);
  c.deviceConfig_ = NewDeviceConfigComponent(f.storage);
  // Must exist before the event log and the Wiegand input settings, which both take it, as do the
  // system settings at the end.
  auto wiegandUpdate = NewWiegandUpdateComponent(f.storage, f.integrator, f.logger);
  c.deviceSections_ = NewDeviceSectionsComponent({.devices = c.devices_,
                                                  .integrator = f.integrator,
                                                  .audit = c.audit_logs_,
                                                  .logger = f.logger,
                                                  .followAddress = config::Env().Env != "local"});
  auto eventLog = NewEventLogComponent(f.storage, wiegandUpdate, f.integrator, f.logger);
  c.wiegandInSettings_ = NewWiegandInSettingsComponent(f.storage, wiegandUpdate, eventLog);
  c.deviceWiegand_ =
      NewDeviceWiegandComponent({c.devices_, c.wiegandInSettings_, c.audit_logs_, f.integrator, f.logger});
  c.validator_ = NewValidatorComponent(f.storage, f.validate, f.logger);
  // The values are matched to the struct's fields by position, so their order must follow its
  // declaration. The event log, audit logs, engine and validator have to be built by now.
  c.users_ = NewUsersComponent({f.storage, f.integrator, eventLog, c.audit_logs_, f.auth, f.pool, f.images, f.logger,
                                c.engine_, c.validator_, config::Env().ImportMaxRows});
  c.transaction_logs_ =
      NewTransactionLogsComponent(f.storage, c.audit_logs_, c.engine_, f.integrator, c.websocket_, f.logger);
  c.dashboard_ = dashboard::New(f.storage, f.logger);
  c.deviceActivation_ = NewDeviceActivationComponent(f.storage, c.users_, f.crypto, f.activator, f.integrator, eventLog,
                                                     f.keyring, f.logger, CheckInActivationSettings(config::Env()));
  c.callbacks_ = NewCallbacksComponent(f.storage, c.users_, c.audit_logs_, c.websocket_, captures, f.logger);
  // The callbacks below capture this copy, not c: c is a local that is returned, and a reference
  // to it could outlive it.
  auto transactions = c.transaction_logs_;
  TransactionCatchUp catchUp{[transactions](const context::Context& ctx, const std::string& id) {
                               return transactions->GetDeviceLatestTimestamp(ctx, id);
                             },
                             [transactions](const context::Context& ctx, const std::string& id) {
                               return transactions->ApplyDeviceLatestTransactions(ctx, id);
                             }};
  c.health_ = NewHealthComponent(f.storage, f.integrator, c.websocket_, eventLog, catchUp, f.pool, f.logger, f.ctx);
  c.deviceView_ = NewDeviceViewComponent(c.devices_, c.deviceConfig_, f.integrator, f.logger);
  // catchUp was passed to the health service by name and not moved, because its latest callback is
  // used again here.
  c.deviceActions_ = NewDeviceActionsComponent(
      {c.devices_, f.integrator, c.audit_logs_, catchUp.latest, f.pool, f.logger, c.websocket_});
  c.ctx_ = f.ctx;
  c.settings_ = newSystemSettings({f.storage, config::Env().DB, f.auth, c.validator_, c.audit_logs_, f.images, f.cron,
                                   f.keyring, f.encrypter, f.logger, wiegandUpdate, eventLog});
  return c;
}

}  // namespace kova::component
