/*
 * Creates, updates and deletes users in storage and passes each change on to the terminals. Create
 * and UpdateUser wrap the real work so that its outcome is audited whether it succeeds or fails;
 * both write to storage before they push. Delete goes the other way round, terminals first and
 * storage after. An update runs through mergeUser, which lays the request over the stored user and
 * applies the status rules, and then writeUser, which saves the result.
 */
#include <algorithm>
#include <chrono>

#include "pkg/component/audit_logs.h"
#include "pkg/component/users_impl.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::component::users {
namespace {

using errors::cause::Code;
namespace fmtc = errors::format;

}  // namespace

errors::error usersComponent::Create(const context::Context& ctx, models::User& user, const std::string& password) {
  auto err = create(ctx, user, password);
  // Runs after create, so the entry describes the user as create left it, with the new record id
  // on success.
  audit(ctx, Resource(&user), nullptr, nullptr, kAddUser, err);
  return err;
}

errors::error usersComponent::create(const context::Context& ctx, models::User& user, const std::string& password) {
  auto exists = usersRepo_->ExistOne(ctx, filter::NewFilters(filter::Where("userID").Equal(user.UserID)));
  if (!exists) return errors::Wrap(exists.err());
  if (*exists) return errors::Wrapf(fmtc::UserDuplication, {"UserID", user.UserID});
  if (auto err = loginFree(ctx, user.Login)) return err;
  user.IsPasswordChangeRequired = true;
  user.CreatedVia = std::string(models::kCreatedViaKVA);
  // The status the caller gave is replaced by pending first; IsActive then decides whether it is
  // raised to active.
  user.Status = std::string(models::kUserStatusPending);
  if (user.IsActive()) {
    user.Status = std::string(models::kUserStatusActive);
    user.Active = true;
    if (user.RecogMode.empty()) user.RecogMode = std::string(kDefaultRecogMode);
  }
  // Credentials that came with the user are dropped. Only an administrator gets a password hash,
  // and for others the password argument is ignored.
  user.AuthData.clear();
  if (user.IsAdmin) {
    auto hash = auth_->HashPassword(password);
    if (!hash) return hash.err();
    user.SetPassword(*hash);
  }
  if (auto err = resizeAvatars(user)) return err;
  user.NormalizeImages();
  user.CreatedAt = user.UpdatedAt = std::chrono::system_clock::now();
  auto id = usersRepo_->InsertOne(ctx, user);
  if (!id) return errors::Wrap(id.err());
  // The id must be set before the push, so that what is sent or queued carries the stored record's
  // id.
  user.ID = *id;
  // The user stays stored even if the push returns an error.
  return UserCreateSendAll(ctx, user, std::nullopt);
}

errors::error usersComponent::UpdateUser(const context::Context& ctx, api::models::UpdateUserRequest request) {
  std::optional<models::User> stored;
  models::User updated;
  // The lambda turns each early return into one value, so the audit below is reached on every one
  // of these paths.
  auto err = [&]() -> errors::error {
    auto found = usersRepo_->FindOne(ctx, filter::ByID(request.ID.value_or("")), option::NewFindOptions());
    if (!found) return errors::Wrap(found.err());
    if (!*found) return errors::Cause(Code::UserNotFound);
    stored = std::move(*found);
    if (auto err = updateUser(ctx, *stored, request, updated)) return err;
    return UserUpdateSendAll(ctx, updated, std::nullopt);
  }();
  auto fields = customFields(ctx);
  audit(ctx, Resource(&updated), LogsUser(stored ? &*stored : nullptr, fields), LogsUser(&updated, fields), kModifyUser,
        err);
  return err;
}

errors::error usersComponent::updateUser(const context::Context& ctx, const models::User& stored,
                                         api::models::UpdateUserRequest request, models::User& updated) {
  Merged merged;
  auto err = mergeUser(ctx, stored, std::move(request), merged);
  // The merged user is handed over before the error is checked, so a refused update can still be
  // audited with the values it asked for.
  updated = std::move(merged.user);
  if (err) return err;
  // An unchanged user is not written, but UpdateUser still pushes it to the terminals.
  if (merged.changed) return writeUser(ctx, updated);
  return nullptr;
}

