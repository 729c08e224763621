#pragma once
// The site's Wiegand input formats: reading, listing, adding, changing and deleting them; every
// change ends with the global Wiegand push to the activated terminals.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pkg/api/models/models_fwd.h"
#include "pkg/component/event_log.h"
#include "pkg/component/wiegand_update.h"
#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/models/config.h"

namespace kova::component {

// A format before and after an update; both none when the id is unknown.
struct WiegandInChange {
  std::optional<models::WiegandInSettings> before;
  std::optional<models::WiegandInSettings> after;
};

class WiegandInSettingsComponent {
 public:
  virtual ~WiegandInSettingsComponent() = default;
  virtual errors::Result<std::int64_t> Count(const context::Context& ctx, const dal::queries::filter::Filter& f) = 0;
  // Stores the format, then pushes; a failed push gives the error, the format staying stored.
  virtual errors::Result<std::string> Create(const context::Context& ctx, const models::WiegandInSettings& format) = 0;
  // Deletes the format, then pushes.
  virtual errors::error Delete(const context::Context& ctx, const std::string& id) = 0;
  // The first matching format; none and no error when nothing matches.
  virtual errors::Result<std::optional<models::WiegandInSettings>> Get(const context::Context& ctx,
                                                                       const dal::queries::filter::Filter& f) = 0;
  virtual errors::Result<models::WiegandInSettingsPlural> List(const context::Context& ctx,
                                                               const dal::queries::filter::Filter& f,
                                                               const dal::queries::option::Find& o) = 0;
  // Replaces every field but the id and time stamps with the request's; pushes only when a field
  // changed. The record is stored again even when nothing changed.
  virtual errors::Result<WiegandInChange> Update(const context::Context& ctx, const std::string& id,
                                                 const api::models::UpdateWiegandInSettingsRequest& request) = 0;
  // The push alone.
  virtual errors::error WiegandInSettingsUpdateSendAll(const context::Context& ctx) = 0;
};
using WiegandInSettingsComponentPtr = std::shared_ptr<WiegandInSettingsComponent>;

WiegandInSettingsComponentPtr NewWiegandInSettingsComponent(const dal::mgo::PersistentPtr& storage,
                                                            WiegandUpdateComponentPtr wiegandUpdate,
                                                            EventLogComponentPtr eventLogs);

}  // namespace kova::component
