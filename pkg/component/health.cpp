/*
 * Probes stored terminals on a worker pool and acts on how the answer compares with the stored
 * availability. An unchanged online terminal gets its queued changes replayed; a changed one has
 * its record updated first, then the change pushed over the websocket, then, if it came back, its
 * missed transactions fetched and announced. A health report runs the same steps without a probe,
 * since the report itself shows the terminal is up, and it retries the fetch. Work that follows a
 * probe or report runs under contexts derived from the service's, not the job's, so a slow probe
 * does not eat into it.
 */
#include "pkg/component/health.h"

#include "pkg/component/devices.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/integrations/integrator.h"

#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"

namespace kova::component {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace update = dal::queries::update;

namespace {

// Scheduled jobs hold a shared pointer to the component, so it outlives the caller's own reference
// until they have run. This requires that it is owned by a shared_ptr.
class healthComponent final : public HealthComponent, public std::enable_shared_from_this<healthComponent> {
 public:
  healthComponent(const dal::mgo::PersistentPtr& storage, integrations::IntegratorPtr integrator,
                  WebsocketComponentPtr websocket, EventLogComponentPtr eventLogs, TransactionCatchUp transactions,
                  pool::SchedulerPtr pool, logger::LoggerPtr logger, context::Context serviceCtx,
                  HealthSettings settings)
      : devicesRepo_(storage->Devices()),
        integrator_(std::move(integrator)),
        websocket_(std::move(websocket)),
        eventLogs_(std::move(eventLogs)),
        transactions_(std::move(transactions)),
        pool_(std::move(pool)),
        logger_(std::move(logger)),
        serviceCtx_(std::move(serviceCtx)),
        settings_(settings) {}

  // Reads the terminals once and queues one job for each, returning before the probes have
  // finished. An empty list is a success, not an error.
  errors::error CheckHealthAll(const context::Context& ctx) override {
    logger_->Debug("starting check health cron");
    // Logs from its destructor, so the closing line appears on each return path, early ones
    // included.
    struct Finished {
      logger::Logger& log;
      ~Finished() { log.Debug("finished check health cron"); }
    } finished{*logger_};
    auto devices = devicesRepo_->Find(ctx, filter::NewFilters(), option::NewFindOptions());
    if (!devices) {
      logger_->Errorf("cron get device list: {}", errors::Text(devices.err()));
      return errors::Wrap(devices.err());
    }
    if (devices->empty()) {
      logger_->Debug("No devices. Heartbeat is skipped");
      return nullptr;
    }
    auto self = shared_from_this();
    for (const auto& device : *devices) {
      // The device is captured by value: the list it comes from is gone once this method returns,
      // while the job may run later.
      auto job = pool::MakeTask([self, device](const context::Context& jobCtx, const pool::Done& done) {
        self->healthCheckJob(jobCtx, device);
        done.Close();
      });
      // A job the pool does not accept is only logged, so one refusal does not keep the remaining
      // terminals from being probed.
      if (auto err = pool_->Schedule(job, {pool::Timeout(settings_.jobTimeout)})) logger_->Error(errors::Text(err));
    }
    return nullptr;
  }

  std::string HealthTargetName() const override { return std::string(kHeartbeatTarget); }

  // The caller's context is not used: the job runs under the one the pool hands it. Unlike the
  // heartbeat, a scheduling failure goes back to the caller.
  errors::error OnHealthCheckDevice(const context::Context&, const std::string& deviceID) override {
    auto self = shared_from_this();
    auto job = pool::MakeTask([self, deviceID](const context::Context& jobCtx, const pool::Done& done) {
      self->onHealthCheckDeviceJob(jobCtx, deviceID);
      done.Close();
    });
    return errors::Wrap(pool_->Schedule(job, {pool::Timeout(settings_.jobTimeout)}));
  }