errors::error usersComponent::mergeUser(const context::Context& ctx, const models::User& stored,
                                        api::models::UpdateUserRequest request, Merged& out) {
  const std::string id = request.ID.value_or("");
  if (request.UserID) {
    // The user's own record is left out, so sending an unchanged userID is no clash. Blanks are
    // removed before the comparison: " n 1" is looked up as "n1".
    auto taken =
        usersRepo_->ExistOne(ctx, filter::NewFilters(filter::WhereID().NotEqual(id),
                                                     filter::Where("userID").Equal(WithoutBlanks(*request.UserID))));
    if (!taken) return errors::Wrap(taken.err());
    if (*taken) return errors::Cause(Code::UserIDExist);
  }
  models::User user = stored.Copy();
  // Stored cards are dropped before the merge, so the result holds just the cards the request
  // brings.
  user.Cards.clear();
  auto json = request.MarshalJSON();
  if (!json) return errors::Wrap(json.err());
  // Reading the request's JSON into the copy leaves fields that the JSON does not name at their
  // stored values.
  if (auto err = shared::record::FromJson(*json, user)) return errors::Wrap(err);
  // Set before the status check, so that the caller has the merged values when StatusNotApplicable
  // is returned. An earlier failure leaves out empty.
  out = {std::move(user), false};
  auto& m = out.user;
  if (m.Equal(stored)) return nullptr;
  if (!stored.IsStatusApplicable(m)) return errors::Cause(Code::StatusNotApplicable);
  if (m.IsActive()) {
    m.Active = true;
    if (m.RecogMode.empty()) m.RecogMode = std::string(kDefaultRecogMode);
    // Only pending is lifted to active; another status that came through the merge stays as it is.
    if (m.Status == models::kUserStatusPending) m.Status = std::string(models::kUserStatusActive);
  } else {
    m.Status = std::string(models::kUserStatusPending);
    m.Active = false;
    // A user who is not active keeps the stored mode, whatever the request says.
    m.RecogMode = stored.RecogMode;
  }
  m.NormalizeImages();
  out.changed = true;
  return nullptr;
}

errors::error usersComponent::loginFree(const context::Context& ctx, const std::string& login) {
  // Many users may have no login, so an empty one is never a clash.
  if (login.empty()) return nullptr;
  auto holders = usersRepo_->CountDocuments(ctx, filter::NewFilters(filter::Where("login").Equal(login)));
  if (!holders) return errors::Wrap(holders.err());
  // Holders are counted, so a login that several users already share is refused as well.
  if (*holders == 0) return nullptr;
  return errors::WithFormat(errors::Cause(Code::UserIDExist), fmtc::UserDuplication, {"login", login});
}

errors::error usersComponent::writeUser(const context::Context& ctx, models::User& user) {
  // The time is set on the caller's object, so the user pushed and audited afterwards matches the
  // stored one.
  user.UpdatedAt = std::chrono::system_clock::now();
  if (auto err = usersRepo_->UpdateOne(ctx, filter::ByID(user.ID), update::NewUpdate(update::Model(user)))) {
    return errors::Wrap(err);
  }
  return nullptr;
}

// Returns the record ids that were not deleted: an empty list means that all are gone, a full one
// that the terminals' part failed. An error means an administrator was in the list or storage
// failed.
errors::Result<std::vector<std::string>> usersComponent::Delete(const context::Context& ctx, const models::Users& users,
                                                                const ExcludedDevice& exclude) {
  std::vector<std::string> ids;
  for (const auto& u : users) {
    // Checked for the whole list before the first push, so one administrator among three users
    // stops the deletion of all three.
    if (u.IsAdmin) return errors::error(errors::Cause(Code::DeleteAdministrator));
    ids.push_back(u.ID);
  }
  if (auto err = UsersDeleteSendAll(ctx, users, exclude)) {
    std::string joined;
    for (const auto& id : ids) joined += (joined.empty() ? "" : ", ") + id;
    logger_->Debugf("UsersDeleteSendAll for userIDs [{}] failed with err {}", joined, errors::Text(err));
    // A removal that reached neither a terminal nor its queue keeps the users stored.
    return ids;
  }
  if (auto err = usersRepo_->DeleteMany(ctx, filter::NewFilters(filter::WhereID().In(ids)))) {
    return errors::error(errors::Wrap(err));
  }
  return std::vector<std::string>{};
}

}  // namespace kova::component::users
