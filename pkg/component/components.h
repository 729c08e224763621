/*
 * Declares what the services are built from and the object that holds them afterwards. Facilities
 * goes into NewComponents, which fills a Components; Handlers then pairs that with the logger for
 * the route code. Components has getters but no setters, so its services are settled when it is
 * built, and copying it copies pointers, not services.
 */
#pragma once
// The composition root: every service built once at start, held behind its interface.
#include <memory>
#include <string>

#include "pkg/component/audit_logs.h"
#include "pkg/component/auth.h"
#include "pkg/component/callbacks.h"
#include "pkg/component/dashboard/dashboard.h"
#include "pkg/component/device_actions.h"
#include "pkg/component/device_activation.h"
#include "pkg/component/device_config.h"
#include "pkg/component/device_sections.h"
#include "pkg/component/device_view.h"
#include "pkg/component/device_wiegand.h"
#include "pkg/component/devices.h"
#include "pkg/component/event_log.h"
#include "pkg/component/health.h"
#include "pkg/component/sessions.h"
#include "pkg/component/system_settings.h"
#include "pkg/component/transaction_logs.h"
#include "pkg/component/users.h"
#include "pkg/component/validator.h"
#include "pkg/component/version.h"
#include "pkg/component/websocket.h"
#include "pkg/component/wiegand_in_settings.h"
#include "pkg/component/wiegand_update.h"
#include "pkg/cron/cron.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/image-engine/image.h"
#include "pkg/integrations/activation.h"
#include "pkg/integrations/integrator.h"
#include "pkg/io-engine/engine.h"
#include "pkg/logger/logger.h"
#include "pkg/pool/pool.h"
#include "pkg/security/crypto/crypto.h"
#include "pkg/security/encryption/encryption.h"
#include "pkg/security/keyring/keyring.h"
#include "pkg/transport/websocket/websocket.h"
#include "pkg/validator/validator.h"

namespace kova::component {

// What NewComponents is given: each service takes the facilities it uses (the worker pool goes to
// the services that run jobs).
struct Facilities {
  // Goes to most services. NewComponents itself copes with a null storage, but SettingsFrom's
  // reader dereferences it when called.
  dal::mgo::PersistentPtr storage;
  // Built beforehand, because the users service and the system settings take it; Auth() hands out
  // the same object.
  AuthComponentPtr auth;
  // Used for the validator component alone; other services take that component instead.
  validator::ValidatorPtr validate;
  integrations::IntegratorPtr integrator;
  // Needed by device activation alone, as is crypto below.
  integrations::ActivatorPtr activator;
  // Wrapped in a WebsocketComponent, and it is the wrapper that the other services receive.
  transport::websocket::ServicePtr websocket;
  // Passed to the system settings and to no other service.
  cron::SchedulerPtr cron;
  // Taken by the users, health and device actions services.
  pool::SchedulerPtr pool;
  security::crypto::CryptoPtr crypto;
  // Device activation and the system settings must work with the same keyring, so both get this
  // one.
  security::keyring::KeyringPtr keyring;
  security::encryption::EncrypterPtr encrypter;
  logger::LoggerPtr logger;
  // Taken by the users service and the system settings.
  image_engine::ProcessorPtr images;
  // The service's context: activations and health reports run under it.
  context::Context ctx;
};

// Copies share the same services.
class Components {
 public:
  // Leaves the service pointers null, so the getters give nothing usable until a result of
  // NewComponents is assigned.
  Components() = default;