 private:
  // Takes the record by value because its availability is changed below before it becomes the
  // websocket payload.
  void healthCheckJob(const context::Context& ctx, models::Device device) {
    struct Finished {
      logger::Logger& log;
      ~Finished() { log.Debug("healthCheckJob done"); }
    } finished{*logger_};
    // The probe has its own time-out, by default 5 s within the job's 10 s. With `force` set, a
    // failure to get a client is unexpected, and the record is left as it was.
    auto client = integrator_->WithOptions({.device = device, .timeout = settings_.probeTimeout, .force = true});
    if (!client) {
      logger_->Errorf("calling quarvel integration despite forcing calls: {}", errors::Text(client.err()));
      return;
    }
    // Only an activated terminal gets the secure check; one still pairing is asked through the
    // plain one.
    auto probe =
        device.Status == models::kDeviceActivated ? (*client)->CheckHealthSecure(ctx) : (*client)->CheckHealth(ctx);
    // `probe` is an error, so a set value means no good answer: set gives Offline, null gives
    // Online.
    const std::string availability(probe ? models::kAvailabilityOffline : models::kAvailabilityOnline);
    // Compares with the stored value, so only a terminal that was online before this beat is
    // replayed now. It must come before the return below, which is the path such a terminal takes.
    if (!probe && device.Availability == models::kAvailabilityOnline) replay(device);
    if (availability == device.Availability) return;

    // One bound is shared by the lookup, the update and the fetch below, and starts counting only
    // here, after the probe and any replay.
    const auto after = fresh();
    std::vector<update::UpdaterRef> changes{update::Field("availability").Set(availability)};
    if (availability == models::kAvailabilityOffline && transactions_.latest) {
      // The newest stored time goes into the same update as Offline, so a later fetch knows where
      // the gap begins. If the lookup fails, the record stays Online and the next beat that finds
      // the terminal silent tries again.
      auto latest = transactions_.latest(after, device.ID);
      if (!latest) {
        logger_->Errorf("cron health check get latest transaction: {}", errors::Text(latest.err()));
        return;
      }
      changes.push_back(update::Field("lastKnownTransactionTimestamp").Set(*latest));
    }
    // Stored before it is announced: when the write fails nothing is pushed, and the next beat
    // still sees the difference.
    if (auto err = devicesRepo_->UpdateOne(after, filter::ByID(device.ID), update::NewUpdate(changes))) {
      logger_->Errorf("cron update device {} ({}): {}", device.ID, device.SerialNumber, errors::Text(err));
      return;
    }
    device.Availability = availability;
    if (auto err = websocket_->Send(kDeviceAvailabilityChanged, DevicePayload(device))) {
      logger_->Errorf("cron ws broadcast device {} ({}): {}", device.ID, device.SerialNumber, errors::Text(err));
      return;
    }
    // Reached only when the availability changed, so Online here means the terminal has just come
    // back.
    if (availability != models::kAvailabilityOnline || !transactions_.apply) return;
    auto ids = transactions_.apply(after, device.ID);
    if (!ids) {
      logger_->Errorf("cron health check apply latest transactions: {}", errors::Text(ids.err()));
      return;
    }
    if (auto err = announce(*ids)) {
      logger_->Errorf("cron health check websocket new transactions: {}", errors::Text(err));
    }
  }

  void onHealthCheckDeviceJob(const context::Context& ctx, const std::string& deviceID) {
    logger_->Debugf("onHealthCheckDeviceJob deviceID {{ {} }} send", deviceID);
    struct Finished {
      logger::Logger& log;
      const std::string& id;
      ~Finished() { log.Debugf("onHealthCheckDeviceJob deviceID {{ {} }} done", id); }
    } finished{*logger_, deviceID};
    // The record is read inside the job, so it is as fresh as possible when the report is handled.
    // The result has two layers: an error when the read failed, and an empty optional when no such
    // terminal is stored.
    auto found = devicesRepo_->FindOne(ctx, filter::ByID(deviceID));
    if (!found) {
      logger_->Error(errors::Text(found.err()));
      return;
    }
    if (!found->has_value()) {
      logger_->Errorf("deviceID {{ {} }} not exist", deviceID);
      return;
    }
    models::Device device = **found;
    // A terminal already recorded as online is only replayed: no write, no push and no fetch.
    if (device.Availability == models::kAvailabilityOnline) {
      replay(device);
      logger_->Debugf("onHealthCheckDeviceJob: deviceID {{ {} }} {}", deviceID, models::kAvailabilityOnline);
      return;
    }
    device.Availability = std::string(models::kAvailabilityOnline);
    if (auto err = devicesRepo_->UpdateOne(fresh(), filter::ByID(deviceID),
                                           update::NewUpdate(update::Field("availability").Set(device.Availability)))) {
      logger_->Errorf("onHealthCheck update device {} ({}): {}", deviceID, device.SerialNumber, errors::Text(err));
      return;
    }
    if (auto err = websocket_->Send(kDeviceAvailabilityChanged, DevicePayload(device))) {
      logger_->Errorf("onHealthCheck ws broadcast device {} ({}): {}", deviceID, device.SerialNumber,
                      errors::Text(err));
      return;
    }
    // Runs in the job's worker but not under the job's deadline. With the defaults, three attempts
    // of 10 s and two pauses of 15 s can hold the worker for about 60 s.
    catchUp(deviceID);
  }

