#include "pkg/component/event_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/integrations/failure.h"
#include "pkg/integrations/integrator.h"
#include "pkg/shared/guid/guid.h"

namespace kova::component {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace update = dal::queries::update;

namespace {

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
    auto found = eventLogsRepo_->Distinct(ctx, filter::NewFilters(filter::Where("deviceID").In(deviceIDs)), "deviceID");
    if (!found) return errors::error(errors::Wrap(found.err()));
    return std::set<std::string>(found->begin(), found->end());
  }

  errors::error Send(const context::Context& ctx, const std::string& deviceID) override {
    auto device = devicesRepo_->FindOne(ctx, filter::ByID(deviceID));
    if (!device) return errors::Wrap(device.err());
    if (!device->has_value()) return errors::Cause(errors::cause::DeviceNotFound);
    return Send(ctx, **device);
  }

  errors::error Send(const context::Context& ctx, const models::Device& device) override {
    // One replay per terminal at a time: a second one, reading the same queue, could send a
    // change a slower first one then overwrites with what it read before.
    auto turn = claim(device.ID);
    if (!turn) return nullptr;
    auto changes = eventLogsRepo_->Find(ctx, filter::NewFilters(filter::Where("deviceID").Equal(device.ID)),
                                        option::NewFindOptions(option::AscendingBy({"createdAt", "sequence"})));
    if (!changes) return errors::Wrap(changes.err());
    if (changes->empty()) return nullptr;
    auto client = integrator_->WithOptions({.device = device, .force = true});
    if (!client) return client.err();
    auto steps = plan(ctx, *changes);
    if (!steps) return steps.err();
    std::vector<bool> dropped(changes->size());
    for (const auto& step : *steps) {
      bool refusedAll = false;
      auto err = run(step, (*changes)[step.change], ctx, **client, refusedAll);
      if (!integrations::Transient(err)) {
        dropped[step.change] = refusedAll;
        continue;
      }
      if (auto derr = settleSent(ctx, *changes, step.change, dropped)) {
        logger_->Errorf("pending changes for device {} sent but kept: {}", device.ID, errors::Text(derr));
      }
      return err;
    }
    return settleSent(ctx, *changes, changes->size(), dropped);
  }

 private:
  // Holds a terminal's replay until it goes out of scope.
  struct Turn {
    Turn(eventLogComponent* o, std::string id) : owner(o), deviceID(std::move(id)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      std::lock_guard lock(owner->mu_);
      owner->replaying_.erase(deviceID);
    }
    eventLogComponent* owner;
    std::string deviceID;
  };
  // The terminal's turn, or none while another replay of it runs.
  std::optional<Turn> claim(const std::string& deviceID) {
    std::lock_guard lock(mu_);
    if (!replaying_.insert(deviceID).second) return std::nullopt;
    return std::optional<Turn>(std::in_place, this, deviceID);
  }

  // A user as the terminal should hold it once the queue is through: the stored version, created
  // when the terminal lacks it, or its removal.
  struct Last {
    std::size_t change = 0;
    bool removal = false;
    bool create = false;
    const models::User* user = nullptr;
  };
  struct Put {
    models::User user;
    bool create = false;
  };
  // What a replay sends for one queued change once later changes of the same users are taken into
  // account: each user goes once, with the last change that names it.
  struct Step {
    std::size_t change = 0;
    models::EventType type = models::UserCreate;
    std::vector<Put> puts;
    models::Users removed;
    std::string unreadable;  // logged, and the change dropped
  };
  // Stored users by "userID".
  using Holders = std::map<std::string, std::vector<models::User>>;

