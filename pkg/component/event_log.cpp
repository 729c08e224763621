#include "pkg/component/event_log.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/integrations/failure.h"
#include "pkg/integrations/integrator.h"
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

  errors::Result<std::set<std::string>> Pending(const context::Context& ctx,
                                                const std::vector<std::string>& deviceIDs) override {
    auto found = eventLogsRepo_->Find(ctx, filter::NewFilters(filter::Where("deviceID").In(deviceIDs)),
                                      option::NewFindOptions(option::Returning("deviceID")));
    if (!found) return errors::error(errors::Wrap(found.err()));
    std::set<std::string> out;
    for (const auto& change : *found) out.insert(change.DeviceID);
    return out;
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
  // a refusal returned lets it be removed. Users the terminal refuses (one by one, or a removal)
  // are logged here with their userIDs, and the next user follows.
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
    if (change.Event.Type == models::UserDelete) {
      auto gone = usersGone(ctx, users);
      if (!gone) return gone.err();
      if (gone->empty()) return nullptr;
      auto err = client.UsersDeleteSend(ctx, *gone);
      if (integrations::Transient(err)) return err;
      if (err) {
        std::string ids;
        for (const auto& u : *gone) ids += (ids.empty() ? "" : ", ") + u.UserID;
        dropped(change, err, ids);
      }
      return nullptr;
    }
    auto current = storedVersions(ctx, users);
    if (!current) return current.err();
    if (change.Event.Type == models::UserCreate) {
      return actionOne(
          change, [&](const models::User& u) { return client.UserCreateSend(ctx, u); }, *current);
    }
    return actionOne(
        change, [&](const models::User& u) { return client.UserUpdateSend(ctx, u); }, *current);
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

  // The stored version of each queued user that still exists with the same "userID", in queued
  // order: a replay sends what the server holds now, never an older version a later push overtook.
  errors::Result<models::Users> storedVersions(const context::Context& ctx, const models::Users& users) {
    std::vector<std::string> ids;
    for (const auto& u : users) ids.push_back(u.ID);
    auto stored = usersRepo_->Find(ctx, filter::NewFilters(filter::WhereID().In(ids)), option::NewFindOptions());
    if (!stored) return errors::error(errors::Wrap(stored.err()));
    std::map<std::string, const models::User*> byID;
    for (const auto& u : *stored) byID[u.ID] = &u;
    models::Users kept;
    for (const auto& u : users) {
      auto it = byID.find(u.ID);
      if (it != byID.end() && it->second->UserID == u.UserID) kept.push_back(*it->second);
    }
    return kept;
  }

  // The queued users whose "userID" no other stored user holds: one made since with that "userID"
  // was pushed or queued after, and a late removal would take it from the terminal. The removed
  // user itself may still be stored while its removal goes out to the other terminals.
  errors::Result<models::Users> usersGone(const context::Context& ctx, const models::Users& users) {
    std::vector<std::string> userIDs;
    for (const auto& u : users) userIDs.push_back(u.UserID);
    auto stored =
        usersRepo_->Find(ctx, filter::NewFilters(filter::Where("userID").In(userIDs)), option::NewFindOptions());
    if (!stored) return errors::error(errors::Wrap(stored.err()));
    std::map<std::string, std::string> holder;  // userID -> id of the stored user
    for (const auto& u : *stored) holder[u.UserID] = u.ID;
    models::Users gone;
    for (const auto& u : users) {
      auto it = holder.find(u.UserID);
      if (it == holder.end() || it->second == u.ID) gone.push_back(u);
    }
    return gone;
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

  void dropped(const models::EventLog& change, const errors::error& err, std::string_view userIDs = {}) {
    const auto what =
        change.Event.Type == models::GlobalWiegandConfigUpdateSend ? "global Wiegand settings" : change.String();
    logger_->Warnf("pending change {} ({}{}{}) for device {} refused by the device, dropped: {}", change.ID, what,
                   userIDs.empty() ? "" : ", users ", userIDs, change.DeviceID, errors::Text(err));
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
