/*
 * Takes a terminal from its check-in to a paired device that holds the current users. CheckIn
 * counts the request against its source, locks the serial number, finds or makes the record and
 * runs a challenge; passing it gives the status from which Activate starts. Activate pairs the
 * terminal in two phases and a final call, stores its address and key, subscribes to its
 * callbacks, and then sends Wiegand settings and users through a client built from the updated
 * record. Concurrent check-ins share the serial locks and the per-source bounds.
 */
#include "pkg/component/device_activation.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "pkg/api/models/devices.h"
#include "pkg/component/check_in_bounds.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/integrations/integrator.h"
#include "pkg/models/models.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::component {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace update = dal::queries::update;
namespace im = integrations::im;

namespace {

// One lock per serial number, dropped once nobody holds or waits for it.
class SerialLocks {
 public:
  // Holds the lock of one serial number for a scope. It keeps its own copy of the key, because
  // release looks the entry up again, and it cannot be copied, since a copy would release the lock
  // twice.
  class Guard {
   public:
    Guard(SerialLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) { owner_.acquire(key_); }
    ~Guard() { owner_.release(key_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    SerialLocks& owner_;
    std::string key_;
  };

 private:
  // users counts the holder and those waiting. The entry may be erased only at 0, because waiters
  // keep a reference to it while they sleep.
  struct Entry {
    bool held = false;
    int users = 0;
  };
  void acquire(const std::string& key) {
    std::unique_lock lock(mu_);
    // Creates the entry on first use. References into a std::map stay valid while other keys come
    // and go, so e can be used across the wait.
    Entry& e = entries_[key];
    // Counted before the wait, so that the current holder's release does not erase the entry under
    // this thread. With one holder and one waiter users is 2, and the release brings it to 1.
    ++e.users;
    cv_.wait(lock, [&] { return !e.held; });
    e.held = true;
  }
  void release(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    it->second.held = false;
    if (--it->second.users == 0) entries_.erase(it);
    // Threads waiting for different serial numbers share one condition variable. Waking just one
    // could pick a thread whose key is still held and leave the right one asleep.
    cv_.notify_all();
  }

  // Guards entries_ and the fields of its entries. It is held only while they are read or changed,
  // not while a check-in runs, so different serial numbers do not block each other.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
};

// inet_pton returns 1 only for a valid dotted address, so empty or malformed text gives nullopt.
// The result is in network byte order.
std::optional<in_addr> IPv4(const std::string& text) {
  in_addr out{};
  if (inet_pton(AF_INET, text.c_str(), &out) != 1) return std::nullopt;
  return out;
}

// Whether an interface address (4 bytes, or 16 in the IPv4-mapped form) is `ip`.
bool SameIPv4(const shared::record::Bytes& stored, const in_addr& ip) {
  // Network byte order puts the first part of the address in the first byte, so the stored bytes
  // can be compared one by one without swapping.
  const auto* want = reinterpret_cast<const std::uint8_t*>(&ip.s_addr);
  if (stored.size() == 4) return std::equal(stored.begin(), stored.end(), want);
  if (stored.size() != 16) return false;
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The mapped form is ten zero bytes, two 0xff bytes and the four address bytes, 16 in all. A
  // 16-byte address with another prefix does not match, even if its last four bytes do.
  return std::equal(stored.begin(), stored.begin() + 12, mapped) && std::equal(stored.begin() + 12, stored.end(), want);
}

// Also receives the plain result of an update, as in store, so it relies on Wrap passing a null
// error through as null.
errors::error Wrapped(const errors::error& err) { return errors::Wrap(err); }

class deviceActivationComponent final : public DeviceActivationComponent {
 public:
  deviceActivationComponent(const dal::mgo::PersistentPtr& storage, UsersComponentPtr users,
                            security::crypto::CryptoPtr crypto, integrations::ActivatorPtr activator,
                            integrations::IntegratorPtr integrator, EventLogComponentPtr eventLogs,
                            security::keyring::KeyringPtr keyring, logger::LoggerPtr logger,
                            ActivationSettings settings)
      : usersRepo_(storage->Users()),
        devicesRepo_(storage->Devices()),
        systemSettingsRepo_(storage->SystemSettings()),
        wiSettingsRepo_(storage->WiegandInSettings()),
        users_(std::move(users)),
        crypto_(std::move(crypto)),
        activator_(std::move(activator)),
        integrator_(std::move(integrator)),
        eventLogs_(std::move(eventLogs)),
        keyring_(std::move(keyring)),
        logger_(std::move(logger)),
        settings_(std::move(settings)) {}

