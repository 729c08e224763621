#include "pkg/component/device_actions.h"

#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/integrations/integrator.h"

namespace kova::component {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace update = dal::queries::update;

namespace {

// One terminal's reboot. It keeps the record as it was when scheduled: the call goes to that
// address with that key. It runs under the pool's context, so its entry names no acting user; a
// terminal that hangs past the job's time-out is audited "failed" all the same.
class rebootDeviceJob final : public pool::Task {
 public:
  rebootDeviceJob(models::Device device, const DeviceActionsDeps& deps)
      : device_(std::move(device)),
        devices_(deps.devices),
        integrator_(deps.integrator),
        audit_(deps.audit),
        latest_(deps.latest),
        logger_(deps.logger),
        websocket_(deps.websocket) {}

  void Exec(const context::Context& ctx, const pool::Done& done) override {
    const auto& result = reboot(ctx) ? kSuccess : kFailed;
    if (auto err = audit_->Create(ctx, Resource(&device_), nullptr, nullptr, kRebootDevice, result)) {
      logger_->Errorf("auditLogs.Create: deviceID {{ {} }} error: {{ {} }}", device_.ID, errors::Text(err));
    }
    done.Close();
    logger_->Debugf("rebootDeviceJob: deviceID {{ {} }} done", device_.ID);
  }

 private:
  // False once a step failed (and was logged).
  bool reboot(const context::Context& ctx) {
    auto client = integrator_->WithOptions({.device = device_});
    if (!client) {
      logger_->Errorf("create integrator with device {{ {} }} error: {{ {} }}", device_.ID, errors::Text(client.err()));
      return false;
    }
    if (auto err = (*client)->RebootDevice(ctx)) {
      logger_->Errorf("integrator.RebootDevice: deviceID {{ {} }} error: {{ {} }}", device_.ID, errors::Text(err));
      return false;
    }
    // The terminal took the reboot: record it even when the call used up the job's time.
    auto after = context::Bookkeeping(ctx);
    auto latest = latest_(after, device_.ID);
    if (!latest) {
      logger_->Errorf("cron health check get latest transaction: {}", errors::Text(latest.err()));
      return false;
    }
    auto offline = update::NewUpdate(update::Field("availability").Set(std::string(models::kAvailabilityOffline)),
                                     update::Field("lastKnownTransactionTimestamp").Set(*latest));
    if (auto err = devices_->Update(after, filter::ByID(device_.ID), offline)) {
      logger_->Errorf("deviceRepo.UpdateOne: deviceID {{ {} }} error: {{ {} }}", device_.ID, errors::Text(err));
      return false;
    }
    announceOffline();
    return true;
  }

  // The browsers see the terminal go offline at once; a failed push is only logged.
  void announceOffline() {
    if (!websocket_) return;
    auto shown = device_;
    shown.Availability = std::string(models::kAvailabilityOffline);
    if (auto err = websocket_->Send(kDeviceAvailabilityChanged, DevicePayload(shown))) {
      logger_->Errorf("reboot ws broadcast device {} ({}): {}", device_.ID, device_.SerialNumber, errors::Text(err));
    }
  }

  models::Device device_;
  DevicesComponentPtr devices_;
  integrations::IntegratorPtr integrator_;
  AuditLogsComponentPtr audit_;
  LatestTransactionTime latest_;
  logger::LoggerPtr logger_;
  WebsocketComponentPtr websocket_;
};

class deviceActionsComponent final : public DeviceActionsComponent {
 public:
  explicit deviceActionsComponent(DeviceActionsDeps deps) : deps_(std::move(deps)) {}

  errors::error Reboot(const context::Context& ctx, const std::vector<std::string>& ids) override {
    if (ids.empty()) return nullptr;
    auto devices = deps_.devices->List(ctx, filter::NewFilters(filter::WhereID().In(ids)), option::NewFindOptions());
    if (!devices) return devices.err();
    if (devices->empty()) return errors::Cause(errors::cause::DevicesNotFound);
    for (auto& device : *devices) {
      auto job = std::make_shared<rebootDeviceJob>(std::move(device), deps_);
      if (auto err = deps_.pool->Schedule(job, {pool::Timeout(deps_.jobTimeout)})) {
        deps_.logger->Error(errors::Text(err));
      }
    }
    return nullptr;
  }

  errors::error Locate(const context::Context& ctx, const std::string& id) override {
    auto found = deps_.devices->Get(ctx, filter::ByID(id));
    if (!found) return found.err();
    if (!found->has_value()) return errors::Cause(errors::cause::DeviceNotFound);
    auto client = deps_.integrator->WithOptions({.device = **found});
    if (!client) return client.err();
    return (*client)->LocateDevice(ctx);
  }

 private:
  DeviceActionsDeps deps_;
};

}  // namespace

DeviceActionsComponentPtr NewDeviceActionsComponent(DeviceActionsDeps deps) {
  return std::make_shared<deviceActionsComponent>(std::move(deps));
}

}  // namespace kova::component
