/*
 * Keeps named terminal configurations through one repository and decides whether a terminal still
 * matches the one it links to. Creation looks the name up and inserts under a single lock. The
 * lookup goes through the same read that link checks use, and a link check passes what it finds to
 * a field-by-field comparison. A read that finds nothing is a success holding an empty optional,
 * so callers test for failure first and for a value second.
 */
#include "pkg/component/device_config.h"

#include <algorithm>
#include <mutex>

#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/filter/filter.h"

namespace kova::component {

namespace filter = dal::queries::filter;
using dal::queries::filter::Filter;
using FindOptions = dal::queries::option::Find;
using integrations::models::QuarvelDeviceConfigResponse;

Filter ByTemplateID(const std::string& id) { return filter::ByID(id); }

bool CompareConfigs(const models::DeviceConfigTemplate& t, const QuarvelDeviceConfigResponse& c) {
  const auto& dt = t.DateTimeConfig;
  // Plain inequality throughout, so text is compared exactly: "FR" does not match "fr". Any one
  // difference ends the comparison.
  if (t.Language.Language != c.Language || t.Display.DisplayBrightness != c.DisplayBrightness ||
      t.Volume.SoundVolume != c.SoundVolume || t.FakeEyeDetection.FakeEyeDetection != c.FakeEyeDetection ||
      dt.Timezone != c.Timezone || dt.AutomaticDateTime != c.AutomaticDateTime || dt.NTP != c.NTP ||
      dt.DateFormat != c.DateFormat) {
    return false;
  }
  const auto& w = t.WiegandConfig;
  const auto& d = c.DeviceWiegandSetting;
  // The four-iterator form of std::equal also compares the lengths, so {"w1", "w2"} against {"w1"}
  // is false and neither list is read past its end.
  return w.EnableWiegandIn == d.EnableWiegandIn && w.WiegandInIgnoreFacilityCode == d.WiegandInIgnoreFacilityCode &&
         w.EnableWiegandOut == d.EnableWiegandOut && w.WiegandOutPulseWidthInterval == d.WiegandOutPulseWidthInterval &&
         std::equal(w.WiegandInFormatIDs.begin(), w.WiegandInFormatIDs.end(), d.WiegandInFormatIDs.begin(),
                    d.WiegandInFormatIDs.end());
}

namespace {

class deviceConfigComponent final : public DeviceConfigComponent {
 public:
  explicit deviceConfigComponent(const dal::mgo::PersistentPtr& storage) : repo_(storage->DeviceConfigTemplate()) {}

  errors::Result<std::string> Create(const context::Context& ctx, models::DeviceConfigTemplate t) override {
    // Held until return, over both the lookup and the insert. If it covered only one of them, two
    // callers could each find the name free and both insert it.
    std::lock_guard lock(creating_);
    auto same = Get(ctx, filter::NewFilters(filter::Where("name").Equal(t.Name)));
    if (!same) return same.err();
    if (same->has_value()) return errors::error(errors::Cause(errors::cause::ConfigTemplateExist));
    // An id supplied by the caller is dropped before the insert, so it cannot decide where the
    // template is stored.
    t.ID.clear();
    auto id = repo_->InsertOne(ctx, t);
    if (!id) return errors::error(errors::Wrap(id.err()));
    return std::move(*id);
  }

  errors::error Delete(const context::Context& ctx, const Filter& f) override {
    return errors::Wrap(repo_->DeleteOne(ctx, f));
  }

  errors::Result<std::optional<models::DeviceConfigTemplate>> Get(const context::Context& ctx,
                                                                  const Filter& f) override {
    auto found = repo_->FindOne(ctx, f);
    if (!found) return errors::error(errors::Wrap(found.err()));
    return std::move(*found);
  }

  errors::Result<models::DeviceConfigTemplates> List(const context::Context& ctx, const Filter& f,
                                                     const FindOptions& o) override {
    auto found = repo_->Find(ctx, f, o);
    if (!found) return errors::error(errors::Wrap(found.err()));
    return std::move(*found);
  }

  errors::Result<std::pair<models::DeviceConfigTemplates, std::int64_t>> ListWithCount(const context::Context& ctx,
                                                                                       const Filter& f,
                                                                                       const FindOptions& o) override {
    auto page = List(ctx, f, o);
    if (!page) return page.err();
    // The count takes the filter but not the options, so skip and limit do not reduce it: with
    // five matches, skip 4 and limit 2, the page holds one template and the count is 5.
    auto n = repo_->CountDocuments(ctx, f);
    if (!n) return errors::error(errors::Wrap(n.err()));
    return std::make_pair(std::move(*page), *n);
  }

  errors::Result<std::optional<models::DeviceNamedConfig>> CheckLink(
      const context::Context& ctx, const models::Device& device, const QuarvelDeviceConfigResponse& config) override {
    if (!device.NamedConfig) return std::optional<models::DeviceNamedConfig>();
    auto followed = Get(ctx, ByTemplateID(device.NamedConfig->ID));
    // A failed read is returned as an error and not as "no link", so a caller can tell a store
    // failure from a link that no longer holds.
    if (!followed) return followed.err();
    // The existence test must come first, since the comparison dereferences the template.
    if (!followed->has_value() || !CompareConfigs(**followed, config)) {
      return std::optional<models::DeviceNamedConfig>();
    }
    // The link goes back as the record holds it, including its name; nothing is copied from the
    // template.
    return device.NamedConfig;
  }

 private:
  std::shared_ptr<dal::mgo::DeviceConfigTemplateRepository> repo_;
  std::mutex creating_;
};

}  // namespace

DeviceConfigComponentPtr NewDeviceConfigComponent(const dal::mgo::PersistentPtr& storage) {
  return std::make_shared<deviceConfigComponent>(storage);
}

}  // namespace kova::component
