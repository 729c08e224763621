/*
 * Updates many users in one request and pushes the changes in the background. UpdateUsers loads
 * the stored users, merges each entry over its user and collects the refusals; only when there are
 * none does it write the changed users and hand each user to scheduleSend. The request therefore
 * returns without waiting for terminals, and a failed push shows only in the log and the audit
 * trail.
 */
#include <map>

#include "pkg/component/audit_logs.h"
#include "pkg/component/users_impl.h"

namespace kova::component::users {
namespace {

using errors::cause::Code;
namespace fmtc = errors::format;

// The errors of one refused entry, each with the failure's cause.
void AddRefusal(errors::ErrorsRef& list, const errors::error& failure, const std::string& userID) {
  // Adds one error about this userID, carrying the code of the original failure as its cause.
  auto with = [&](fmtc::Code format) {
    auto refused = errors::WithCause(errors::Wrapf(format, {"UserID", userID}), errors::CodeOf(failure));
    list = errors::Append(list, refused);
  };
  if (errors::IsCause(failure, {Code::StatusNotApplicable})) with(fmtc::UserInvalidStatus);
  if (errors::IsCause(failure, {Code::UserIDExist})) with(fmtc::UserDuplication);
  // Added for every failure, after the specific error if there is one: a duplicate userID yields
  // UserDuplication and then UserUpdatedFailed.
  with(fmtc::UserUpdatedFailed);
}

}  // namespace

errors::error usersComponent::UpdateUsers(const context::Context& ctx, api::models::UpdateUsersRequest requests) {
  std::vector<std::string> ids;
  // An entry without an id is looked up as the empty string, and is refused below as not existing
  // when no stored user has that id.
  for (const auto& r : requests) ids.push_back(r.ID.value_or(""));
  auto found = usersRepo_->Find(ctx, filter::NewFilters(filter::WhereID().In(ids)), option::NewFindOptions());
  if (!found) return errors::Wrap(found.err());
  // The pointers refer into found, which must stay alive and unmodified while entries are merged.
  std::map<std::string, const models::User*> stored;
  for (const auto& u : *found) stored[u.ID] = &u;

  // Every entry is checked before any is written, and no two users of the request end with one
  // userID.
  errors::ErrorsRef refused;
  std::vector<Merged> merged;
  std::map<std::string, std::string> holders;  // userID -> the id of the user that ends with it
  for (auto& r : requests) {
    const std::string id = r.ID.value_or("");
    auto it = stored.find(id);
    if (it == stored.end()) {
      refused = errors::Append(refused, errors::Wrapf(fmtc::UserNotExist, {"ID", id}));
      continue;
    }
    // Taken before r is moved into mergeUser, since a refusal still has to name the userID; it is
    // empty when the entry sets none.
    const std::string userID = r.UserID ? WithoutBlanks(*r.UserID) : std::string();
    Merged m;
    auto err = mergeUser(ctx, *it->second, std::move(r), m);
    if (!err) {
      // The check uses the merged userID, so it also covers entries that leave theirs unchanged.
      // If users a and b both end with "7", the second is refused; a repeated entry for a itself
      // passes, because the holder's id is the same.
      auto [holder, fresh] = holders.try_emplace(m.user.UserID, id);
      if (!fresh && holder->second != id) err = errors::Cause(Code::UserIDExist);
    }
    if (err) {
      AddRefusal(refused, err, userID);
      continue;
    }
    merged.push_back(std::move(m));
  }
  if (refused) return refused;

  std::map<std::string, models::User> toSend;
  for (auto& m : merged) {
    if (m.changed) {
      if (auto err = writeUser(ctx, m.user)) return err;
    }
    // Unchanged users are pushed too. The map is keyed by record id, so a user named twice gets
    // one push, with the last merged state.
    toSend[m.user.ID] = std::move(m.user);
  }
  for (auto& [id, user] : toSend) scheduleSend(std::move(user), kModifyUser, Push::Update);
  return nullptr;
}

// Queues one job that pushes the user to the terminals and then audits the outcome. The job works
// with the context the pool hands it, not with that of the request.
void usersComponent::scheduleSend(models::User user, const models::AuditAction& action, Push push) {
  // Copied first, because user is moved into the task and the message about a failed scheduling
  // still needs the id.
  const std::string id = user.ID;
  // The task holds this pointer, so the component outlives its caller until the job is done.
  auto self = std::static_pointer_cast<usersComponent>(shared_from_this());
  auto task = pool::MakeTask([self, user = std::move(user), action, push](const context::Context& ctx,
                                                                          const pool::Done& done) {
    auto err = push == Push::Create ? self->UserCreateSendAll(ctx, user, std::nullopt)
                                    : self->UserUpdateSendAll(ctx, user, std::nullopt);
    if (err) self->logger_->Errorf("error user {{ {} }} send on devices: {{ {} }}\n", user.ID, errors::Text(err));
    if (auto aerr = self->audit_->Create(ctx, Resource(&user), nullptr, nullptr, action, err ? kFailed : kSuccess)) {
      self->logger_->Errorf("could not create audit log: {}\n", errors::Text(aerr));
    }
    // Comes after the push and the audit record, so the task is not reported done while either is
    // pending.
    done.Close();
    self->logger_->Debugf("sendUserJob {{ {} }} done\n", user.ID);
  });
  if (auto err = pool_->Schedule(task, {pool::Timeout(jobTimeout_)})) {
    logger_->Errorf("could not schedule the push of user {}: {}", id, errors::Text(err));
  }
}

}  // namespace kova::component::users
