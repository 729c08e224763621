#include "pkg/component/device_view.h"

#include <algorithm>
#include <vector>

#include "pkg/dal/queries/update/update.h"

namespace kova::component {

namespace update = dal::queries::update;
namespace im = integrations::im;

bool MatchesTemplate(const models::DeviceConfigTemplate& tpl, const im::QuarvelDeviceConfigResponse& config) {
  const auto& clock = tpl.DateTimeConfig;
  const bool settings = tpl.Language.Language == config.Language &&
                        tpl.Display.DisplayBrightness == config.DisplayBrightness &&
                        tpl.Volume.SoundVolume == config.SoundVolume &&
                        tpl.FakeEyeDetection.FakeEyeDetection == config.FakeEyeDetection &&
                        clock.Timezone == config.Timezone && clock.AutomaticDateTime == config.AutomaticDateTime &&
                        clock.NTP == config.NTP && clock.DateFormat == config.DateFormat;
  if (!settings) return false;
  const auto& want = tpl.WiegandConfig;
  const auto& have = config.DeviceWiegandSetting;
  return want.EnableWiegandIn == have.EnableWiegandIn && std::ranges::equal(want.WiegandInFormatIDs, have.WiegandInFormatIDs) &&
         want.WiegandInIgnoreFacilityCode == have.WiegandInIgnoreFacilityCode &&
         want.EnableWiegandOut == have.EnableWiegandOut &&
         want.WiegandOutPulseWidthInterval == have.WiegandOutPulseWidthInterval;
}

TemplateLookup TemplatesFrom(const dal::mgo::PersistentPtr& storage) {
  return [storage](const context::Context& ctx, const std::string& id) {
    return storage->DeviceConfigTemplate()->FindOne(ctx, ByDeviceID(id));
  };
}

namespace {

bool SameVersions(const models::Device& device, const im::QuarvelDeviceConfigResponse& config) {
  return device.SoftwareVersion == config.SoftwareVersion && device.HardwareVersion == config.HardwareVersion &&
         device.AndroidVersion == config.AndroidVersion;
}

class deviceViewComponent final : public DeviceViewComponent {
 public:
  deviceViewComponent(DevicesComponentPtr devices, TemplateLookup templates, integrations::IntegratorPtr integrator,
                      logger::LoggerPtr logger)
      : devices_(std::move(devices)),
        templates_(std::move(templates)),
        integrator_(std::move(integrator)),
        logger_(std::move(logger)) {}

  errors::Result<DeviceView> Open(const context::Context& ctx, const std::string& id) override {
    auto found = devices_->Get(ctx, ByDeviceID(id));
    if (!found) return found.err();
    if (!found->has_value()) return errors::error(errors::Cause(errors::cause::DeviceNotFound));
    DeviceView view{std::move(**found), {}};
    auto client = integrator_->WithOptions({.device = view.device});
    if (!client) return client.err();
    auto config = (*client)->GetDeviceConfig(ctx);
    if (!config) return config.err();
    view.config = std::move(*config);

    std::vector<update::UpdaterRef> changes;
    auto linked = followsTemplate(ctx, view);
    if (!linked) return linked.err();
    if (!*linked) {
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
    if (changes.empty()) return view;
    if (auto err = devices_->Update(ctx, ByDeviceID(id), update::NewUpdate(changes))) return err;
    return view;
  }

 private:
  // True when the record has no link or the terminal runs the linked template; a link to a
  // template that no longer exists counts as a mismatch.
  errors::Result<bool> followsTemplate(const context::Context& ctx, const DeviceView& view) {
    const auto& link = view.device.NamedConfig;
    if (!link) return true;
    auto tpl = templates_(ctx, link->ID);
    if (!tpl) return errors::error(errors::Wrap(tpl.err()));
    if (tpl->has_value() && MatchesTemplate(**tpl, view.config)) return true;
    logger_->Infof("device {} no longer follows configuration template {}{}", view.device.ID, link->ID,
                   tpl->has_value() ? "" : " (the template is gone)");
    return false;
  }

  DevicesComponentPtr devices_;
  TemplateLookup templates_;
  integrations::IntegratorPtr integrator_;
  logger::LoggerPtr logger_;
};

}  // namespace

DeviceViewComponentPtr NewDeviceViewComponent(DevicesComponentPtr devices, TemplateLookup templates,
                                              integrations::IntegratorPtr integrator, logger::LoggerPtr logger) {
  return std::make_shared<deviceViewComponent>(std::move(devices), std::move(templates), std::move(integrator),
                                               std::move(logger));
}

}  // namespace kova::component
