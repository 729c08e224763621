#pragma once
// A terminal's own Wiegand setting (input and output switches, accepted formats, pulse timing):
// read from the terminal, replaced by the request, sent back and audited with the formats by name.
#include <memory>
#include <string>

#include "pkg/api/models/models_fwd.h"
#include "pkg/component/audit_logs.h"
#include "pkg/component/devices.h"
#include "pkg/component/wiegand_in_settings.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator_fwd.h"
#include "pkg/logger/logger.h"

namespace kova::component {

class DeviceWiegandComponent {
 public:
  virtual ~DeviceWiegandComponent() = default;
  // Lays the request over the terminal's current setting and sends the result, which it gives
  // back. 4000 for an unknown terminal, 4016 for one recorded "Offline"; a terminal whose setting
  // cannot be read, or older than 1.2.0, counts as holding an empty setting (the older one gets
  // nothing). A send the terminal does not take is a failure (5001). Audited as "modify_device"
  // whatever happens.
  virtual errors::Result<integrations::im::DeviceWiegandSetting> UpdateWiegandConfig(
      const context::Context& ctx, const std::string& deviceID,
      const api::models::UpdateWiegandConfigRequest& request) = 0;
};
using DeviceWiegandComponentPtr = std::shared_ptr<DeviceWiegandComponent>;

struct DeviceWiegandDeps {
  DevicesComponentPtr devices;
  WiegandInSettingsComponentPtr formats;  // for the formats' names in the audit entry
  AuditLogsComponentPtr audit;
  integrations::IntegratorPtr integrator;
  logger::LoggerPtr logger;
};

DeviceWiegandComponentPtr NewDeviceWiegandComponent(DeviceWiegandDeps deps);

}  // namespace kova::component