  Activation Activate(const context::Context& ctx, const std::string& id) override;
  errors::error AuthenticateDevice(const context::Context& ctx, models::Device& device, bool known) override;
  errors::Result<CheckInOutcome> CheckIn(const context::Context& ctx, const api::models::CheckInDeviceRequest& r,
                                         const std::string& source) override;
  // The bool tells whether the serial number already had a record before the call.
  errors::Result<std::pair<models::Device, bool>> CreateOrUpdate(const context::Context& ctx,
                                                                 const api::models::CheckInDeviceRequest& r) override;
  errors::Result<models::SystemSetting> FetchSettings(const context::Context& ctx) override;

 private:
  errors::Result<std::optional<models::Device>> findSerial(const context::Context& ctx, const std::string& serial);
  errors::Result<std::pair<models::Device, bool>> createOrUpdate(const context::Context& ctx,
                                                                 const api::models::CheckInDeviceRequest& r,
                                                                 std::optional<models::Device> found);
  // An error means the lookup failed; an empty optional means the source has no room and the
  // check-in is to be refused.
  errors::Result<std::optional<CheckInBounds::Place>> admitNew(const context::Context& ctx, const std::string& source);
  // out is filled as soon as the record is found, so the caller has the terminal to report even
  // when a later step fails.
  errors::error activateDevice(const context::Context& ctx, const std::string& id, std::optional<models::Device>& out);
  errors::error pair(const context::Context& ctx, models::Device& device, const models::SystemSetting& settings);
  errors::error sendWiegand(const context::Context& ctx, const models::Device& device);
  errors::error allUsersCreateSend(const context::Context& ctx, const models::Device& device);
  errors::Result<std::string> sitePassphrase(const models::SystemSetting& settings);
  errors::error store(const context::Context& ctx, const std::string& id,
                      const std::vector<update::UpdaterRef>& changes);
  void pause(const context::Context& ctx) const;

