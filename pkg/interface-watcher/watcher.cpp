/*
 * Brings what depends on this machine's addresses back in line with them. One check lists the
 * interfaces, stores them, updates the mDNS servers, moves activated terminals to the new address
 * and issues a new server certificate. Once the list is in hand, a failed step does not stop the
 * later ones: failures are gathered and returned together. Initialize and CronTarget both run this
 * same check.
 */
#include "pkg/interface-watcher/watcher.h"

#include <map>

#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/shared/certificates/certificates.h"

namespace kova::interface_watcher {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace update = dal::queries::update;

void Collect(errors::ErrorsRef& list, const errors::error& err) {
  if (err) list = errors::Append(list, err);
}

std::string Text(const shared::record::Bytes& b) { return std::string(b.begin(), b.end()); }
shared::record::Bytes Bytes(const std::string& s) { return shared::record::Bytes(s.begin(), s.end()); }

}  // namespace

// Passes the member logger_ to mdns_, since the parameter has been moved from by then; this needs
// logger_ declared before mdns_ in the class.
InterfaceWatcher::InterfaceWatcher(const dal::mgo::PersistentPtr& storage, integrations::IntegratorPtr integrator,
                                   logger::LoggerPtr logger, mdns::Starter start, AddressLister addresses)
    : systemSettingsRepo_(storage->SystemSettings()),
      devicesRepo_(storage->Devices()),
      integrator_(std::move(integrator)),
      logger_(std::move(logger)),
      mdns_(logger_, std::move(start)),
      addresses_(std::move(addresses)) {}

InterfaceWatcherPtr NewInterfaceWatcher(const dal::mgo::PersistentPtr& storage, integrations::IntegratorPtr integrator,
                                        logger::LoggerPtr logger) {
  return std::make_shared<InterfaceWatcher>(storage, std::move(integrator), std::move(logger));
}

errors::error InterfaceWatcher::Initialize() { return checkInterfaceChanges(context::Background()); }

errors::error InterfaceWatcher::CronTarget(const context::Context& ctx) {
  logger_->Debug("starting InterfaceWatcher cron");
  auto err = checkInterfaceChanges(ctx);
  logger_->Debug("finished InterfaceWatcher cron");
  return err;
}

errors::error InterfaceWatcher::checkInterfaceChanges(const context::Context& ctx) {
  auto list = addresses_();
  if (!list) return list.err();
  // An empty list ends the check without an error and before any write, so the stored interfaces,
  // terminals and certificate stay as they were.
  if (list->empty()) {
    logger_->Error("no active network interfaces found");
    return nullptr;
  }
  errors::ErrorsRef failures;
  auto stored = update::NewUpdate(update::Field("inner.interfaceDescriptions").Set(*list));
  if (auto err = systemSettingsRepo_->UpdateOne(ctx, filter::NewFilters(), stored)) {
    logger_->Errorf("storing network interfaces: {}", errors::Text(err));
    Collect(failures, errors::Wrap(err));
  }
  if (auto err = mdns_.Actualize(*list)) {
    logger_->Errorf("actualizing mDNS servers: {}", errors::Text(err));
    Collect(failures, err);
  }
  // Not logged here because ActualizeDevices logs its own failures.
  Collect(failures, ActualizeDevices(ctx, *list));
  if (auto err = ActualizeCertificates(ctx)) {
    logger_->Errorf("renewing the server certificate: {}", errors::Text(err));
    Collect(failures, err);
  }
  return errors::ErrorOrNil(failures);
}

errors::error InterfaceWatcher::ActualizeDevices(const context::Context& ctx, const Descriptions& list) {
  std::map<std::string, std::string> addresses;
  // The first address is kept if an interface name occurs twice, as emplace does not overwrite.
  for (const auto& d : list) addresses.emplace(d.Iface.Name, mdns::IPv4Text(d.IP));
  auto devices = devicesRepo_->Find(ctx, filter::NewFilters(), option::NewFindOptions());
  if (!devices) {
    logger_->Errorf("reading terminals on actualize devices watcher check: {}", errors::Text(devices.err()));
    return errors::Wrap(devices.err());
  }
  errors::ErrorsRef failures;
  for (auto& d : *devices) {
    auto it = addresses.find(d.InterfaceName);
    // Passes over a terminal whose interface is not in the list or whose stored server address is
    // still current.
    if (it == addresses.end() || it->second == d.KOVAServerIP) continue;
    if (d.Status != models::kDeviceActivated) continue;
    if (auto err = actualizeDevice(ctx, d, it->second)) {
      logger_->Errorf("actualizing terminal {} on actualize devices watcher check: {}", d.ID, errors::Text(err));
      // One terminal's failure does not keep the others from being tried.
      Collect(failures, err);
    }
  }
  return errors::ErrorOrNil(failures);
}

// Works on its own copy of the terminal. The new address goes in before the client is made, so the
// callback and health URLs built from the device point to it.
errors::error InterfaceWatcher::actualizeDevice(const context::Context& ctx, models::Device d,
                                                const std::string& address) {
  d.KOVAServerIP = address;
  auto client = integrator_->WithOptions({.device = d});
  if (!client) {
    // An offline terminal is tried again by the next check: its record keeps the old address.
    logger_->Errorf("calling quarvel integration on actualize devices watcher check: {}", errors::Text(client.err()));
    return nullptr;
  }
  // Old subscriptions go first, while their IDs are still at hand. A failure from here up to the
  // final write leaves the old address stored, so the next check finds the difference and repeats
  // the whole sequence.
  if (auto err = (*client)->UnsubscribeFromCallbacks(ctx, d.Subscriptions)) return err;
  auto subscriptions = (*client)->SubscribeToCallbacks(ctx);
  if (!subscriptions) return subscriptions.err();
  if (auto err = (*client)->RegisterHealthCallback(ctx)) return err;
  // IDs and address go into one update, so the new address is not stored without the IDs that
  // belong to it.
  auto changes =
      update::NewUpdate(update::Field("subscriptions").Set(*subscriptions), update::Field("kovaServerIP").Set(address));
  if (auto err = devicesRepo_->UpdateOne(ctx, filter::ByID(d.ID), changes)) {
    return errors::Wrap(err);
  }
  return nullptr;
}

// Runs at each check that finds an interface, whether or not an address changed. The stored CA
// pair is passed to the generator and stays as it is; only the server's own pair is replaced.
errors::error InterfaceWatcher::ActualizeCertificates(const context::Context& ctx) {
  auto settings = systemSettingsRepo_->FindOne(ctx, filter::NewFilters(), option::NewFindOptions());
  if (!settings) return errors::Wrap(settings.err());
  // The read can succeed and still find no settings, which is an error of its own.
  if (!*settings) return errors::Cause(errors::cause::SettingsNotFound);
  const auto& pki = (*settings)->Inner.PKI;
  auto pair = shared::certificates::GenerateCertificates(shared::certificates::kServerOrganisation,
                                                         shared::certificates::kServerDays, Text(pki.CAPublicKey),
                                                         Text(pki.CAPrivateKey));
  if (!pair) return pair.err();
  auto changes = update::NewUpdate(update::Field("inner.pki.publicKey").Set(Bytes(pair->cert)),
                                   update::Field("inner.pki.privateKey").Set(Bytes(pair->key)));
  if (auto err = systemSettingsRepo_->UpdateOne(ctx, filter::ByID((*settings)->ID), changes)) {
    return errors::Wrap(err);
  }
  return nullptr;
}

}  // namespace kova::interface_watcher
