/*
 * Changes the Wiegand setting of one terminal and records the attempt in the audit log. A call
 * first runs the steps against the terminal: find the record, read the current setting, lay the
 * request over a copy and send it. These steps fill in the record, the old setting and the new one
 * as they go, and the audit step then writes whatever was filled in, marked as success or failure.
 * Nothing but the dependencies is kept between calls.
 */
#include "pkg/component/device_wiegand.h"

#include <optional>
#include <utility>
#include <vector>

#include "pkg/api/models/devices.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/integrations/integrator.h"
#include "pkg/models/config.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace im = integrations::im;
namespace rec = shared::record;

// The audit value of a terminal's Wiegand setting: the formats by name instead of by id.
struct LogsDeviceWiegandSettingExtended {
  // Its keys stand beside "wiegandInFormatNames" in the audit value, not under a key of their own.
  models::ConfigWiegand Setting;
  std::vector<std::string> WiegandInFormatNames;
  static constexpr auto fields =
      rec::Fields(rec::E<&LogsDeviceWiegandSettingExtended::Setting>(),
                  rec::F<&LogsDeviceWiegandSettingExtended::WiegandInFormatNames>("wiegandInFormatNames"));
};

class deviceWiegandComponent final : public DeviceWiegandComponent {
 public:
  explicit deviceWiegandComponent(DeviceWiegandDeps deps) : d_(std::move(deps)) {}

  errors::Result<im::DeviceWiegandSetting> UpdateWiegandConfig(
      const context::Context& ctx, const std::string& deviceID,
      const api::models::UpdateWiegandConfigRequest& request) override {
    // All three start empty and stay so from the step that fails onward: an unknown id is audited
    // without a terminal and with two empty settings.
    std::optional<models::Device> device;
    im::DeviceWiegandSetting before, after;
    auto err = update(ctx, deviceID, request, device, before, after);
    // Runs before the error is returned, so that refused changes are audited too. It gives nothing
    // back, so a failure to audit does not alter the answer.
    audit(ctx, device, before, after, err);
    if (err) return err;
    return after;
  }

 private:
  // The steps of a change; `device`, `before` and `after` are what the audit entry shows.
  errors::error update(const context::Context& ctx, const std::string& deviceID,
                       const api::models::UpdateWiegandConfigRequest& request, std::optional<models::Device>& device,
                       im::DeviceWiegandSetting& before, im::DeviceWiegandSetting& after) {
    auto found = d_.devices->Get(ctx, filter::ByID(deviceID));
    if (!found) return found.err();
    if (!found->has_value()) return errors::Cause(errors::cause::DeviceNotFound);
    // Set before a client is asked for, so a refusal from there on still names the terminal in the
    // audit entry.
    device = std::move(*found);
    auto client = d_.integrator->WithOptions({.device = *device});
    if (!client) return client.err();
    auto current = (*client)->GetDeviceWiegandSetting(ctx);
    if (!current) return current.err();
    before = std::move(*current);
    // A copy, because `before` must stay as read for the audit entry. Fields left unset in the
    // request overwrite as well: with only EnableWiegandIn set, EnableWiegandOut ends up off.
    im::DeviceWiegandSetting next = before;
    if (auto err = shared::mapper::MapStructThroughJSON(request, next)) return errors::Wrap(err);
    if (auto err = (*client)->UpdateDeviceWiegandSettingChecked(ctx, next)) return err;
    // Reached only once the send succeeded; after a refusal `after` stays empty.
    after = std::move(next);
    return nullptr;
  }

  errors::Result<LogsDeviceWiegandSettingExtended> extended(const context::Context& ctx,
                                                            const im::DeviceWiegandSetting& setting) {
    LogsDeviceWiegandSettingExtended out;
    if (auto err = shared::mapper::MapStructThroughJSON(setting, out.Setting)) return errors::error(errors::Wrap(err));
    // The formats show by name, so the list of ids is empty either way.
    out.Setting.WiegandInFormatIDs = std::vector<std::string>{};
    if (setting.WiegandInFormatIDs.empty()) return out;
    // Names come in the order List gives, and an id without a stored format adds none: ids {C,
    // unknown, A} give the names A, C when A is stored before C.
    auto formats = d_.formats->List(ctx, filter::NewFilters(filter::WhereID().In(setting.WiegandInFormatIDs)),
                                    option::NewFindOptions());
    if (!formats) return formats.err();
    for (const auto& f : *formats) out.WiegandInFormatNames.push_back(f.Name);
    return out;
  }

  void audit(const context::Context& ctx, const std::optional<models::Device>& device,
             const im::DeviceWiegandSetting& before, const im::DeviceWiegandSetting& after, const errors::error& err) {
    auto old_value = extended(ctx, before);
    // A failure of the old value is carried into new_value, so the one check below covers both and
    // *old_value is read only when both succeeded.
    auto new_value = old_value ? extended(ctx, after) : old_value;
    if (!new_value) {
      d_.logger->Errorf("[WIEGAND] reading the format names for the audit entry: {}", errors::Text(new_value.err()));
      return;
    }
    LogAuditFailure(d_.logger, d_.audit->Create(ctx, Resource(device ? &*device : nullptr), *old_value, *new_value,
                                                kModifyDevice, err ? kFailed : kSuccess));
  }

  DeviceWiegandDeps d_;
};

}  // namespace

DeviceWiegandComponentPtr NewDeviceWiegandComponent(DeviceWiegandDeps deps) {
  return std::make_shared<deviceWiegandComponent>(std::move(deps));
}

}  // namespace kova::component