  // The getters return references into this object, valid while it lives. Code that keeps a
  // service longer should copy the pointer.
  const AuthComponentPtr& Auth() const { return auth_; }
  // The storage, for lookups that belong to no service.
  const dal::mgo::PersistentPtr& Storage() const { return storage_; }
  const SemVerComponentPtr& Version() const { return semver_; }
  const WebsocketComponentPtr& Websocket() const { return websocket_; }
  // The integrator exactly as given in Facilities, without a wrapper.
  const integrations::IntegratorPtr& Integrator() const { return integrator_; }
  const SessionsComponentPtr& Sessions() const { return sessions_; }
  const UsersComponentPtr& Users() const { return users_; }
  const ValidatorComponentPtr& Validator() const { return validator_; }
  const AuditLogsComponentPtr& AuditLogs() const { return audit_logs_; }
  const TransactionLogsComponentPtr& TransactionLogs() const { return transaction_logs_; }
  const io_engine::EnginePtr& Engine() const { return engine_; }
  const dashboard::DashboardComponentPtr& Dashboard() const { return dashboard_; }
  const DevicesComponentPtr& Devices() const { return devices_; }
  const DeviceViewComponentPtr& DeviceView() const { return deviceView_; }
  const DeviceActionsComponentPtr& DeviceActions() const { return deviceActions_; }
  const DeviceSectionsComponentPtr& DeviceSections() const { return deviceSections_; }
  const DeviceWiegandComponentPtr& DeviceWiegand() const { return deviceWiegand_; }
  const DeviceConfigComponentPtr& DeviceConfig() const { return deviceConfig_; }
  const WiegandInSettingsComponentPtr& WiegandInSettings() const { return wiegandInSettings_; }
  const DeviceActivationComponentPtr& DeviceActivation() const { return deviceActivation_; }
  const HealthComponentPtr& Health() const { return health_; }
  const SystemSettingsPtr& Settings() const { return settings_; }
  const CallbacksComponentPtr& Callbacks() const { return callbacks_; }
  // The long-lived context, for work that must not end with a single request.
  const context::Context& ServiceContext() const { return ctx_; }
  // Writes the "activate_device" entry of one activation.
  errors::error AuditActivation(const context::Context& ctx, const std::optional<models::Device>& device,
                                const models::Result& result) const;

 private:
  // The one function outside the class that may fill the private fields.
  friend Components NewComponents(const Facilities& f);

  // The fields are filled in the order the services depend on each other, which differs from the
  // order declared here.
  dal::mgo::PersistentPtr storage_;
  AuthComponentPtr auth_;
  SemVerComponentPtr semver_;
  // Shared by the transaction logs, callbacks, health and device actions services, so it is built
  // near the start.
  WebsocketComponentPtr websocket_;
  integrations::IntegratorPtr integrator_;
  // AuditActivation writes through this pointer without testing it, so it needs a Components made
  // by NewComponents.
  AuditLogsComponentPtr audit_logs_;
  TransactionLogsComponentPtr transaction_logs_;
  // One engine for audit logs, users and transaction logs, so they share the same CSV delimiter
  // and file size limit.
  io_engine::EnginePtr engine_;
  dashboard::DashboardComponentPtr dashboard_;
  SessionsComponentPtr sessions_;
  // Needs the validator, engine and audit logs first, and must itself precede device activation
  // and the callbacks.
  UsersComponentPtr users_;
  CallbacksComponentPtr callbacks_;
  ValidatorComponentPtr validator_;
  // Taken by the device sections, Wiegand, view and actions services, so it has to be built before
  // them.
  DevicesComponentPtr devices_;
  DeviceViewComponentPtr deviceView_;
  DeviceActionsComponentPtr deviceActions_;
  DeviceSectionsComponentPtr deviceSections_;
  DeviceWiegandComponentPtr deviceWiegand_;
  DeviceConfigComponentPtr deviceConfig_;
  WiegandInSettingsComponentPtr wiegandInSettings_;
  DeviceActivationComponentPtr deviceActivation_;
  HealthComponentPtr health_;
  SystemSettingsPtr settings_;
  context::Context ctx_;
};

// Builds every service in dependency order; cannot fail and does no input or output.
Components NewComponents(const Facilities& f);

// The components and the logger, from which the route tables build their handlers.
struct Handlers {
  // Held by value: the copy points to the same services and keeps them alive for the handlers.
  Components components;
  logger::LoggerPtr logger;
};

// Reads the one settings document of the storage.
integrations::SettingsReader SettingsFrom(const dal::mgo::PersistentPtr& storage);

}  // namespace kova::component
