// The whole configuration of one terminal: pushed section by section, or imported in one call.
#include "pkg/component/device_sections_impl.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::component {

namespace filter = dal::queries::filter;
namespace update = dal::queries::update;
using shared::mapper::MapStructThroughJSON;

namespace {

// One section sent and, once the terminal took it, laid over the current configuration.
template <class Section, class Current>
errors::error Sent(errors::error err, const Section& section, Current& current) {
  // The call to the terminal has already run by now, as the argument that produced `err`. A
  // refused section returns here and leaves `current` as it was.
  if (err) return err;
  return MapStructThroughJSON(section, current);
}

template <class To, class From>
errors::Result<To> Through(const From& from) {
  To out{};
  if (auto err = MapStructThroughJSON(from, out)) return err;
  return out;
}

}  // namespace

// Shared frame of both whole-configuration operations: bind the terminal, read what it holds, let
// `change` alter it, then audit. `change` must keep `current` in step with what the terminal
// accepted, because the audit compares it with `before`.
errors::error deviceSections::Whole(const context::Context& ctx, const std::string& id, const WholeChange& change) {
  // Declared outside the lambda so that the audit can use them whichever step failed. If binding
  // or reading fails, both configurations are still empty.
  std::optional<models::Device> device;
  im::QuarvelDeviceConfigResponse before, current;
  // Run on the spot, so that each early return ends only this block and control still reaches the
  // audit.
  auto err = [&]() -> errors::error {
    auto bound = Bind(ctx, id, device);
    if (!bound) return bound.err();
    auto held = bound->client->GetDeviceConfig(ctx);
    if (!held) return held.err();
    before = *held;
    current = *held;
    return change(*bound, current);
  }();
  Audit(ctx, device, before, current, err);
  return err;
}

errors::error deviceSections::UpdateAll(const context::Context& ctx, const std::string& id,
                                        const api::models::UpdateDeviceConfigRequest& r) {
  return Whole(ctx, id, [&](Bound& bound, im::QuarvelDeviceConfigResponse& current) -> errors::error {
    // All three conversions are made and checked before the first call, so a section that cannot
    // be converted fails the update while the terminal is still unchanged.
    auto network = Through<im::NetworkConfig>(r.Network);
    auto dateTime = Through<im::DateTimeConfig>(r.DateTime);
    auto wiegand = Through<im::DeviceWiegandSetting>(r.Wiegand);
    if (!network) return network.err();
    if (!dateTime) return dateTime.err();
    if (!wiegand) return wiegand.err();
    auto& client = *bound.client;
    // Sections go one at a time and the first failure stops the rest, with no rollback. If the
    // volume is refused, `current` differs from `before` only in the display section, and that is
    // what the audit receives.
    if (auto err = Sent(client.UpdateDisplayConfig(ctx, {r.Display.DisplayBrightness}), r.Display, current)) return err;
    if (auto err = Sent(client.UpdateVolumeConfig(ctx, {r.Volume.SoundVolume}), r.Volume, current)) return err;
    if (auto err = Sent(client.UpdateLanguageConfig(ctx, {r.Language.Language}), r.Language, current)) return err;
    if (auto err = Sent(client.UpdateNetworkConfig(ctx, *network), r.Network, current)) return err;
    if (auto err = Sent(client.UpdateFakeEyeConfigOnDevice(ctx, {r.FakeEye.FakeEyeDetection}), r.FakeEye, current)) {
      return err;
    }
    if (auto err = Sent(client.UpdateDateTimeConfig(ctx, *dateTime), r.DateTime, current)) return err;
    // The Wiegand section is laid over the nested setting and not over the whole configuration,
    // because that is where the terminal's form keeps it.
    return Sent(client.UpdateDeviceWiegandSettingChecked(ctx, *wiegand), r.Wiegand, current.DeviceWiegandSetting);
  });
}

errors::error deviceSections::Import(const context::Context& ctx, const std::string& id,
                                     const api::models::UpdateDeviceConfigRequest& request) {
  return Whole(ctx, id, [&](Bound& bound, im::QuarvelDeviceConfigResponse& current) -> errors::error {
    // Every key of the body is present in its JSON form, so every field is set.
    auto sent = Through<im::QuarvelUpdateDeviceConfigRequest>(request);
    if (!sent) return sent.err();
    // The same request is mapped a second time for the nested Wiegand part, which is then assigned
    // explicitly.
    auto wiegand = Through<im::DeviceWiegandSetting>(request);
    if (!wiegand) return wiegand.err();
    sent->DeviceWiegandSetting = *wiegand;
    if (auto err = bound.client->UpdateConfigOnDevice(ctx, *sent)) return err;
    // The terminal no longer follows its template; only the link is written.
    if (bound.device.NamedConfig) {
      auto unlink = update::NewUpdate(update::Field("namedConfig").Set(std::optional<models::DeviceNamedConfig>()));
      if (auto err = deps_.devices->Update(ctx, filter::ByID(bound.device.ID), unlink)) return err;
    }
    // Both mappings work on a copy, and `current` is replaced only when both succeed, so a mapping
    // that fails halfway cannot leave it partly changed.
    auto laid = current;
    if (auto err = MapStructThroughJSON(request, laid)) return err;
    if (auto err = MapStructThroughJSON(request, laid.DeviceWiegandSetting)) return err;
    current = std::move(laid);
    return nullptr;
  });
}

}  // namespace kova::component