  std::shared_ptr<dal::mgo::UsersRepository> usersRepo_;
  std::shared_ptr<dal::mgo::DevicesRepository> devicesRepo_;
  std::shared_ptr<dal::mgo::SystemSettingsRepository> systemSettingsRepo_;
  std::shared_ptr<dal::mgo::WiegandInSettingsRepository> wiSettingsRepo_;
  UsersComponentPtr users_;
  security::crypto::CryptoPtr crypto_;
  integrations::ActivatorPtr activator_;
  integrations::IntegratorPtr integrator_;
  EventLogComponentPtr eventLogs_;
  security::keyring::KeyringPtr keyring_;
  logger::LoggerPtr logger_;
  ActivationSettings settings_;
  SerialLocks serials_;
  // Initialized from settings_, not from the constructor's parameter, which has been moved from by
  // then. It must therefore stay declared after settings_.
  CheckInBounds bounds_{settings_.checkInsPerAddress, settings_.unprovenPerAddress};
};

errors::Result<models::SystemSetting> deviceActivationComponent::FetchSettings(const context::Context& ctx) {
  auto doc = systemSettingsRepo_->FindOne(ctx, filter::NewFilters(), option::NewFindOptions());
  if (!doc) return Wrapped(doc.err());
  // Having no settings document is an error of its own, so callers can use the result without
  // checking for an empty one.
  if (!doc->has_value()) return errors::error(errors::Cause(errors::cause::SettingsNotFound));
  return std::move(**doc);
}

errors::Result<std::optional<models::Device>> deviceActivationComponent::findSerial(const context::Context& ctx,
                                                                                    const std::string& serial) {
  auto found = devicesRepo_->FindOne(ctx, filter::NewFilters(filter::Where("serialNumber").Equal(serial)));
  if (!found) return Wrapped(found.err());
  return std::move(*found);
}

// Does the lookup and the write without the serial lock or the bounds; CheckIn applies both and
// calls createOrUpdate with the record it has already found.
errors::Result<std::pair<models::Device, bool>> deviceActivationComponent::CreateOrUpdate(
    const context::Context& ctx, const api::models::CheckInDeviceRequest& r) {
  auto found = findSerial(ctx, r.SerialNumber);
  if (!found) return found.err();
  return createOrUpdate(ctx, r, std::move(*found));
}

errors::Result<std::pair<models::Device, bool>> deviceActivationComponent::createOrUpdate(
    const context::Context& ctx, const api::models::CheckInDeviceRequest& r, std::optional<models::Device> found) {
  // Read before anything is written, so missing settings stop the call without leaving a new
  // record behind.
  auto settings = FetchSettings(ctx);
  if (!settings) return settings.err();
  const bool known = found.has_value();
  models::Device device = known ? std::move(*found) : models::Device{};
  if (auto err = shared::mapper::MapStructThroughJSON(r, device)) return err;
  // Empty announced values replace stored ones too.
  device.IP = r.IP;
  device.Port = r.Port;
  device.DeviceType = r.DeviceType;
  device.SerialNumber = r.SerialNumber;
  device.DeviceName = r.DeviceName;
  device.SoftwareVersion = r.SoftwareVersion;
  device.HardwareVersion = r.HardwareVersion;
  device.AndroidVersion = r.AndroidVersion;
  device.KOVAServerIP = r.KOVAServerIP;
  // Names the server interface that the terminal reached, by comparing the announced server
  // address with the known interfaces. The first match wins; with unreadable text or no match this
  // block leaves InterfaceName alone.
  if (auto ip = IPv4(r.KOVAServerIP)) {
    for (const auto& iface : settings->Inner.InterfaceDescriptions) {
      if (SameIPv4(iface.IP, *ip)) {
        device.InterfaceName = iface.Iface.Name;
        break;
      }
    }
  }
  // For a known terminal this changes only the copy in memory. The stored record keeps its old
  // status until the challenge is passed.
  device.Status = std::string(models::kDeviceCheckedIn);
  device.Availability = std::string(models::kAvailabilityOnline);
  // Only a new terminal is written here, since the challenge needs a record to report on. Known
  // ones are returned unwritten for AuthenticateDevice to decide.
  if (!known) {
    auto id = devicesRepo_->InsertOne(ctx, device);
    if (!id) return Wrapped(id.err());
    // Read back so that the caller works with the record as stored. The id is set from the insert
    // in either case, because the later updates find the record by it.
    auto stored = devicesRepo_->FindOne(ctx, filter::ByID(*id));
    if (!stored) return Wrapped(stored.err());
    if (stored->has_value()) device = **stored;
    device.ID = *id;
  }
  return std::make_pair(std::move(device), known);
}

// Sends the challenge, turns the proof into a status and stores the outcome. If the call itself
// fails, the function returns before changing the status or the record.
errors::error deviceActivationComponent::AuthenticateDevice(const context::Context& ctx, models::Device& device,
                                                            bool known) {
  auto crypto = crypto_->Init(device.SerialNumber);
  if (!crypto) return Wrapped(crypto.err());
  auto proof = activator_->AuthenticateDevice(ctx, device, (*crypto)->StringID());
  if (!proof) return Wrapped(proof.err());
  device.Status = (*crypto)->Status(*proof);
  // A known terminal that fails keeps its stored record, so a check-in that merely announces its
  // serial number cannot overwrite its address or status. A new one is stored with the failed
  // status.
  if (known && device.Status != models::kDeviceAuthenticated) return nullptr;
  return Wrapped(devicesRepo_->UpdateOne(ctx, filter::ByID(device.ID), update::NewUpdate(update::Model(device))));
}

namespace {

// The text names the source and the reason for the log, while the cause is what callers can test
// for.
errors::error TooManyCheckIns(const std::string& source, std::string_view what) {
  return errors::WithCause(errors::Wrap(errors::New(fmt::format("check-in from {} refused: {}", source, what))),
                           errors::cause::OperationNotAllowed);
}

}  // namespace

// Room for a new record of `source`. When its list is full, records since proven or removed are
// taken off it first.
errors::Result<std::optional<CheckInBounds::Place>> deviceActivationComponent::admitNew(const context::Context& ctx,
                                                                                        const std::string& source) {
  if (auto place = bounds_.Reserve(source)) return place;
  // Looks up which of the listed ids still exist with one of the two unproven statuses. Of three
  // listed records, one authenticated since and one deleted, only the third comes back.
  auto unproven = devicesRepo_->Find(
      ctx,
      filter::NewFilters(filter::WhereID().In(bounds_.Listed(source)),
                         filter::Where("status").In({std::string(models::kDeviceCheckedIn),
                                                     std::string(models::kDeviceAuthenticationFailed)})),
      option::NewFindOptions());
  if (!unproven) return Wrapped(unproven.err());
  std::vector<std::string> still;
  for (const auto& d : *unproven) still.push_back(d.ID);
  bounds_.Keep(source, still);
  // The second try is final: it is still empty when the clean-up freed no room, and CheckIn then
  // refuses the terminal.
  return bounds_.Reserve(source);
}

errors::Result<CheckInOutcome> deviceActivationComponent::CheckIn(const context::Context& ctx,
                                                                  const api::models::CheckInDeviceRequest& r,
                                                                  const std::string& source) {
  // Taken before the serial lock, so check-ins waiting for the same serial number count towards
  // their source's limit too. It is held until the function returns.
  auto running = bounds_.Enter(source);
  if (!running) return TooManyCheckIns(source, "too many check-ins under way");
  SerialLocks::Guard lock(serials_, r.SerialNumber);
  // The lookup has to happen under the lock. Otherwise two check-ins of one unknown serial number
  // could both find nothing and both insert a record.
  auto found = findSerial(ctx, r.SerialNumber);
  if (!found) return found.err();
  std::optional<CheckInBounds::Place> place;
  // Only an unknown serial number would add a record, so known terminals can check in even when
  // their source has no room for new ones.
  if (!found->has_value()) {
    auto admitted = admitNew(ctx, source);
    if (!admitted) return admitted.err();
    if (!*admitted) return TooManyCheckIns(source, "too many new terminals that have not passed their challenge");
    place.emplace(std::move(**admitted));
  }
  auto made = createOrUpdate(ctx, r, std::move(*found));
  if (!made) return made.err();
  auto& [device, known] = *made;
  // The error is held back until the bounds are updated: a new record is already stored even if
  // its challenge could not be completed, and it has to be counted.
  auto authenticated = AuthenticateDevice(ctx, device, known);
  if (device.Status == models::kDeviceAuthenticated) {
    bounds_.Proven(device.ID);
  } else if (place) {
    // Ties the reserved place to the new record's id, so that admitNew can later look up whether
    // it has been proven or removed.
    place->Keep(device.ID);
  }
  if (authenticated) return authenticated;
  // A new terminal counts as stored whatever its challenge gave; a known one only when it passed.
  // A known terminal that failed yields false, and the caller is told so without an error.
  const bool stored = !known || device.Status == models::kDeviceAuthenticated;
  if (known && !stored) {
    logger_->Warnf("check-in of known device {} ({}) failed its challenge at {}:{}; record kept", device.SerialNumber,
                   device.ID, device.IP, device.Port);
  }
  return CheckInOutcome{std::move(device), stored};
}

// The keyring's secret wins over the passphrase in the settings. The settings are used when there
// is no keyring, no service name or an empty secret, but a failed keyring read is returned as an
// error and not papered over.
errors::Result<std::string> deviceActivationComponent::sitePassphrase(const models::SystemSetting& settings) {
  if (keyring_ && !settings_.passphraseService.empty()) {
    auto entry = keyring_->Get(settings_.passphraseService);
    if (!entry) return Wrapped(entry.err());
    if (!entry->secret.empty()) return entry->secret;
  }
  return settings.Passphrase;
}

// Passes just the named fields, unlike AuthenticateDevice, which hands over the whole model.
errors::error deviceActivationComponent::store(const context::Context& ctx, const std::string& id,
                                               const std::vector<update::UpdaterRef>& changes) {
  return Wrapped(devicesRepo_->UpdateOne(ctx, filter::ByID(id), update::NewUpdate(changes)));
}

void deviceActivationComponent::pause(const context::Context& ctx) const { ctx.Wait(settings_.pause); }

// Phase one, phase two and the final "/activate"; on success the record holds the terminal's
// API address and key, stored "Activated" and "Online".
errors::error deviceActivationComponent::pair(const context::Context& ctx, models::Device& device,
                                              const models::SystemSetting& settings) {
  auto crypto = crypto_->Init(device.SerialNumber);
  if (!crypto) return Wrapped(crypto.err());
  const auto& c = **crypto;
  logger_->Debug("setting up https on device (phase 1): ", device.SerialNumber);
  auto phaseOne = activator_->ActivateDevicePhaseOne(ctx, device, c.StringID());
  if (!phaseOne) return Wrapped(phaseOne.err());
  // The terminal's first answer is checked before the passphrase is fetched or anything made from
  // it is sent.
  if (auto err = c.Validate(phaseOne->first)) return err;
  logger_->Debug("Phase 1 - Done.");
  logger_->Debug("setting up https on device (phase 2): ", device.SerialNumber);
  auto passphrase = sitePassphrase(settings);
  if (!passphrase) return passphrase.err();
  // Combines the CA public key, the second part of the phase one answer and the passphrase. The
  // result carries the hmac for phase two and the sealed certificate and keys for the final call.
  auto keys = c.Encrypt(settings.Inner.PKI.CAPublicKey, phaseOne->second, *passphrase);
  if (!keys) return Wrapped(keys.err());
  // Built before device.IP gets the new port appended below, so both remaining calls go to the
  // port announced at check-in.
  const std::string base = "https://" + device.IP + ":" + device.Port;
  if (auto err = activator_->ActivateDevicePhaseTwo(ctx, base + "/activate-phase-two", keys->hmac)) {
    return Wrapped(err);
  }
  logger_->Debug("Phase 2 - Done.");
  // Gives the terminal time between phase two and the final call; the length comes from the
  // settings.
  pause(ctx);
  auto port = activator_->ActivateDevice(ctx, base + "/activate", keys->sealedCACert, keys->siteKey, keys->apiKey);
  if (!port) {
    // Only a failed final call changes the stored status. After that Activate no longer finds the
    // terminal until a new check-in passes the challenge, while a failure in phase one or two
    // leaves it ready for another try.
    if (auto err = store(ctx, device.ID, {update::Field("status").Set(std::string(models::kDeviceActivationFailed))})) {
      return err;
    }
    return Wrapped(port.err());
  }
  // The key in keys is the encrypted form sent to the terminal. The record needs the plain bytes,
  // kept as Base64 text.
  auto apiKey = c.Decrypt(keys->apiKey);
  if (!apiKey) return Wrapped(apiKey.err());
  // From here on the field holds host and port together: host "h" with the answered port "8443"
  // becomes "h:8443".
  device.IP += ":" + *port;
  device.APIKey = security::Base64Encode(*apiKey);
  device.Status = std::string(models::kDeviceActivated);
  device.Availability = std::string(models::kAvailabilityOnline);
  return store(ctx, device.ID,
               {update::Field("status").Set(device.Status), update::Field("ip").Set(device.IP),
                update::Field("apiKey").Set(device.APIKey), update::Field("availability").Set(device.Availability)});
}

errors::error deviceActivationComponent::activateDevice(const context::Context& ctx, const std::string& id,
                                                        std::optional<models::Device>& out) {
  // The status is part of the query, so an id that exists but has not passed its challenge is
  // reported as not found, just like an unknown one.
  auto found = devicesRepo_->FindOne(
      ctx, filter::NewFilters(filter::WhereID().Equal(id),
                              filter::Where("status").Equal(std::string(models::kDeviceAuthenticated))));
  if (!found) return Wrapped(found.err());
  if (!found->has_value()) return errors::Cause(errors::cause::DeviceNotFound);
  auto settings = FetchSettings(ctx);
  if (!settings) return settings.err();
  out = **found;
  models::Device& device = *out;
  // Changes device in place and stores it as activated. If a later step fails, the pairing stays
  // stored although Activate reports an error.
  if (auto err = pair(ctx, device, *settings)) return err;
  pause(ctx);
  // Has to come after pair, because the client is made from the address and key that pairing has
  // just set.
  auto client = integrator_->WithOptions({.device = device});
  if (!client) return client.err();
  auto subscriptions = (*client)->SubscribeToCallbacks(ctx);
  if (!subscriptions) return Wrapped(subscriptions.err());
  device.Subscriptions = *subscriptions;
  // Stored before the health callback is registered, so a failure there does not lose the
  // subscriptions that the terminal has already accepted.
  if (auto err = store(ctx, device.ID, {update::Field("subscriptions").Set(device.Subscriptions)})) return err;
  return Wrapped((*client)->RegisterHealthCallback(ctx));
}

// Sends the shared formats first and then the terminal's own setting, which names those formats by
// id. Both are built from the same list, so the ids match what was just sent.
errors::error deviceActivationComponent::sendWiegand(const context::Context& ctx, const models::Device& device) {
  auto client = integrator_->WithOptions({.device = device});
  if (!client) return client.err();
  auto sources = ReadWiegandSources(ctx, *wiSettingsRepo_, *systemSettingsRepo_);
  if (!sources) return sources.err();
  auto global = BuildGlobalWiegandSetting(sources->first, sources->second.WiegandOutSettings);
  if (!global) return global.err();
  if (auto err = (*client)->UpdateGlobalWiegandSetting(ctx, *global)) return err;
  im::DeviceWiegandSetting own;
  own.EnableWiegandIn = true;
  for (const auto& f : sources->first) own.WiegandInFormatIDs.push_back(f.ID);
  own.WiegandInIgnoreFacilityCode = false;
  own.EnableWiegandOut = true;
  own.WiegandOutPulseWidthInterval = "40us/2000us";
  return (*client)->UpdateDeviceWiegandSetting(ctx, own);
}

errors::error deviceActivationComponent::allUsersCreateSend(const context::Context& ctx, const models::Device& device) {
  auto users = usersRepo_->Find(ctx, filter::NewFilters(), option::NewFindOptions());
  if (!users) return Wrapped(users.err());
  auto client = integrator_->WithOptions({.device = device});
  // Without a client no user can be sent now, so all of them are queued for the terminal in one
  // step and the result of queueing decides the outcome.
  if (!client) return eventLogs_->Create(ctx, device.ID, *users, models::UserCreate);
  // A user the terminal does not take is queued for it; only a change that cannot be queued fails.
  errors::ErrorsRef failures;
  // One call per user, so a failure does not hold back the rest: if the second of three fails, the
  // third is still sent and the second's error is returned at the end.
  for (const auto& user : *users) {
    if (auto err = users_->UsersCreateSend(ctx, device.ID, {user}, *client)) failures = errors::Append(failures, err);
  }
  return errors::ErrorOrNil(failures);
}

// Runs activation, Wiegand settings and users in that order and stops at the first error. The
// result carries the terminal beside the error once its record was found, and no terminal before
// that.
Activation deviceActivationComponent::Activate(const context::Context& ctx, const std::string& id) {
  std::optional<models::Device> device;
  // Moves device out, so every use has to return at once, as the ones below do.
  auto fail = [&](errors::error err) { return Activation{std::move(device), std::move(err)}; };
  if (auto err = activateDevice(ctx, id, device)) return fail(err);
  logger_->Infof("Device {} ({}) activated successfully", device->SerialNumber, device->ID);
  // Terminals without this capability skip the Wiegand step and still receive the users.
  if (device->IsCapable(kWiegandVersion)) {
    if (auto err = sendWiegand(ctx, *device)) return fail(err);
  }
  if (auto err = allUsersCreateSend(ctx, *device)) return fail(err);
  logger_->Infof("Sent all current users to device {} ({})", device->SerialNumber, device->ID);
  return Activation{std::move(device), nullptr};
}

}  // namespace

}  // namespace kova::component

namespace kova::component {

// The storage is used only to take its four repositories; the other parts are handed over to the
// component.
DeviceActivationComponentPtr NewDeviceActivationComponent(
    const dal::mgo::PersistentPtr& storage, UsersComponentPtr users, security::crypto::CryptoPtr crypto,
    integrations::ActivatorPtr activator, integrations::IntegratorPtr integrator, EventLogComponentPtr eventLogs,
    security::keyring::KeyringPtr keyring, logger::LoggerPtr logger, ActivationSettings settings) {
  return std::make_shared<deviceActivationComponent>(storage, std::move(users), std::move(crypto), std::move(activator),
                                                     std::move(integrator), std::move(eventLogs), std::move(keyring),
                                                     std::move(logger), std::move(settings));
}

}  // namespace kova::component
