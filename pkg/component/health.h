#pragma once
// The heartbeat: probes every terminal through the worker pool, keeps "availability" true,
// replays pending changes of answering terminals and fetches the transactions a terminal logged
// while it was offline. Terminals' health reports take the same road.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/component/event_log.h"
#include "pkg/component/websocket.h"
#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator_fwd.h"
#include "pkg/logger/logger.h"
#include "pkg/pool/pool.h"

namespace kova::component {

inline constexpr std::string_view kHeartbeatTarget = "heartbeat";

// What the heartbeat needs of the transaction logs. Without them the stored times are kept and
// nothing is fetched.
struct TransactionCatchUp {
  // The time of the terminal's newest stored transaction; the zero time when it has none.
  std::function<errors::Result<models::rec::Time>(const context::Context&, const std::string& deviceID)> latest;
  // Fetches, stores and gives the ids of the transactions logged since the stored
  // "lastKnownTransactionTimestamp".
  std::function<errors::Result<std::vector<std::string>>(const context::Context&, const std::string& deviceID)> apply;
};

class HealthComponent {
 public:
  virtual ~HealthComponent() = default;
  // One beat: a probe job per stored terminal; fails only when the records cannot be read.
  virtual errors::error CheckHealthAll(const context::Context& ctx) = 0;
  virtual std::string HealthTargetName() const = 0;
  // A terminal's health report: schedules its job and returns without waiting.
  virtual errors::error OnHealthCheckDevice(const context::Context& ctx, const std::string& deviceID) = 0;
};
using HealthComponentPtr = std::shared_ptr<HealthComponent>;

struct HealthSettings {
  std::chrono::milliseconds jobTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds probeTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds attemptTimeout = std::chrono::seconds(10);  // one catch-up attempt of a health report
  std::chrono::milliseconds attemptPause = std::chrono::seconds(15);    // between catch-up attempts
  int attempts = 3;
};

// `serviceCtx` bounds the catch-up attempts of health reports.
HealthComponentPtr NewHealthComponent(const dal::mgo::PersistentPtr& storage, integrations::IntegratorPtr integrator,
                                      WebsocketComponentPtr websocket, EventLogComponentPtr eventLogs,
                                      TransactionCatchUp transactions, pool::SchedulerPtr pool,
                                      logger::LoggerPtr logger, context::Context serviceCtx,
                                      HealthSettings settings = {});

}  // namespace kova::component
