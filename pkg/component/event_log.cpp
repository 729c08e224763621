#include "pkg/component/event_log.h"

#include "pkg/shared/guid/guid.h"

namespace kova::component {
namespace {

class eventLogComponent final : public EventLogComponent {
 public:
  eventLogComponent(std::shared_ptr<dal::mgo::EventLogsRepository> repo, logger::LoggerPtr logger)
      : repo_(std::move(repo)), logger_(std::move(logger)) {}

  using EventLogComponent::Create;
  errors::error Create(const context::Context& ctx, const std::string& deviceID, const std::string& payload,
                       models::EventType type) override {
    models::EventLog e;
    e.ID = shared::guid::New();
    e.DeviceID = deviceID;
    e.Event.Type = type;
    e.Event.Payload.assign(payload.begin(), payload.end());
    e.CreatedAt = std::chrono::system_clock::now();
    if (auto id = repo_->Insert(ctx, e); !id) return errors::Wrap(id.err());
    return nullptr;
  }

 private:
  std::shared_ptr<dal::mgo::EventLogsRepository> repo_;
  logger::LoggerPtr logger_;
};

}  // namespace

EventLogComponentPtr NewEventLogComponent(const dal::mgo::PersistentPtr& storage, logger::LoggerPtr logger) {
  return std::make_shared<eventLogComponent>(storage->EventLogs(), std::move(logger));
}

}  // namespace kova::component
