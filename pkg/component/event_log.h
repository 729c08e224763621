#pragma once
// The per-terminal queue of pending changes: changes a terminal could not take, replayed oldest
// first when it is found answering.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/component/wiegand_update.h"
#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator_fwd.h"
#include "pkg/logger/logger.h"
#include "pkg/models/device.h"
#include "pkg/models/logs.h"
#include "pkg/models/user.h"
#include "pkg/shared/record/record.h"

namespace kova::component {

using models::EventType;

class EventLogComponent {
 public:
  virtual ~EventLogComponent() = default;
  // Queues `payload` (JSON text) as one change of `type` for the terminal: a list of users for
  // created (1), updated (2) and deleted (3) users, a `GlobalWiegandSetting` for 4. The entry is
  // written under a fresh bounded context, so a caller whose own time is up still queues it.
  virtual errors::error Create(const context::Context& ctx, const std::string& deviceID, const std::string& payload,
                               EventType type) = 0;
  // Queues the JSON form of `value`.
  template <class T>
  errors::error Create(const context::Context& ctx, const std::string& deviceID, const T& value, EventType type) {
    auto json = shared::record::ToJson(value);
    if (!json) return errors::Wrap(json.err());
    return Create(ctx, deviceID, *json, type);
  }
  // The terminals among `deviceIDs` with changes queued. A later change for one of them is queued
  // behind those, never sent past them, so that each terminal gets its changes in the order made.
  virtual errors::Result<std::set<std::string>> Pending(const context::Context& ctx,
                                                        const std::vector<std::string>& deviceIDs) = 0;
  // Replays the terminal's queue oldest first (changes queued in one millisecond in the order they
  // were queued), each user once: as stored now, with the last change that names it. A change the
  // terminal definitely refuses (`integrations::Refused`), or of an unknown type, is logged and
  // removed and the replay goes on, whatever its type; one that meets a transient failure stays,
  // with every later one, and ends the replay with that failure. The changes it is through with
  // are removed in one call. While a replay of the terminal runs, another returns at once.
  virtual errors::error Send(const context::Context& ctx, const std::string& deviceID) = 0;
  // The same for a terminal record the caller has just read, without reading it again.
  virtual errors::error Send(const context::Context& ctx, const models::Device& device) { return Send(ctx, device.ID); }
};
using EventLogComponentPtr = std::shared_ptr<EventLogComponent>;

EventLogComponentPtr NewEventLogComponent(const dal::mgo::PersistentPtr& storage, WiegandUpdateComponentPtr wiegand,
                                          integrations::IntegratorPtr integrator, logger::LoggerPtr logger);

}  // namespace kova::component
