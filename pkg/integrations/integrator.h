#pragma once
// The client of the terminals' HTTPS API. The root client, made once at start, holds the TLS
// material; `WithOptions` gives a client bound to one terminal, with settings of its own. All
// clients share the transport's pool of connections.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator_fwd.h"
#include "pkg/integrations/models/models.h"
#include "pkg/logger/logger.h"
#include "pkg/models/device.h"
#include "pkg/models/settings.h"
#include "pkg/models/user.h"
#include "pkg/transport/http/reader.h"

namespace kova::integrations {

// What the calls to terminals take from the configuration.
struct CallSettings {
  std::string DeviceURLPrefix = "https://";
  std::string DeviceURLSuffix;
  std::string CallbackHost;
  std::string PortSecure = "5001";
  std::chrono::milliseconds DeviceRequestTimeout = std::chrono::seconds(50);
};

// The settings of the loaded configuration.
CallSettings CallSettingsFromEnv();

// Reads the one settings document; none when there is none.
using SettingsReader =
    std::function<errors::Result<std::optional<kova::models::SystemSetting>>(const context::Context&)>;

// Progress of one firmware upload.
class ProgressData {
 public:
  virtual ~ProgressData() = default;
  // Bytes of the file read so far.
  virtual void SetCurrent(std::int64_t total) = 0;
  // The whole file has been read.
  virtual void Close() = 0;
};

// How a client made by `WithOptions` differs from the one it is made from.
struct CallOptions {
  // The terminal to talk to; the client keeps its own copy of the record.
  std::optional<kova::models::Device> device;
  // The time-out of a whole request; not above zero fails with "timeout value is invalid".
  std::optional<std::chrono::milliseconds> timeout;
  // How long the terminal may take no byte of a streamed upload it is offered; none: no limit.
  std::optional<std::chrono::milliseconds> stall;
  // Whether a terminal recorded "Offline" may be called.
  bool force = false;
};

// Subscription name ("user", "transactionLog", "config") to subscriber id.
using Subscriptions = std::map<std::string, std::string>;

class Integrator {
 public:
  virtual ~Integrator() = default;

