/*
 * Keeps the Wiegand input formats in their repository and has the terminals updated after a
 * change. Create and Delete write first and then push, while Update reads the stored format, lays
 * the request over a copy, writes it and pushes only if the two differ. The push is given no
 * format, just the context and the event log, so the storage has to be up to date before it runs.
 * Repository errors come back wrapped, and a failed write ends the call before the push.
 */
#include "pkg/component/wiegand_in_settings.h"

#include "pkg/api/models/devices.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::component {

namespace filter = dal::queries::filter;
namespace update = dal::queries::update;
using dal::queries::filter::Filter;
using FindOptions = dal::queries::option::Find;

namespace {

Filter ByFormatID(const std::string& id) { return filter::ByID(id); }

class wiegandInSettingsComponent final : public WiegandInSettingsComponent {
 public:
  // The storage is used only here, to fetch the repository that the component then keeps, so it
  // must not be null.
  wiegandInSettingsComponent(const dal::mgo::PersistentPtr& storage, WiegandUpdateComponentPtr wiegandUpdate,
                             EventLogComponentPtr eventLogs)
      : repo_(storage->WiegandInSettings()),
        wiegandUpdate_(std::move(wiegandUpdate)),
        eventLogs_(std::move(eventLogs)) {}

  errors::Result<std::int64_t> Count(const context::Context& ctx, const Filter& f) override {
    auto n = repo_->CountDocuments(ctx, f);
    if (!n) return errors::error(errors::Wrap(n.err()));
    return *n;
  }

  errors::Result<std::string> Create(const context::Context& ctx, const models::WiegandInSettings& format) override {
    auto id = repo_->InsertOne(ctx, format);
    if (!id) return errors::error(errors::Wrap(id.err()));
    if (auto err = WiegandInSettingsUpdateSendAll(ctx)) return err;
    return *id;
  }

  errors::error Delete(const context::Context& ctx, const std::string& id) override {
    if (auto err = repo_->DeleteOne(ctx, ByFormatID(id))) return errors::Wrap(err);
    return WiegandInSettingsUpdateSendAll(ctx);
  }

  errors::Result<std::optional<models::WiegandInSettings>> Get(const context::Context& ctx, const Filter& f) override {
    auto found = repo_->FindOne(ctx, f);
    if (!found) return errors::error(errors::Wrap(found.err()));
    return std::move(*found);
  }

  errors::Result<models::WiegandInSettingsPlural> List(const context::Context& ctx, const Filter& f,
                                                       const FindOptions& o) override {
    auto found = repo_->Find(ctx, f, o);
    if (!found) return errors::error(errors::Wrap(found.err()));
    return std::move(*found);
  }

  errors::Result<WiegandInChange> Update(const context::Context& ctx, const std::string& id,
                                         const api::models::UpdateWiegandInSettingsRequest& request) override {
    auto found = Get(ctx, ByFormatID(id));
    if (!found) return found.err();
    // An unknown id ends here as an empty change, with nothing written or pushed.
    if (!found->has_value()) return WiegandInChange{};
    const models::WiegandInSettings& stored = **found;
    models::WiegandInSettings next = stored;
    // Emptied before the request is laid over the copy, so the checks can come only from the
    // request: two stored checks and a request with none leave none.
    next.ParityChecks.clear();
    if (auto err = shared::mapper::MapStructThroughJSON(request, next)) return errors::error(errors::Wrap(err));
    // Put back after the mapping, so nothing it wrote can alter the id or time stamps, and the
    // comparison below can differ only in the other fields.
    next.ID = stored.ID;
    next.CreatedAt = stored.CreatedAt;
    next.UpdatedAt = stored.UpdatedAt;
    const bool changed = !shared::record::Equal(stored, next);
    if (auto err = repo_->UpdateOne(ctx, ByFormatID(id), update::NewUpdate(update::Model(next)))) {
      return errors::error(errors::Wrap(err));
    }
    if (changed) {
      if (auto err = WiegandInSettingsUpdateSendAll(ctx)) return err;
    }
    // Both sides come from memory: the format as read at the start and the copy that was written,
    // not a second read.
    return WiegandInChange{stored, next};
  }

  // The event log is passed by reference, so neither it nor the push component may be null here.
  errors::error WiegandInSettingsUpdateSendAll(const context::Context& ctx) override {
    return wiegandUpdate_->GlobalWiegandSettingSendAll(ctx, *eventLogs_);
  }

 private:
  std::shared_ptr<dal::mgo::WiegandInSettingsRepository> repo_;
  WiegandUpdateComponentPtr wiegandUpdate_;
  EventLogComponentPtr eventLogs_;
};

}  // namespace

WiegandInSettingsComponentPtr NewWiegandInSettingsComponent(const dal::mgo::PersistentPtr& storage,
                                                            WiegandUpdateComponentPtr wiegandUpdate,
                                                            EventLogComponentPtr eventLogs) {
  return std::make_shared<wiegandInSettingsComponent>(storage, std::move(wiegandUpdate), std::move(eventLogs));
}

}  // namespace kova::component
