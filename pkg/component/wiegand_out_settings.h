#pragma once
// The site's Wiegand output settings: a field of the settings document, sent to the terminals
// with every input format as their global Wiegand setting.
#include <functional>
#include <string>

#include "pkg/api/models/models_fwd.h"
#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/models/settings.h"

namespace kova::component {

// The output settings before and after a change, with the names of their formats (empty for a
// format that is no longer stored).
struct WiegandOutChange {
  models::WiegandOutSettings before;
  models::WiegandOutSettings after;
  std::string beforeName;
  std::string afterName;
};

// Stores the request as the output settings, always and whole (a key left out becomes empty),
// then calls `push` when they differ from the stored ones. 4003 without a settings document,
// 4006 when the request names no stored input format; a failed push is returned, the new
// settings staying stored.
errors::Result<WiegandOutChange> StoreWiegandOutSettings(const context::Context& ctx,
                                                         dal::mgo::SystemSettingsRepository& settings,
                                                         dal::mgo::WiegandInSettingsRepository& formats,
                                                         const api::models::SetWiegandOutSettingsRequest& request,
                                                         const std::function<errors::error()>& push);

}  // namespace kova::component
