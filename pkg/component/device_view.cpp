/*
 * Opens one terminal for display by joining its stored record with the configuration it reports
 * now, and brings the record in line on the way. The record is read first because the client is
 * built from it; the live configuration then decides whether the template link still holds and
 * whether the stored versions are current. Differences go both into the returned view and into a
 * list of field updates, written once at the end. A failure at any step gives an error and no
 * view.
 */
#include "pkg/component/device_view.h"

#include <vector>

#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/integrations/integrator.h"

namespace kova::component {

namespace filter = dal::queries::filter;
namespace update = dal::queries::update;
namespace im = integrations::im;

namespace {

// One differing version is enough to give false, and Open then rewrites the three together.
bool SameVersions(const models::Device& device, const im::QuarvelDeviceConfigResponse& config) {
  return device.SoftwareVersion == config.SoftwareVersion && device.HardwareVersion == config.HardwareVersion &&
         device.AndroidVersion == config.AndroidVersion;
}

class deviceViewComponent final : public DeviceViewComponent {
 public:
  deviceViewComponent(DevicesComponentPtr devices, DeviceConfigComponentPtr templates,
                      integrations::IntegratorPtr integrator, logger::LoggerPtr logger)
      : devices_(std::move(devices)),
        templates_(std::move(templates)),
        integrator_(std::move(integrator)),
        logger_(std::move(logger)) {}

  errors::Result<DeviceView> Open(const context::Context& ctx, const std::string& id) override {
    auto found = devices_->Get(ctx, filter::ByID(id));
    if (!found) return found.err();
    if (!found->has_value()) return errors::error(errors::Cause(errors::cause::DeviceNotFound));
    DeviceView view{std::move(**found), {}};
    auto client = integrator_->WithOptions({.device = view.device});
    if (!client) return client.err();
    auto config = (*client)->GetDeviceConfig(ctx);
    if (!config) return config.err();
    view.config = std::move(*config);

    // Collects field updates while view.device is changed alongside, so the view returned matches
    // what is stored.
    std::vector<update::UpdaterRef> changes;
    // A link to a template that is gone counts as a mismatch, like one the terminal no longer runs.
    auto kept = templates_->CheckLink(ctx, view.device, view.config);
    if (!kept) return kept.err();
    // The answer counts only for a terminal that has a link; without one there is nothing to
    // remove.
    if (view.device.NamedConfig && !*kept) {
      // Has to run before the reset below, since it reads the ID of the link.
      logger_->Infof("device {} no longer follows configuration template {}", view.device.ID,
                     view.device.NamedConfig->ID);
      view.device.NamedConfig.reset();
      changes.push_back(update::Field("namedConfig").Set(nullptr));
    }
    if (!SameVersions(view.device, view.config)) {
      view.device.SoftwareVersion = view.config.SoftwareVersion;
      view.device.HardwareVersion = view.config.HardwareVersion;
      view.device.AndroidVersion = view.config.AndroidVersion;
      changes.push_back(update::Field("softwareVersion").Set(view.device.SoftwareVersion));
      changes.push_back(update::Field("hardwareVersion").Set(view.device.HardwareVersion));
      changes.push_back(update::Field("androidVersion").Set(view.device.AndroidVersion));
    }
    // A record that already agrees with the terminal is not written, so repeated views cost no
    // update.
    if (changes.empty()) return view;
    // Only the listed fields are sent, in one update, so a lost link and new versions are stored
    // by the same call.
    if (auto err = devices_->Update(ctx, filter::ByID(id), update::NewUpdate(changes))) return err;
    return view;
  }

 private:
  DevicesComponentPtr devices_;
  DeviceConfigComponentPtr templates_;
  integrations::IntegratorPtr integrator_;
  logger::LoggerPtr logger_;
};

}  // namespace

DeviceViewComponentPtr NewDeviceViewComponent(DevicesComponentPtr devices, DeviceConfigComponentPtr templates,
                                              integrations::IntegratorPtr integrator, logger::LoggerPtr logger) {
  return std::make_shared<deviceViewComponent>(std::move(devices), std::move(templates), std::move(integrator),
                                               std::move(logger));
}

}  // namespace kova::component
