#include "pkg/component/event_log.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <set>

#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/integrations/failure.h"
#include "pkg/shared/guid/guid.h"

namespace kova::component {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;

namespace {

using UserSend = std::function<errors::error(const models::User&)>;

// Orders the changes this process queues, within one millisecond of "createdAt".
std::atomic<std::int64_t> sequence{0};

class eventLogComponent final : public EventLogComponent {
 public:
  eventLogComponent(const dal::mgo::PersistentPtr& storage, WiegandUpdateComponentPtr wiegand,
                    integrations::IntegratorPtr integrator, logger::LoggerPtr logger)
      : eventLogsRepo_(storage->EventLogs()),
        devicesRepo_(storage->Devices()),
        usersRepo_(storage->Users()),
        wiegand_(std::move(wiegand)),
        integrator_(std::move(integrator)),
        logger_(std::move(logger)) {}

  using EventLogComponent::Create;
  errors::error Create(const context::Context& ctx, const std::string& deviceID, const std::string& payload,
                       EventType type) override {
    models::EventLog change;
    change.ID = shared::guid::New();
    change.Sequence = sequence.fetch_add(1) + 1;
    change.CreatedAt = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    change.DeviceID = deviceID;
    change.Event.Type = type;
    change.Event.Payload.assign(payload.begin(), payload.end());
    // Queued also when the caller's own time is up: that is when a change most needs keeping.
    if (auto id = eventLogsRepo_->Insert(context::Bookkeeping(ctx), change); !id) return errors::Wrap(id.err());
    return nullptr;
  }

  errors::error Send(const context::Context& ctx, const std::string& deviceID) override {
    auto device = devicesRepo_->FindOne(ctx, filter::ByID(deviceID));
    if (!device) return errors::Wrap(device.err());
    if (!device->has_value()) return errors::Cause(errors::cause::DeviceNotFound);
    return Send(ctx, **device);
  }

  errors::error Send(const context::Context& ctx, const models::Device& device) override {
    auto changes = eventLogsRepo_->Find(ctx, filter::NewFilters(filter::Where("deviceID").Equal(device.ID)),
                                        option::NewFindOptions(option::AscendingBy({"createdAt", "sequence"})));
    if (!changes) return errors::Wrap(changes.err());
    if (changes->empty()) return nullptr;
    auto client = integrator_->WithOptions({.device = device, .force = true});
    if (!client) return client.err();
    for (const auto& change : *changes) {
      auto err = send(change, ctx, **client);
      if (integrations::Transient(err)) return err;
      if (err) dropped(change, err);
      if (auto derr = eventLogsRepo_->Delete(context::Bookkeeping(ctx), filter::ByID(change.ID))) {
        return errors::Wrap(derr);
      }
    }
    return nullptr;
  }

 private:
  // Sends one change. A transient failure returned keeps the change queued and ends the replay;
  // a refusal returned lets it be removed. Users the terminal refuses one by one are logged here
  // and the next user follows.
  errors::error send(const models::EventLog& change, const context::Context& ctx, integrations::Integrator& client) {
    const std::string payload(change.Event.Payload.begin(), change.Event.Payload.end());
    switch (change.Event.Type) {
      case models::GlobalWiegandConfigUpdateSend: return actionGlobalWiegandConfigUpdate(ctx, client, payload);
      case models::UserCreate:
      case models::UserUpdate:
      case models::UserDelete: break;
      default:
        logger_->Errorf("pending change {} for device {} dropped: {}", change.ID, change.DeviceID,
                        errors::Text(change.Error()));
        return nullptr;
    }
    models::Users users;
    if (auto err = shared::record::FromJson(payload, users)) {
      logger_->Errorf("pending change {} for device {} dropped, its users cannot be read: {}", change.ID,
                      change.DeviceID, errors::Text(err));
      return nullptr;
    }
    if (change.Event.Type == models::UserCreate) {
      return actionOne(
          change, [&](const models::User& u) { return client.UserCreateSend(ctx, u); }, users);
    }
    if (change.Event.Type == models::UserUpdate) {
      auto kept = filterUsersForUpdate(ctx, users);
      if (!kept) return kept.err();
      return actionOne(
          change, [&](const models::User& u) { return client.UserUpdateSend(ctx, u); }, *kept);
    }
    return client.UsersDeleteSend(ctx, users);
  }

  errors::error actionGlobalWiegandConfigUpdate(const context::Context& ctx, integrations::Integrator& client,
                                                const std::string& payload) {
    integrations::im::GlobalWiegandSetting queued;
    if (auto err = shared::record::FromJson(payload, queued)) {
      logger_->Errorf("pending global Wiegand change dropped, it cannot be read: {}", errors::Text(err));
      return nullptr;
    }
    return wiegand_->GlobalWiegandSettingSendOne(ctx, client);
  }

  // The queued users that still exist with the same "userID", in queued order.
  errors::Result<models::Users> filterUsersForUpdate(const context::Context& ctx, const models::Users& users) {
    std::vector<std::string> ids;
    for (const auto& u : users) ids.push_back(u.ID);
    auto stored = usersRepo_->Find(ctx, filter::NewFilters(filter::WhereID().In(ids)), option::NewFindOptions());
    if (!stored) return errors::error(errors::Wrap(stored.err()));
    std::set<std::string> userIDs;
    for (const auto& u : *stored) userIDs.insert(u.UserID);
    models::Users kept;
    for (const auto& u : users) {
      if (userIDs.count(u.UserID)) kept.push_back(u);
    }
    return kept;
  }

  // Sends the users in order; a user the terminal refuses is logged and the next one follows.
  errors::error actionOne(const models::EventLog& change, const UserSend& sendOne, const models::Users& users) {
    for (const auto& u : users) {
      auto err = sendOne(u);
      if (integrations::Transient(err)) return err;
      if (err) dropped(change, err, u.UserID);
    }
    return nullptr;
  }

  void dropped(const models::EventLog& change, const errors::error& err, std::string_view userID = {}) {
    logger_->Warnf("pending change {} ({}{}{}) for device {} refused by the device, dropped: {}", change.ID,
                   change.String(), userID.empty() ? "" : ", user ", userID, change.DeviceID, errors::Text(err));
  }

  std::shared_ptr<dal::mgo::EventLogsRepository> eventLogsRepo_;
  std::shared_ptr<dal::mgo::DevicesRepository> devicesRepo_;
  std::shared_ptr<dal::mgo::UsersRepository> usersRepo_;
  WiegandUpdateComponentPtr wiegand_;
  integrations::IntegratorPtr integrator_;
  logger::LoggerPtr logger_;
};

}  // namespace

EventLogComponentPtr NewEventLogComponent(const dal::mgo::PersistentPtr& storage, WiegandUpdateComponentPtr wiegand,
                                          integrations::IntegratorPtr integrator, logger::LoggerPtr logger) {
  return std::make_shared<eventLogComponent>(storage, std::move(wiegand), std::move(integrator), std::move(logger));
}

}  // namespace kova::component
