/*
 * Carries a change to users out to the activated terminals and queues it for those that cannot
 * take it now. The SendAll methods wrap a per-terminal action and hand it to userActionSendAll,
 * which reads the terminals and the queue once, runs one task per terminal and gathers the errors.
 * The per-terminal methods send through a client they are given and queue what failed; how a
 * refusal is treated depends on the method. An offline terminal is therefore no error as long as
 * its queue entry can be written.
 */
#include <latch>
#include <set>

#include "pkg/background/background.h"
#include "pkg/component/users_impl.h"
#include "pkg/integrations/failure.h"

namespace kova::component::users {

namespace {

// An EventLog that holds nothing but the kind is built for its text form, which gives user_update
// for UserUpdate.
std::string Kind(models::EventType kind) {
  models::EventLog change;
  change.Event.Type = kind;
  return change.String();
}

// Lists the terminal user ids, not the record ids: users 7 and 8 give "7, 8".
std::string UserIDs(const models::Users& users) {
  std::string out;
  for (const auto& u : users) out += (out.empty() ? "" : ", ") + u.UserID;
  return out;
}

}  // namespace

errors::error usersComponent::userActionSendAll(const context::Context& ctx, const PushAction& action,
                                                const models::Users& users, const ExcludedDevice& exclude,
                                                models::EventType kind) {
  std::vector<filter::FiltererRef> where{filter::Where("status").Equal(std::string(models::kDeviceActivated))};
  if (exclude) where.push_back(filter::WhereID().NotEqual(*exclude));
  auto devices = devicesRepo_->Find(ctx, filter::NewFilters(where), option::NewFindOptions());
  if (!devices) return errors::Wrap(devices.err());
  // Having no terminal to serve is a success. The return also keeps devices->size() - 1 below from
  // wrapping around at zero.
  if (devices->empty()) return nullptr;
  std::vector<std::string> ids;
  for (const auto& d : *devices) ids.push_back(d.ID);
  // When the queue cannot be read, every terminal counts as having changes queued: the change then
  // waits behind whatever is there, and is neither lost nor sent past them.
  auto pending = events_->Pending(ctx, ids);
  if (!pending) {
    logger_->Errorf("could not read the queued changes, queueing this one for every device: {}",
                    errors::Text(pending.err()));
    // Assigning the full set turns the failed result into a good one, which push relies on when it
    // calls pending->contains.
    pending = std::set<std::string>(ids.begin(), ids.end());
  }

  // One task per terminal: its client, then the action; the change is queued when the client cannot
  // be had, or behind the changes the terminal has not had yet.
  std::vector<errors::error> results(devices->size());
  // Tasks run this at the same time without a lock: each writes only results[i], and the vector
  // already has its final size.
  auto push = [&](std::size_t i) {
    const models::Device& d = (*devices)[i];
    // Order matters more than speed here: a delete sent past a queued create would let the later
    // replay bring the user back.
    if (!pending->contains(d.ID)) {
      auto client = integrator_->WithOptions({.device = d});
      if (client) {
        // The action does its own queueing, so a null result means either taken or queued.
        results[i] = action(ctx, d.ID, users, *client);
        return;
      }
    }
    if (auto err = events_->Create(ctx, d.ID, users, kind)) {
      logger_->Errorf("could not queue the change for device {}: {}", d.ID, errors::Text(err));
      results[i] = err;
    }
  };
  // The last terminal is served on the calling thread, so four terminals need three background
  // tasks and a latch of three. With a single terminal the latch starts at zero and the wait
  // returns at once.
  std::latch finished(static_cast<std::ptrdiff_t>(devices->size() - 1));
  for (std::size_t i = 0; i + 1 < devices->size(); ++i) {
    // The locals are captured by reference, which holds only because this function waits for the
    // latch before it returns; i is copied since the loop goes on changing it.
    background::Go([&, i] {
      // The destructor counts down however push ends, an exception included; a missed count would
      // leave the caller waiting forever. It runs after push, so the result is written by then.
      struct Finish {
        std::latch& latch;
        ~Finish() { latch.count_down(); }
      } finish{finished};
      push(i);
    });
  }
  push(devices->size() - 1);
  finished.wait();

  errors::ErrorsRef gathered;
  // Errors are joined in the order of the terminals, not in the order the tasks finished.
  for (auto& r : results) {
    if (r) gathered = errors::Append(gathered, r);
  }
  return errors::ErrorOrNil(gathered);
}

errors::error usersComponent::UserCreateSendAll(const context::Context& ctx, const models::User& user,
                                                const ExcludedDevice& exclude) {
  // Refusal::Report makes a refusal by one terminal come back to the caller, while the other
  // terminals still get the user.
  auto action = [this](const context::Context& c, const std::string& id, const models::Users& u,
                       const integrations::IntegratorPtr& client) {
    return usersSendEach(c, id, u, models::UserCreate, Refusal::Report,
                         [&](const models::User& one) { return client->UserCreateSend(c, one); });
  };
  return userActionSendAll(ctx, action, {user}, exclude, models::UserCreate);
}

errors::error usersComponent::UserUpdateSendAll(const context::Context& ctx, const models::User& user,
                                                const ExcludedDevice& exclude) {
  auto action = [this](const context::Context& c, const std::string& id, const models::Users& u,
                       const integrations::IntegratorPtr& client) {
    return usersSendEach(c, id, u, models::UserUpdate, Refusal::Report,
                         [&](const models::User& one) { return client->UserUpdateSend(c, one); });
  };
  return userActionSendAll(ctx, action, {user}, exclude, models::UserUpdate);
}

errors::error usersComponent::UsersDeleteSendAll(const context::Context& ctx, const models::Users& users,
                                                 const ExcludedDevice& exclude) {
  auto action = [this](const context::Context& c, const std::string& id, const models::Users& u,
                       const integrations::IntegratorPtr& client) { return UsersDeleteSend(c, id, u, client); };
  // The whole list goes to each terminal in one call, so a deletion is not split per user as
  // creates and updates are.
  return userActionSendAll(ctx, action, users, exclude, models::UserDelete);
}

// Sends the users one by one and returns just the refusals it was told to report, or the error of
// a failed queue write. If user 1 is refused, user 2 taken and user 3 gets no answer, Report
// queues user 3 and returns the refusal of user 1; Queue queues both and returns null.
errors::error usersComponent::usersSendEach(const context::Context& ctx, const std::string& deviceID,
                                            const models::Users& users, models::EventType kind, Refusal refusal,
                                            const std::function<errors::error(const models::User&)>& send) {
  errors::ErrorsRef failed;
  errors::ErrorsRef refused;
  for (const models::User& u : users) {
    auto err = send(u);
    if (!err) continue;
    // The failed list feeds the log line and holds refusals too; the refused list is what the
    // caller gets.
    failed = errors::Append(failed, err);
    // Refused again on every replay while nobody mends it (a card it holds for another user): the
    // caller is told instead.
    if (refusal == Refusal::Report && integrations::Refused(err)) {
      logger_->Warnf("device {} refused user {} ({}), not queued: {}", deviceID, u.UserID, Kind(kind),
                     errors::Text(err));
      refused = errors::Append(refused, err);
      continue;
    }
    if (auto qerr = events_->Create(ctx, deviceID, models::Users{u}, kind)) return qerr;
  }
  if (failed) logger_->Errorf("sending users to device {} failed: {}", deviceID, errors::Text(failed));
  return errors::ErrorOrNil(refused);
}

errors::error usersComponent::UsersCreateSend(const context::Context& ctx, const std::string& deviceID,
                                              const models::Users& users, const integrations::IntegratorPtr& client) {
  // Refusal::Queue sends a refused user to the queue like any other failure, so null means taken
  // or queued.
  return usersSendEach(ctx, deviceID, users, models::UserCreate, Refusal::Queue,
                       [&](const models::User& u) { return client->UserCreateSend(ctx, u); });
}

errors::error usersComponent::UsersUpdateSend(const context::Context& ctx, const std::string& deviceID,
                                              const models::Users& users, const integrations::IntegratorPtr& client) {
  return usersSendEach(ctx, deviceID, users, models::UserUpdate, Refusal::Queue,
                       [&](const models::User& u) { return client->UserUpdateSend(ctx, u); });
}

errors::error usersComponent::UsersDeleteSend(const context::Context& ctx, const std::string& deviceID,
                                              const models::Users& users, const integrations::IntegratorPtr& client) {
  auto err = client->UsersDeleteSend(ctx, users);
  if (!err) return nullptr;
  if (integrations::Refused(err)) {
    logger_->Warnf("device {} refused to remove users {}, nothing queued: {}", deviceID, UserIDs(users),
                   errors::Text(err));
    // A refused removal counts as done. An error here would travel through UsersDeleteSendAll and
    // make Delete keep the users stored.
    return nullptr;
  }
  logger_->Errorf("removing users from device {} failed: {}", deviceID, errors::Text(err));
  // The terminal answers for the list as a whole, so the whole list is queued again.
  return events_->Create(ctx, deviceID, users, models::UserDelete);
}

}  // namespace kova::component::users
