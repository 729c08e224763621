// The repositories of the terminals, their configuration templates and the Wiegand formats.
#include "pkg/dal/mgo/repository.h"

namespace kova::dal::mgo::detail {

namespace {

class deviceConfigTemplate final
    : public Repository<DeviceConfigTemplateRepository, models::DeviceConfigTemplate, Stamp::CreatedAndUpdated> {
 public:
  explicit deviceConfigTemplate(DB db) : Repository(kDeviceConfigTemplates, std::move(db)) {}
};

class devices final : public Repository<DevicesRepository, models::Device, Stamp::CreatedAndUpdated> {
 public:
  explicit devices(DB db) : Repository(kDevices, std::move(db)) {}
  errors::error BulkUpdate(const Ctx& ctx, const BulkWriter& w) override {
    std::vector<Core::Model> models;
    // The models point at the writer's own filters and updates, so nothing is copied. One entry
    // that failed to build ends the call before any is sent, and the false rules out upserts: an
    // entry whose filter matches nothing adds no device.
    for (const auto& m : w.WriteModel()) {
      if (m.err) return m.err;
      models.push_back({&m.Filter, &m.Update, false});
    }
    return core_.Bulk(ctx, models);
  }
  errors::error UpdateMany(const Ctx& ctx, const Filter& f, const Update& u) override {
    if (u.err()) return u.err();
    // The last argument makes this an update of every match. The update goes out as built, with no
    // WithUpdatedAt step.
    return core_.Update(ctx, f, u.BsonD(), true);
  }
};

class wiegandInSettings final
    : public Repository<WiegandInSettingsRepository, models::WiegandInSettings, Stamp::CreatedAndUpdated> {
 public:
  explicit wiegandInSettings(DB db) : Repository(kWiegandInSettings, std::move(db)) {}
  errors::error UpdateOne(const Ctx& ctx, const Filter& f, const Update& u) override {
    if (u.err()) return u.err();
    // A record given by pointer also gets the new updatedAt itself, so the caller's copy agrees
    // with the stored one afterwards.
    return core_.Update(ctx, f, WithUpdatedAt<models::WiegandInSettings>(u), false);
  }
};

}  // namespace

std::shared_ptr<Collection> NewDeviceRepository(const std::string& name, DB db) {
  if (name == kDeviceConfigTemplates) return std::make_shared<deviceConfigTemplate>(std::move(db));
  if (name == kDevices) return std::make_shared<devices>(std::move(db));
  if (name == kWiegandInSettings) return std::make_shared<wiegandInSettings>(std::move(db));
  // NewRepository asks this group last, so this null is what its caller receives for an unknown
  // name.
  return nullptr;
}

}  // namespace kova::dal::mgo::detail
