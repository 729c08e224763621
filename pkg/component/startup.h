#pragma once
// The start-up component: first start (certificates, settings document, administrator), normal
// start (renewed server certificate), the data migrations, and marking terminals offline.
#include <memory>
#include <string>
#include <vector>

#include "pkg/component/auth.h"
#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/models/models.h"

namespace kova::component {

inline constexpr std::string_view kCertificateOrganisation = "orvane";
inline constexpr int kCertificateDays = 3650;

// The time of a terminal's newest stored transaction; the zero time when it has none.
class DeviceLatestTimestamper {
 public:
  virtual ~DeviceLatestTimestamper() = default;
  virtual errors::Result<models::rec::Time> GetDeviceLatestTimestamp(const context::Context& ctx,
                                                                     const std::string& deviceID) = 0;
};

class StartUpComponent {
 public:
  virtual ~StartUpComponent() = default;
  // Prepares the database and gives the settings document as stored. A failure names the step
  // that failed ("Check first start error: ...", "Init start error: ...", "Init first start
  // error: ..."); it must end the process.
  virtual errors::Result<models::SystemSetting> Init(const context::Context& ctx) = 0;
  // Marks every terminal "Offline" with the time of its newest transaction. Without a
  // transaction-logs service the stored times are kept.
  virtual errors::error PrepareDevicesState(const context::Context& ctx, DeviceLatestTimestamper* transactionLogs) = 0;
};
using StartUpComponentPtr = std::shared_ptr<StartUpComponent>;

// What a first start takes from the configuration.
struct StartUpSettings {
  int healthCheckIntervalSec = 300;  // CronIntervalSec
  std::string adminInitialPassword;  // AdminInitialPassword
  std::string trustedCACertFile;     // TrustedCACertFile: PEM of the terminals' authority
};

StartUpComponentPtr NewStartUpComponent(const dal::mgo::PersistentPtr& storage, AuthComponentPtr auth,
                                        logger::LoggerPtr logger, StartUpSettings settings);

// The default Wiegand input formats, in insertion order.
const std::vector<models::WiegandInSettings>& DefaultWiegandFormats();
// The default Wiegand output settings pointing at the format with `formatID`.
models::WiegandOutSettings DefaultWiegandOutSettings(const std::string& formatID);
models::UserFieldsSettings DefaultUserFieldsSettings();

}  // namespace kova::component
