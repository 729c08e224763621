#pragma once
// Follows the host's active IPv4 interfaces: records them in the settings document, keeps one
// mDNS responder per interface, moves terminals whose server address changed to the new one and
// renews the server certificate.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator.h"
#include "pkg/logger/logger.h"
#include "pkg/mdns/mdns.h"
#include "pkg/models/settings.h"

namespace kova::interface_watcher {

using Descriptions = std::vector<models::InterfaceDescription>;
// Lists the active IPv4 interfaces.
using AddressLister = std::function<errors::Result<Descriptions>()>;

// The interfaces that are up and not loopback, in the order the system lists them, each with its
// first IPv4 address; interfaces without one are left out.
errors::Result<Descriptions> getLocalAddresses();

class InterfaceWatcher {
 public:
  InterfaceWatcher(const dal::mgo::PersistentPtr& storage, integrations::IntegratorPtr integrator,
                   logger::LoggerPtr logger, mdns::Starter start = mdns::StartOn,
                   AddressLister addresses = getLocalAddresses);

  // The first check, at start.
  errors::error Initialize();
  static std::string CronTargetName() { return "interfaceWatcher"; }
  // The periodic check.
  errors::error CronTarget(const context::Context& ctx);

  // One check. Every step is tried even when an earlier one failed; the failures are logged and
  // returned together.
  errors::error checkInterfaceChanges(const context::Context& ctx);
  // Subscribes every "Activated" terminal whose server address changed again, for the new
  // address; one terminal's failure does not stop the others.
  errors::error ActualizeDevices(const context::Context& ctx, const Descriptions& list);
  // Stores a new server certificate for the current addresses.
  errors::error ActualizeCertificates(const context::Context& ctx);

 private:
  errors::error actualizeDevice(const context::Context& ctx, models::Device d, const std::string& address);

  std::shared_ptr<dal::mgo::SystemSettingsRepository> systemSettingsRepo_;
  std::shared_ptr<dal::mgo::DevicesRepository> devicesRepo_;
  integrations::IntegratorPtr integrator_;
  logger::LoggerPtr logger_;
  mdns::MDNS mdns_;
  AddressLister addresses_;
};
using InterfaceWatcherPtr = std::shared_ptr<InterfaceWatcher>;

InterfaceWatcherPtr NewInterfaceWatcher(const dal::mgo::PersistentPtr& storage, integrations::IntegratorPtr integrator,
                                        logger::LoggerPtr logger);

}  // namespace kova::interface_watcher
