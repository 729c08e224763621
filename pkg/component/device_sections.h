#pragma once
// A terminal's configuration changed on the terminal itself, one section at a time or as a
// whole. The terminal owns its configuration: each change reads it afresh, sends the new values
// and writes one "modify_device" audit entry with the values before and after, whatever the
// outcome. Of the stored record only the address (network) and the template link (import) change.
#include <memory>
#include <string>

#include "pkg/api/models/models_fwd.h"
#include "pkg/component/audit_logs.h"
#include "pkg/component/devices.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator_fwd.h"
#include "pkg/logger/logger.h"

namespace kova::component {

namespace im = integrations::im;

class DeviceSectionsComponent {
 public:
  virtual ~DeviceSectionsComponent() = default;

  // Display, language and volume: the section read from the terminal, then the requested value
  // sent. No such terminal: 4000; a terminal recorded "Offline": 4016; a terminal call: 5001.
  virtual errors::error UpdateDisplay(const context::Context& ctx, const std::string& id,
                                      const api::models::UpdateDisplayConfigRequest& request) = 0;
  virtual errors::error UpdateLanguage(const context::Context& ctx, const std::string& id,
                                       const api::models::UpdateLanguageConfigRequest& request) = 0;
  virtual errors::error UpdateVolume(const context::Context& ctx, const std::string& id,
                                     const api::models::UpdateVolumeConfigRequest& request) = 0;
  // Gives the network configuration sent, or kept when DHCP is asked for and already on. A static
  // address that differs from the stored one replaces the stored host, keeping its port.
  virtual errors::Result<im::NetworkConfig> UpdateNetwork(const context::Context& ctx, const std::string& id,
                                                          const api::models::UpdateNetworkConfigRequest& request) = 0;

  virtual errors::Result<bool> GetFakeEyeDetection(const context::Context& ctx, const std::string& id) = 0;
  virtual errors::error UpdateFakeEyeDetection(const context::Context& ctx, const std::string& id, bool on) = 0;

  virtual errors::Result<im::DateTimeConfig> GetDateTimeConfig(const context::Context& ctx, const std::string& id) = 0;
  // Sends the configuration unless the terminal already has it; gives it back as requested.
  virtual errors::Result<im::DateTimeConfig> UpdateDateTimeConfig(const context::Context& ctx, const std::string& id,
                                                                  const im::DateTimeConfig& requested) = 0;

  // Sends display, volume, language, network, fake-eye detection, date and time and Wiegand
  // settings, one call each in that order, stopping at the first that fails. The stored record
  // is not written.
  virtual errors::error UpdateAll(const context::Context& ctx, const std::string& id,
                                  const api::models::UpdateDeviceConfigRequest& request) = 0;
  // Sends every field in one call (absent ones as empty values, never the clock time), then
  // removes the terminal's template link.
  virtual errors::error Import(const context::Context& ctx, const std::string& id,
                               const api::models::UpdateDeviceConfigRequest& request) = 0;
};
using DeviceSectionsComponentPtr = std::shared_ptr<DeviceSectionsComponent>;

struct DeviceSectionsDeps {
  DevicesComponentPtr devices;
  integrations::IntegratorPtr integrator;
  AuditLogsComponentPtr audit;
  logger::LoggerPtr logger;
  // Whether a network change makes the stored address follow the terminal's new one (every
  // environment but "local").
  bool followAddress = true;
};

DeviceSectionsComponentPtr NewDeviceSectionsComponent(DeviceSectionsDeps deps);

// The terminal's network configuration with the request laid over it: DHCP off, and each
// address the request gives (not empty) in place of the terminal's.
im::NetworkConfig MapNetworkConfigs(const api::models::UpdateNetworkConfigRequest& request,
                                    const im::NetworkConfig& terminal);

// The stored address after a terminal took the static address `host`: `stored` with its host
// replaced and its port kept; none when the host is the same.
std::optional<std::string> FollowedAddress(const std::string& stored, const std::string& host);

}  // namespace kova::component
