#pragma once
// Terminal actions: reboots, run as one worker-pool job per terminal, and locate, one call
// answered directly.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/component/audit_logs.h"
#include "pkg/component/devices.h"
#include "pkg/component/health.h"
#include "pkg/component/websocket.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator_fwd.h"
#include "pkg/logger/logger.h"
#include "pkg/pool/pool.h"

namespace kova::component {

// The time of a terminal's newest stored transaction; the zero time when it has none.
using LatestTransactionTime = decltype(TransactionCatchUp::latest);

class DeviceActionsComponent {
 public:
  virtual ~DeviceActionsComponent() = default;
  // Schedules one reboot job per stored terminal among the ids and returns without waiting for
  // them; 4001 when no id names a terminal. Each job asks its terminal to reboot, records it
  // "Offline" with the time of its newest stored transaction, tells the browsers
  // ("deviceAvailabilityChanged") and writes a "reboot_device" entry.
  virtual errors::error Reboot(const context::Context& ctx, const std::vector<std::string>& ids) = 0;
  // Asks the terminal to show itself: 4000, 4016 (recorded "Offline") or 5001.
  virtual errors::error Locate(const context::Context& ctx, const std::string& id) = 0;
};
using DeviceActionsComponentPtr = std::shared_ptr<DeviceActionsComponent>;

struct DeviceActionsDeps {
  DevicesComponentPtr devices;
  integrations::IntegratorPtr integrator;
  AuditLogsComponentPtr audit;
  LatestTransactionTime latest;
  pool::SchedulerPtr pool;
  logger::LoggerPtr logger;
  WebsocketComponentPtr websocket;
  std::chrono::milliseconds jobTimeout = std::chrono::seconds(10);
};

DeviceActionsComponentPtr NewDeviceActionsComponent(DeviceActionsDeps deps);

}  // namespace kova::component
