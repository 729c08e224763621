/*
 * Finds the page of a user list that holds a given user, and resets a password by token. The reset
 * keeps a strict order: check the token, find the user, hash the new password, spend the token,
 * and only then store the password, delete the user's sessions and push the user to the terminals.
 * A public method wraps the private one so that failures are audited as well as successes.
 */
#include "pkg/component/audit_logs.h"
#include "pkg/component/reset_password.h"
#include "pkg/component/tokens.h"
#include "pkg/component/users_impl.h"
#include "pkg/dal/queries/option/page.h"

namespace kova::component::users {
namespace {

using errors::cause::Code;

bool OnPage(const std::string& id, const models::Users& users) {
  return std::any_of(users.begin(), users.end(), [&](const models::User& u) { return u.ID == id; });
}

}  // namespace

// Reads the pages from the first one on until the user turns up, so a user far down the list costs
// one query per page before it. The count is taken once, before the scan.
errors::Result<UserPage> usersComponent::Page(const context::Context& ctx, const std::string& id, std::int64_t size,
                                              const Filter& f) {
  if (size < 1) size = 1;
  auto count = usersRepo_->CountDocuments(ctx, f);
  if (!count) return errors::error(errors::Wrap(count.err()));
  const std::int64_t pages = option::PagesCount(*count, size);
  for (std::int64_t page = 1; page <= pages; ++page) {
    auto users = usersRepo_->Find(ctx, f, option::NewFindOptions(option::Page(page, size)));
    if (!users) return errors::error(errors::Wrap(users.err()));
    if (OnPage(id, *users)) return UserPage{page, *count, std::move(*users)};
  }
  // A user who exists but does not match the filter ends here too.
  return errors::error(errors::Cause(Code::UserNotFound));
}

errors::error usersComponent::ResetPassword(const context::Context& ctx, const api::models::ResetPasswordRequest& r) {
  // Filled only once the login has been found, so an earlier failure is audited without a user.
  std::optional<models::User> user;
  auto err = resetPassword(ctx, r, user);
  audit(ctx, Resource(user ? &*user : nullptr), nullptr, nullptr, kChangePassword, err);
  return err;
}

errors::error usersComponent::resetPassword(const context::Context& ctx, const api::models::ResetPasswordRequest& r,
                                            std::optional<models::User>& user) {
  auto settings = systemSettingsRepo_->FindOne(ctx, filter::NewFilters(), option::NewFindOptions());
  if (!settings) return errors::Wrap(settings.err());
  if (!*settings) return errors::Cause(Code::SettingsNotFound);
  // The digest, not the token itself, is compared with the stored value, here and in the update
  // filter below.
  auto given = TokenDigest(r.Token);
  if (!given) return given.err();
  if (!ResetTokenMatches((*settings)->Inner.ResetPasswordToken, *given)) return errors::Cause(Code::InvalidToken);
  auto found =
      usersRepo_->FindOne(ctx, filter::NewFilters(filter::Where("login").Equal(r.Login)), option::NewFindOptions());
  if (!found) return errors::Wrap(found.err());
  if (!*found) return errors::Cause(Code::UserNotFound);
  user = std::move(*found);
  // Hashing comes before the token is spent, so a failure here leaves the token usable.
  auto hash = auth_->HashPassword(r.NewPassword);
  if (!hash) return hash.err();
  // The token is spent before the password changes, and only while it is still the stored one:
  // of two resets with one token, one alone gets past here.
  auto spent = systemSettingsRepo_->UpdateMatched(
      ctx,
      filter::NewFilters(filter::WhereID().Equal((*settings)->ID),
                         filter::Where("inner.resetPasswordToken").Equal(*given)),
      update::NewUpdate(update::Field("inner.resetPasswordToken").Set(std::string())));
  if (!spent) return errors::Wrap(spent.err());
  if (!*spent) return errors::Cause(Code::InvalidToken);
  // The change goes into a copy, so the audit in ResetPassword names the user as found.
  models::User changed = user->Copy();
  changed.SetPassword(*hash);
  if (auto err = usersRepo_->UpdateOne(ctx, filter::ByID(changed.ID), update::NewUpdate(update::Model(changed)))) {
    return errors::Wrap(err);
  }
  if (auto err = sessionsRepo_->DeleteMany(ctx, filter::NewFilters(filter::Where("userId").Equal(changed.ID)))) {
    return errors::Wrap(err);
  }
  // The password is already stored at this point; an error from the push does not undo it.
  return UserUpdateSendAll(ctx, changed, std::nullopt);
}

}  // namespace kova::component::users
