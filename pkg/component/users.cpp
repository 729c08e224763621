/*
 * Forwards counts, lookups and plain updates to the users repository, with storage errors wrapped
 * on the way out. The two lookups by id build an "in" filter and share List, so every multi-user
 * read here takes one path. Nothing in these methods contacts a terminal or writes an audit
 * record.
 */
#include "pkg/component/users_impl.h"

#include <algorithm>

namespace kova::component {
namespace users {

// Drops every space, inner ones too, so " 12 3" becomes "123"; tabs and other white space stay.
std::string WithoutBlanks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// Storage is dereferenced here, so it must be set; the other dependencies are only copied, and
// some may stay null as long as no method that uses them runs.
usersComponent::usersComponent(const UsersDeps& deps)
    : devicesRepo_(deps.storage->Devices()),
      usersRepo_(deps.storage->Users()),
      systemSettingsRepo_(deps.storage->SystemSettings()),
      sessionsRepo_(deps.storage->Sessions()),
      wiegandInRepo_(deps.storage->WiegandInSettings()),
      integrator_(deps.integrator),
      events_(deps.events),
      audit_(deps.audit),
      auth_(deps.auth),
      pool_(deps.pool),
      images_(deps.images),
      logger_(deps.logger),
      engine_(deps.engine),
      validator_(deps.validator),
      importMaxRows_(deps.importMaxRows),
      jobTimeout_(deps.jobTimeout) {}

errors::Result<std::int64_t> usersComponent::Count(const context::Context& ctx, const Filter& f) {
  auto n = usersRepo_->CountDocuments(ctx, f);
  if (!n) return errors::error(errors::Wrap(n.err()));
  return *n;
}

errors::Result<models::Users> usersComponent::GetByIDs(const context::Context& ctx,
                                                       const std::vector<std::string>& ids) {
  // No ids means no users, answered without a query.
  if (ids.empty()) return models::Users{};
  return List(ctx, filter::NewFilters(filter::WhereID().In(ids)), option::NewFindOptions());
}

errors::Result<models::Users> usersComponent::GetByUserIDs(const context::Context& ctx,
                                                           const std::vector<std::string>& userIDs) {
  if (userIDs.empty()) return models::Users{};
  return List(ctx, filter::NewFilters(filter::Where("userID").In(userIDs)), option::NewFindOptions());
}

// No match is a successful result holding an empty optional; only a storage failure gives an
// error, so callers must check both.
errors::Result<std::optional<models::User>> usersComponent::GetOne(const context::Context& ctx, const Filter& f) {
  auto found = usersRepo_->FindOne(ctx, f, option::NewFindOptions());
  if (!found) return errors::error(errors::Wrap(found.err()));
  return std::move(*found);
}

errors::Result<models::Users> usersComponent::List(const context::Context& ctx, const Filter& f, const FindOptions& o) {
  auto found = usersRepo_->Find(ctx, f, o);
  if (!found) return errors::error(errors::Wrap(found.err()));
  return std::move(*found);
}

errors::error usersComponent::Update(const context::Context& ctx, const Filter& f, const dal::mgo::Update& u) {
  if (auto err = usersRepo_->UpdateOne(ctx, f, u)) return errors::Wrap(err);
  return nullptr;
}

}  // namespace users

// The component must be owned by a shared pointer, because scheduleSend calls shared_from_this to
// keep it alive for its jobs.
UsersComponentPtr NewUsersComponent(const UsersDeps& deps) { return std::make_shared<users::usersComponent>(deps); }

}  // namespace kova::component
