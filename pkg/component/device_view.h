#pragma once
// Opening one terminal: its stored record with the configuration read from the terminal itself.
// On the way the record's template link is checked against that configuration and the stored
// versions follow the terminal's; only the fields that change are written.
#include <memory>
#include <optional>
#include <string>

#include "pkg/component/device_config.h"
#include "pkg/component/devices.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator_fwd.h"
#include "pkg/integrations/models/models.h"
#include "pkg/logger/logger.h"
#include "pkg/models/device.h"

namespace kova::component {

// A terminal's record (link and versions as stored after the checks) and its live configuration.
struct DeviceView {
  models::Device device;
  integrations::im::QuarvelDeviceConfigResponse config;
};

class DeviceViewComponent {
 public:
  virtual ~DeviceViewComponent() = default;
  // 4000 for no such record, 4016 for a terminal recorded "Offline" (nothing is stored then),
  // 5001 when the terminal does not answer, 5000 for storage failures.
  virtual errors::Result<DeviceView> Open(const context::Context& ctx, const std::string& id) = 0;
};
using DeviceViewComponentPtr = std::shared_ptr<DeviceViewComponent>;

DeviceViewComponentPtr NewDeviceViewComponent(DevicesComponentPtr devices, DeviceConfigComponentPtr templates,
                                              integrations::IntegratorPtr integrator, logger::LoggerPtr logger);

}  // namespace kova::component