  // The steps of a replay in queue order, with the stored users read in one query.
  errors::Result<std::vector<Step>> plan(const context::Context& ctx, const models::EventLogs& changes) {
    std::vector<std::optional<models::Users>> users(changes.size());
    std::vector<std::string> unreadable(changes.size());
    std::vector<std::string> userIDs;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      unreadable[i] = decode(changes[i], users[i]);
      if (!users[i]) continue;
      for (const auto& u : *users[i]) userIDs.push_back(u.UserID);
    }
    auto holders = stored(ctx, userIDs);
    if (!holders) return holders.err();
    std::map<std::string, Last> last;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (users[i]) settle(i, changes[i].Event.Type, *users[i], *holders, last);
    }
    std::vector<Step> steps;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      Step step{.change = i, .type = changes[i].Event.Type, .unreadable = unreadable[i]};
      if (users[i]) {
        collect(step, *users[i], last);
        if (step.puts.empty() && step.removed.empty()) continue;
      } else if (step.unreadable.empty() && !steps.empty() && steps.back().type == step.type &&
                 steps.back().unreadable.empty()) {
        steps.pop_back();  // the stored settings go once for global Wiegand changes in a row
      }
      steps.push_back(std::move(step));
    }
    return steps;
  }

  // Reads a user change's list into `users`; else the reason to drop it, or nothing for a global
  // Wiegand change that can be read.
  std::string decode(const models::EventLog& change, std::optional<models::Users>& users) {
    const std::string payload(change.Event.Payload.begin(), change.Event.Payload.end());
    switch (change.Event.Type) {
      case models::GlobalWiegandConfigUpdateSend: {
        integrations::im::GlobalWiegandSetting queued;
        auto err = shared::record::FromJson(payload, queued);
        return err ? "pending global Wiegand change dropped, it cannot be read: " + errors::Text(err) : "";
      }
      case models::UserCreate:
      case models::UserUpdate:
      case models::UserDelete: break;
      default:
        return fmt::format("pending change {} for device {} dropped: {}", change.ID, change.DeviceID,
                           errors::Text(change.Error()));
    }
    models::Users list;
    if (auto err = shared::record::FromJson(payload, list)) {
      return fmt::format("pending change {} for device {} dropped, its users cannot be read: {}", change.ID,
                         change.DeviceID, errors::Text(err));
    }
    users = std::move(list);
    return "";
  }

  errors::Result<Holders> stored(const context::Context& ctx, const std::vector<std::string>& userIDs) {
    Holders out;
    if (userIDs.empty()) return out;
    auto found =
        usersRepo_->Find(ctx, filter::NewFilters(filter::Where("userID").In(userIDs)), option::NewFindOptions());
    if (!found) return errors::error(errors::Wrap(found.err()));
    for (auto& u : *found) out[u.UserID].push_back(std::move(u));
    return out;
  }

  // Records what change `i` makes of each of its users. A creation or update goes out as the user
  // stored now under the same "_id" and "userID" (one deleted since, or holding another userID,
  // is left out), so a replay never sends a version a later push overtook; a removal goes out
  // unless another stored user holds the userID now (one made since was pushed or queued after).
  // The removed user itself may still be stored while its removal goes out to the terminals.
  static void settle(std::size_t i, models::EventType type, const models::Users& users, const Holders& holders,
                     std::map<std::string, Last>& last) {
    static const std::vector<models::User> none;
    for (const auto& u : users) {
      auto it = holders.find(u.UserID);
      const auto& holding = it == holders.end() ? none : it->second;
      auto before = last.find(u.UserID);
      if (type == models::UserDelete) {
        if (std::all_of(holding.begin(), holding.end(), [&](const models::User& h) { return h.ID == u.ID; })) {
          last[u.UserID] = {.change = i, .removal = true, .user = &u};
        }
        continue;
      }
      auto same = std::find_if(holding.begin(), holding.end(), [&](const models::User& h) { return h.ID == u.ID; });
      if (same == holding.end()) continue;
      const bool create =
          type == models::UserCreate || (before != last.end() && (before->second.create || before->second.removal));
      last[u.UserID] = {.change = i, .create = create, .user = &*same};
    }
  }

  // The users of change `step.change` whose last change it is, in its list's order.
  static void collect(Step& step, const models::Users& users, std::map<std::string, Last>& last) {
    for (const auto& u : users) {
      auto it = last.find(u.UserID);
      if (it == last.end() || it->second.change != step.change) continue;
      if (it->second.removal) {
        step.removed.push_back(*it->second.user);
      } else {
        step.puts.push_back({*it->second.user, it->second.create});
      }
      last.erase(it);
    }
  }

  // Sends one step. A transient failure returned keeps its change queued and ends the replay; a
  // refusal is logged, with the userIDs refused, and the next user or change follows. `refusedAll`
  // tells a change that nothing of was taken, which leaves the queue at once.
  errors::error run(const Step& step, const models::EventLog& change, const context::Context& ctx,
                    integrations::Integrator& client, bool& refusedAll) {
    if (!step.unreadable.empty()) {
      logger_->Error(step.unreadable);
      refusedAll = true;
      return nullptr;
    }
    if (step.type == models::GlobalWiegandConfigUpdateSend) {
      auto err = wiegand_->GlobalWiegandSettingSendOne(ctx, client);
      if (err && !integrations::Transient(err)) {
        refused(change, err);
        refusedAll = true;
      }
      return err;
    }
    if (!step.removed.empty()) {
      auto err = client.UsersDeleteSend(ctx, step.removed);
      if (err && !integrations::Transient(err)) {
        std::string ids;
        for (const auto& u : step.removed) ids += (ids.empty() ? "" : ", ") + u.UserID;
        refused(change, err, ids);
        refusedAll = true;
      }
      return err;
    }
    refusedAll = true;
    for (const auto& put : step.puts) {
      auto err = put.create ? client.UserCreateSend(ctx, put.user) : client.UserUpdateSend(ctx, put.user);
      if (integrations::Transient(err)) return err;
      if (err) {
        refused(change, err, put.user.UserID);
      } else {
        refusedAll = false;
      }
    }
    return nullptr;
  }

  // Settles the first `count` changes, those the replay is through with: a change sent once
  // before, or dropped, leaves the queue; the others are marked sent, to go once more at the next
  // replay.
  errors::error settleSent(const context::Context& ctx, const models::EventLogs& changes, std::size_t count,
                           const std::vector<bool>& dropped) {
    std::vector<std::string> done;
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < count; ++i) (changes[i].Sent || dropped[i] ? done : sent).push_back(changes[i].ID);
    const auto bookkeeping = context::Bookkeeping(ctx);
    if (!done.empty()) {
      if (auto err = eventLogsRepo_->DeleteMany(bookkeeping, filter::NewFilters(filter::WhereID().In(done)))) {
        return errors::Wrap(err);
      }
    }
    if (sent.empty()) return nullptr;
    return errors::Wrap(eventLogsRepo_->UpdateMany(bookkeeping, filter::NewFilters(filter::WhereID().In(sent)),
                                                   update::NewUpdate(update::Field("sent").Set(true))));
  }

  void refused(const models::EventLog& change, const errors::error& err, std::string_view userIDs = {}) {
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
  std::mutex mu_;
  std::set<std::string> replaying_;  // terminals whose replay runs
};

}  // namespace

EventLogComponentPtr NewEventLogComponent(const dal::mgo::PersistentPtr& storage, WiegandUpdateComponentPtr wiegand,
                                          integrations::IntegratorPtr integrator, logger::LoggerPtr logger) {
  return std::make_shared<eventLogComponent>(storage, std::move(wiegand), std::move(integrator), std::move(logger));
}

}  // namespace kova::component
