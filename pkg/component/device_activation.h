#pragma once
// Pairing of terminals: check-in with its challenge, and activation (the two-phase key exchange,
// the API key, subscriptions, health callback, Wiegand settings and every stored user).
#include <chrono>
#include <memory>
#include <string>

#include "pkg/api/models/models_fwd.h"
#include "pkg/component/event_log.h"
#include "pkg/component/users.h"
#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/activation.h"
#include "pkg/integrations/integrator_fwd.h"
#include "pkg/logger/logger.h"
#include "pkg/models/device.h"
#include "pkg/models/settings.h"
#include "pkg/security/crypto/crypto.h"
#include "pkg/security/keyring/keyring.h"

namespace kova::component {

// Where a check-in leads.
struct CheckInOutcome {
  models::Device device;
  // Whether the stored record changed: false for a known terminal whose challenge failed.
  bool stored = false;
};

// The record as far as an activation loaded it (none when not found), and its failure.
using Activation = dal::mgo::Partial<std::optional<models::Device>>;

class DeviceActivationComponent {
 public:
  virtual ~DeviceActivationComponent() = default;
  // Activates an "Authenticated" terminal: pairing, subscriptions, health callback, Wiegand
  // settings (1.2.0 and later) and every stored user. Gives the record as far as it was loaded.
  virtual Activation Activate(const context::Context& ctx, const std::string& id) = 0;
  // Challenges the terminal at its recorded address and sets its status from the answer. The
  // record is written back unless `known` holds and the challenge failed.
  virtual errors::error AuthenticateDevice(const context::Context& ctx, models::Device& device, bool known) = 0;
  // Check-ins of one serial number run one at a time: the record is made or refreshed, then the
  // terminal is challenged. A known terminal's record changes only once it passes. `source` is
  // the address the check-in came from: while it has as many check-ins under way as it may, or
  // (for a new serial number) as many new records that have not passed their challenge, the
  // check-in is refused with 4018 and nothing is stored.
  virtual errors::Result<CheckInOutcome> CheckIn(const context::Context& ctx,
                                                 const api::models::CheckInDeviceRequest& r,
                                                 const std::string& source) = 0;
  // The record the check-in leads to ("Checked In", "Online"); a new serial number is inserted
  // at once, a known one is not written here. The second value says whether it was known.
  virtual errors::Result<std::pair<models::Device, bool>> CreateOrUpdate(
      const context::Context& ctx, const api::models::CheckInDeviceRequest& r) = 0;
  // The one settings document; 4003 when there is none.
  virtual errors::Result<models::SystemSetting> FetchSettings(const context::Context& ctx) = 0;
};
using DeviceActivationComponentPtr = std::shared_ptr<DeviceActivationComponent>;

struct ActivationSettings {
  std::chrono::milliseconds pause = std::chrono::seconds(2);  // before "/activate" and after it
  std::string passphraseService;                              // credential store entry of the site passphrase
  std::size_t checkInsPerAddress = 2;                         // under way at once from one address
  std::size_t unprovenPerAddress = 8;                         // new records of one address not yet proven
};

DeviceActivationComponentPtr NewDeviceActivationComponent(
    const dal::mgo::PersistentPtr& storage, UsersComponentPtr users, security::crypto::CryptoPtr crypto,
    integrations::ActivatorPtr activator, integrations::IntegratorPtr integrator, EventLogComponentPtr eventLogs,
    security::keyring::KeyringPtr keyring, logger::LoggerPtr logger, ActivationSettings settings = {});

}  // namespace kova::component