  virtual errors::error CaptureTemplates(const context::Context& ctx, const std::string& socketID,
                                         const std::string& userID) = 0;
  virtual errors::error CheckHealth(const context::Context& ctx) = 0;
  virtual errors::error CheckHealthSecure(const context::Context& ctx) = 0;
  // Failures are logged only.
  virtual errors::error DeactivateDevice(const context::Context& ctx) = 0;
  virtual errors::Result<kova::models::Users> GetAllUsers(const context::Context& ctx) = 0;
  virtual errors::Result<im::DateTimeConfig> GetDateTimeConfig(const context::Context& ctx) = 0;
  virtual errors::Result<im::QuarvelDeviceConfigResponse> GetDeviceConfig(const context::Context& ctx) = 0;
  virtual errors::Result<im::QuarvelDeviceSystemInfoResponse> GetDeviceSystemInfo(const context::Context& ctx) = 0;
  // Failures to reach the terminal are logged and give an empty setting.
  virtual errors::Result<im::DeviceWiegandSetting> GetDeviceWiegandSetting(const context::Context& ctx) = 0;
  virtual errors::Result<im::QuarvelDisplayConfigResponse> GetDisplayConfig(const context::Context& ctx) = 0;
  virtual errors::Result<im::QuarvelUpdateFakeEyeConfigResponse> GetFakeEyeConfigOnDevice(
      const context::Context& ctx) = 0;
  // Failures to reach the terminal are logged and give an empty setting.
  virtual errors::Result<im::GlobalWiegandSetting> GetGlobalWiegandSetting(const context::Context& ctx) = 0;
  virtual errors::Result<im::QuarvelLanguageConfigResponse> GetLanguageConfig(const context::Context& ctx) = 0;
  virtual errors::Result<im::NetworkConfig> GetNetworkConfig(const context::Context& ctx) = 0;
  virtual errors::Result<im::TransactionLogsResponse> GetTransactionLogs(const context::Context& ctx,
                                                                         shared::record::Time start) = 0;
  virtual errors::Result<im::QuarvelVolumeConfigResponse> GetVolumeConfig(const context::Context& ctx) = 0;
  virtual errors::error LocateDevice(const context::Context& ctx) = 0;
  virtual errors::error RebootDevice(const context::Context& ctx) = 0;
  virtual errors::error RegisterHealthCallback(const context::Context& ctx) = 0;
  virtual errors::error SetDeviceName(const context::Context& ctx, const im::QuarvelSetDeviceNameRequest& r) = 0;
  virtual errors::Result<Subscriptions> SubscribeToCallbacks(const context::Context& ctx) = 0;
  virtual errors::error UnsubscribeFromCallbacks(const context::Context& ctx, const Subscriptions& ids) = 0;
  virtual errors::error UpdateConfigOnDevice(const context::Context& ctx,
                                             const im::QuarvelUpdateDeviceConfigRequest& r) = 0;
  virtual errors::error UpdateDateTimeConfig(const context::Context& ctx, const im::DateTimeConfig& r) = 0;
  // Failures are logged only.
  virtual errors::error UpdateDeviceWiegandSetting(const context::Context& ctx, const im::DeviceWiegandSetting& r) = 0;
  // The same send, reporting a failure (5001): for an administrator's change, which must not show
  // as made when the terminal did not take it.
  virtual errors::error UpdateDeviceWiegandSettingChecked(const context::Context& ctx,
                                                          const im::DeviceWiegandSetting& r) = 0;
  virtual errors::error UpdateDisplayConfig(const context::Context& ctx,
                                            const im::QuarvelUpdateDisplayConfigRequest& r) = 0;
  virtual errors::error UpdateFakeEyeConfigOnDevice(const context::Context& ctx,
                                                    const im::QuarvelUpdateFakeEyeConfigRequest& r) = 0;
  // Streams `file` as the multipart part "updatefile"; `progress` follows the bytes read.
  virtual errors::error UpdateFirmware(const context::Context& ctx, transport::http::ReaderPtr file,
                                       const std::string& checksum, const std::string& fileName,
                                       std::shared_ptr<ProgressData> progress) = 0;
  // Failures are logged only.
  virtual errors::error UpdateGlobalWiegandSetting(const context::Context& ctx, const im::GlobalWiegandSetting& r) = 0;
  // The same send, reporting a failure (5001): for the replay of pending changes, which must keep
  // a change the terminal did not take.
  virtual errors::error UpdateGlobalWiegandSettingChecked(const context::Context& ctx,
                                                          const im::GlobalWiegandSetting& r) = 0;
  virtual errors::error UpdateLanguageConfig(const context::Context& ctx,
                                             const im::QuarvelUpdateLanguageConfigRequest& r) = 0;
  virtual errors::error UpdateNetworkConfig(const context::Context& ctx, const im::NetworkConfig& r) = 0;
  virtual errors::error UpdateVolumeConfig(const context::Context& ctx,
                                           const im::QuarvelUpdateVolumeConfigRequest& r) = 0;
  virtual errors::error UserCreateSend(const context::Context& ctx, const kova::models::User& user) = 0;
  virtual errors::error UserUpdateSend(const context::Context& ctx, const kova::models::User& user) = 0;
  virtual errors::error UsersDeleteSend(const context::Context& ctx, const kova::models::Users& users) = 0;
  // A new client: a copy of this one changed by `options`; this one is unchanged.
  virtual errors::Result<IntegratorPtr> WithOptions(const CallOptions& options) const = 0;
};

// The root client, from the server certificate, its key and the trusted terminal authority of the
// settings document.
errors::Result<IntegratorPtr> NewIntegrator(const context::Context& ctx, const SettingsReader& settings,
                                            logger::LoggerPtr logger, CallSettings call = CallSettingsFromEnv());

}  // namespace kova::integrations
