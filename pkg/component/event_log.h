#pragma once
// The queue of changes that did not reach a terminal, one pending event per change.
#include <chrono>
#include <memory>
#include <string>

#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/models/logs.h"
#include "pkg/shared/record/record.h"

namespace kova::component {

class EventLogComponent {
 public:
  virtual ~EventLogComponent() = default;
  // Queues `payload` (JSON text) as one change of `type` for the terminal.
  virtual errors::error Create(const context::Context& ctx, const std::string& deviceID, const std::string& payload,
                               models::EventType type) = 0;

  // Queues the JSON form of `value`.
  template <class T>
  errors::error Create(const context::Context& ctx, const std::string& deviceID, const T& value,
                       models::EventType type) {
    auto json = shared::record::ToJson(value);
    if (!json) return errors::Wrap(json.err());
    return Create(ctx, deviceID, *json, type);
  }
};
using EventLogComponentPtr = std::shared_ptr<EventLogComponent>;

EventLogComponentPtr NewEventLogComponent(const dal::mgo::PersistentPtr& storage, logger::LoggerPtr logger);

}  // namespace kova::component
