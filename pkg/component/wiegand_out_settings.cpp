/*
 * Replaces the output settings inside the settings document and calls the given push if they
 * changed. The document and both formats, the old and the requested one, are read before the
 * single write, so a missing document or an unknown requested format leaves the storage as it was.
 * The push runs after the write.
 */
#include "pkg/component/wiegand_out_settings.h"

#include "pkg/api/models/users.h"
#include "pkg/dal/mgo/repositories.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace update = dal::queries::update;

errors::Result<std::optional<models::WiegandInSettings>> FindFormat(const context::Context& ctx,
                                                                    dal::mgo::WiegandInSettingsRepository& formats,
                                                                    const std::string& id) {
  auto found = formats.FindOne(ctx, filter::ByID(id));
  if (!found) return errors::error(errors::Wrap(found.err()));
  return std::move(*found);
}

}  // namespace

errors::Result<WiegandOutChange> StoreWiegandOutSettings(const context::Context& ctx,
                                                         dal::mgo::SystemSettingsRepository& settings,
                                                         dal::mgo::WiegandInSettingsRepository& formats,
                                                         const api::models::SetWiegandOutSettingsRequest& request,
                                                         const std::function<errors::error()>& push) {
  auto doc = settings.FindOne(ctx, filter::NewFilters(), option::NewFindOptions());
  if (!doc) return errors::error(errors::Wrap(doc.err()));
  if (!*doc) return errors::error(errors::Cause(errors::cause::SettingsNotFound));
  // The new settings start out empty instead of as a copy of the old ones, so no old value can
  // slip through where the request is silent.
  WiegandOutChange change{(*doc)->WiegandOutSettings, {}, {}, {}};
  auto previous = FindFormat(ctx, formats, change.before.FormatID);
  if (!previous) return previous.err();
  // The old format may have been deleted since, which only leaves its name empty; the requested
  // one must exist.
  if (*previous) change.beforeName = (*previous)->Name;
  auto next = FindFormat(ctx, formats, request.FormatID);
  if (!next) return next.err();
  if (!*next) return errors::error(errors::Cause(errors::cause::WiegandNotFound));
  change.afterName = (*next)->Name;
  if (auto err = shared::mapper::MapStructThroughJSON(request, change.after)) return errors::error(errors::Wrap(err));
  // Sets this one field, so the rest of the settings document is not written back from the copy
  // read above.
  auto set = update::NewUpdate(update::Field("wiegandOutSettings").Set(change.after));
  if (auto err = settings.UpdateOne(ctx, filter::ByID((*doc)->ID), set)) return errors::error(errors::Wrap(err));
  if (!shared::record::Equal(change.before, change.after)) {
    if (auto err = push()) return err;
  }
  return change;
}

}  // namespace kova::component