  // Up to `attempts` fetches of the missed transactions, each under its own deadline within the
  // service's life, with a pause between two attempts.
  void catchUp(const std::string& deviceID) {
    if (!transactions_.apply) return;
    for (int attempt = 1; attempt <= settings_.attempts; ++attempt) {
      // Checked before each attempt, so that a service that stopped during the pause starts no
      // further fetch.
      if (serviceCtx_.Done()) {
        logger_->Debug("cron onHealthCheck ApplyDeviceLatestTransactions context was cancelled prematurely");
        return;
      }
      auto [attemptCtx, cancel] = context::WithTimeout(serviceCtx_, settings_.attemptTimeout);
      auto ids = transactions_.apply(attemptCtx, deviceID);
      cancel();
      if (ids) {
        // A failed push ends the loop instead of using up another attempt: the fetch itself
        // succeeded, and only fetches are retried.
        if (auto err = announce(*ids)) {
          logger_->Errorf("cron onHealthCheck websocket new transactions: {}", errors::Text(err));
          return;
        }
        logger_->Debugf("cron onHealthCheck successful ApplyDeviceLatestTransactions on {} attempt", attempt);
        return;
      }
      logger_->Errorf("cron onHealthCheck check apply latest transactions: {}", errors::Text(ids.err()));
      // No pause follows the last attempt: with three attempts there are two pauses.
      if (attempt < settings_.attempts) serviceCtx_.Wait(settings_.attemptPause);
    }
  }

  // A bound of its own within the service's life: a replay, and the record of the terminal's
  // availability after it, each get their time whatever the probe or the replay spent of the job's.
  context::Context fresh() const { return context::WithTimeout(serviceCtx_, context::kBookkeepingTimeout).first; }

  // The queue of a terminal found answering. One that comes back from offline is replayed at the
  // next heartbeat: it may still apply calls it held while it hung, and a replay sent before those
  // land would be undone by them.
  void replay(const models::Device& device) {
    // A failure is logged and not passed on, so the caller continues with the terminal's
    // availability whatever became of the replay.
    if (auto err = eventLogs_->Send(fresh(), device)) {
      logger_->Errorf("{} eventLogs.Send", errors::Text(err));
      return;
    }
    logger_->Debugf("EventLogs for deviceID {{ {} }} were sent successful", device.ID);
  }

  // One "transactionLog" per id, in order; the first failed push ends it.
  errors::error announce(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      if (auto err = websocket_->Send(kTransactionLog, id)) return err;
    }
    return nullptr;
  }

  std::shared_ptr<dal::mgo::DevicesRepository> devicesRepo_;
  integrations::IntegratorPtr integrator_;
  WebsocketComponentPtr websocket_;
  EventLogComponentPtr eventLogs_;
  // Either function may be empty, so each is tested before it is called.
  TransactionCatchUp transactions_;
  pool::SchedulerPtr pool_;
  logger::LoggerPtr logger_;
  // Parent of the contexts made in fresh() and catchUp(); when it ends, the work under them is cut
  // short too.
  context::Context serviceCtx_;
  HealthSettings settings_;
};

}  // namespace

HealthComponentPtr NewHealthComponent(const dal::mgo::PersistentPtr& storage, integrations::IntegratorPtr integrator,
                                      WebsocketComponentPtr websocket, EventLogComponentPtr eventLogs,
                                      TransactionCatchUp transactions, pool::SchedulerPtr pool,
                                      logger::LoggerPtr logger, context::Context serviceCtx, HealthSettings settings) {
  // Has to be created by make_shared (or another shared_ptr owner): shared_from_this throws
  // std::bad_weak_ptr on an object no shared_ptr owns.
  return std::make_shared<healthComponent>(storage, std::move(integrator), std::move(websocket), std::move(eventLogs),
                                           std::move(transactions), std::move(pool), std::move(logger),
                                           std::move(serviceCtx), settings);
}

}  // namespace kova::component
