/*
 * Turns the stored Wiegand input formats and output settings into one integration payload and
 * delivers it to a single given client or to the activated terminals. Both paths call build(),
 * which chains ReadWiegandSources and BuildGlobalWiegandSetting, so a push carries what storage
 * held when it was asked for. The broadcast builds the payload once and shares it by reference
 * with its background sends, so it has to wait for them before its locals go away. Terminals that
 * cannot take it now get the same payload through the event log.
 */
#include "pkg/component/wiegand_update.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "pkg/background/background.h"
#include "pkg/component/event_log.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/integrations/failure.h"
#include "pkg/integrations/integrator.h"
#include "pkg/integrations/models/models.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::component {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace im = integrations::im;

// The first item that fails to map ends the conversion with its error, so a caller does not
// receive a payload with formats missing. An empty format list is valid and gives empty
// WiegandFormats.
errors::Result<im::GlobalWiegandSetting> BuildGlobalWiegandSetting(const models::WiegandInSettingsPlural& formats,
                                                                   const models::WiegandOutSettings& out) {
  im::GlobalWiegandSetting s;
  s.WiegandFormats.reserve(formats.size());
  for (const auto& format : formats) {
    im::WiegandFormat f;
    if (auto err = shared::mapper::MapStructThroughJSON(format, f)) return err;
    s.WiegandFormats.push_back(std::move(f));
  }
  if (auto err = shared::mapper::MapStructThroughJSON(out, s.WiegandOut)) return err;
  return s;
}

errors::Result<std::pair<models::WiegandInSettingsPlural, models::SystemSetting>> ReadWiegandSources(
    const context::Context& ctx, dal::mgo::WiegandInSettingsRepository& formats,
    dal::mgo::SystemSettingsRepository& settings) {
  auto stored = formats.Find(ctx, filter::NewFilters(), option::NewFindOptions());
  if (!stored) return errors::error(errors::Wrap(stored.err()));
  auto doc = settings.FindOne(ctx, filter::NewFilters(), option::NewFindOptions());
  if (!doc) return errors::error(errors::Wrap(doc.err()));
  // A query that worked but found no document is a separate case from the failed query above: the
  // result holds an empty optional.
  if (!doc->has_value()) return errors::error(errors::Cause(errors::cause::SettingsNotFound));
  return std::make_pair(std::move(*stored), std::move(**doc));
}

namespace {

class wiegandUpdateComponent final : public WiegandUpdateComponent {
 public:
  wiegandUpdateComponent(const dal::mgo::PersistentPtr& storage, integrations::IntegratorPtr integrator,
                         logger::LoggerPtr logger)
      : wiSettingsRepo_(storage->WiegandInSettings()),
        systemSettingsRepo_(storage->SystemSettings()),
        devicesRepo_(storage->Devices()),
        integrator_(std::move(integrator)),
        logger_(std::move(logger)) {}

  errors::error GlobalWiegandSettingSendAll(const context::Context& ctx, EventLogComponent& eventLogs) override {
    auto devices = devicesRepo_->Find(
        ctx, filter::NewFilters(filter::Where("status").Equal(std::string(models::kDeviceActivated))),
        option::NewFindOptions());
    if (!devices) return errors::Wrap(devices.err());
    auto payload = build(ctx);
    if (!payload) return payload.err();

    // One background send per reachable terminal; the caller waits for all that were started.
    std::mutex mu;
    std::condition_variable cv;
    errors::ErrorsRef failures;
    // `mu` guards `running` and `failures`, which the sends change; `queueFailure` belongs to the
    // calling thread alone and needs no lock.
    std::size_t running = 0;
    errors::error queueFailure;
    for (const auto& device : *devices) {
      auto client = integrator_->WithOptions({.device = device});
      if (!client) {
        if (auto err = eventLogs.Create(ctx, device.ID, *payload, models::GlobalWiegandConfigUpdateSend)) {
          // Leaves the loop instead of returning, because sends already started still refer to
          // this function's locals and must be waited for.
          queueFailure = errors::Wrap(err);
          break;
        }
        continue;
      }
      {
        // Counted before the send starts; otherwise a quick send could lower the count first, or
        // the wait below could see zero too early.
        std::lock_guard lock(mu);
        ++running;
      }
      // The client and id are copied because they belong to one loop pass, while the reference
      // captures stay valid until the wait ends.
      background::Go([&, client = *client, id = device.ID] {
        errors::error err;
        try {
          err = client->UpdateGlobalWiegandSettingChecked(ctx, *payload);
          if (integrations::Transient(err)) {
            // Kept for the terminal as if it were offline; only a failure to queue it is reported.
            logger_->Warnf("global Wiegand settings for device {} queued: {}", id, errors::Text(err));
            err = eventLogs.Create(ctx, id, *payload, models::GlobalWiegandConfigUpdateSend);
          } else if (err) {
            logger_->Warnf("device {} refused the global Wiegand settings, not queued: {}", id, errors::Text(err));
          }
        } catch (const std::exception& e) {
          // Turning the exception into an error lets the count below still drop, without which the
          // caller would wait forever.
          err = errors::New(e.what());
        }
        std::lock_guard lock(mu);
        if (err) failures = errors::Append(failures, err);
        // Notifying under the lock keeps the caller from waking and destroying `cv` while
        // notify_all is still using it.
        if (--running == 0) cv.notify_all();
      });
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return running == 0; });
    }
    // A failure to queue inside the loop is returned alone, ahead of what the sends collected.
    if (queueFailure) return queueFailure;
    return errors::ErrorOrNil(failures);
  }

  errors::error GlobalWiegandSettingSendOne(const context::Context& ctx, integrations::Integrator& client) override {
    auto payload = build(ctx);
    if (!payload) return payload.err();
    return client.UpdateGlobalWiegandSettingChecked(ctx, *payload);
  }

 private:
  errors::Result<im::GlobalWiegandSetting> build(const context::Context& ctx) {
    auto sources = ReadWiegandSources(ctx, *wiSettingsRepo_, *systemSettingsRepo_);
    if (!sources) return sources.err();
    return BuildGlobalWiegandSetting(sources->first, sources->second.WiegandOutSettings);
  }

  std::shared_ptr<dal::mgo::WiegandInSettingsRepository> wiSettingsRepo_;
  std::shared_ptr<dal::mgo::SystemSettingsRepository> systemSettingsRepo_;
  std::shared_ptr<dal::mgo::DevicesRepository> devicesRepo_;
  integrations::IntegratorPtr integrator_;
  logger::LoggerPtr logger_;
};

}  // namespace

WiegandUpdateComponentPtr NewWiegandUpdateComponent(const dal::mgo::PersistentPtr& storage,
                                                    integrations::IntegratorPtr integrator, logger::LoggerPtr logger) {
  return std::make_shared<wiegandUpdateComponent>(storage, std::move(integrator), std::move(logger));
}

}  // namespace kova::component
