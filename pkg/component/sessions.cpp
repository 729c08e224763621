/*
 * Keeps user sessions in the storage under the digest of their cookie. Create hands the plain
 * cookie to the caller and stores the digest alone, so Get and Delete hash the cookie they are
 * given before they search. Update takes a session as Get returns it, with the digest already in
 * its Cookie field.
 */
#include "pkg/component/sessions.h"

#include <chrono>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "pkg/component/tokens.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace update = dal::queries::update;

// The session whose stored digest is `digest`.
filter::Filter ByDigest(const std::string& digest) { return filter::NewFilters(filter::Where("cookie").Equal(digest)); }

errors::Result<filter::Filter> ByCookie(const std::string& cookie) {
  auto digest = TokenDigest(cookie);
  if (!digest) return digest.err();
  return ByDigest(*digest);
}

std::string NewCookie() {
  // The generator must not be shared between threads without a lock, so each thread keeps its own,
  // which also saves setting one up for each cookie.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

class sessionsComponent final : public SessionsComponent {
 public:
  sessionsComponent(std::shared_ptr<dal::mgo::SessionsRepository> repo, logger::LoggerPtr logger)
      : repo_(std::move(repo)), logger_(std::move(logger)) {}

  errors::Result<std::string> Create(const context::Context& ctx, const std::string& userID) override {
    const std::string cookie = NewCookie();
    auto digest = TokenDigest(cookie);
    if (!digest) return digest.err();
    models::Session s;
    s.Cookie = std::move(*digest);
    s.UserID = userID;
    s.CreatedAt = std::chrono::system_clock::now();
    if (auto id = repo_->InsertOne(ctx, s); !id) return errors::error(errors::Wrap(id.err()));
    return cookie;
  }

  errors::error Delete(const context::Context& ctx, const std::string& cookie) override {
    auto which = ByCookie(cookie);
    if (!which) return which.err();
    if (auto err = repo_->DeleteOne(ctx, *which)) return errors::Wrap(err);
    return nullptr;
  }

  errors::error DeleteOthers(const context::Context& ctx, const std::string& userID, const std::string& keep) override {
    // keep is matched against the session's ID, not its cookie. Passing a cookie would exclude
    // nothing, and the filter would then cover every session of the user, the current one
    // included.
    auto others = filter::NewFilters(filter::Where("userId").Equal(userID), filter::WhereID().NotEqual(keep));
    if (auto err = repo_->DeleteMany(ctx, others)) return errors::Wrap(err);
    return nullptr;
  }

  errors::Result<std::optional<models::Session>> Get(const context::Context& ctx, const std::string& cookie) override {
    auto which = ByCookie(cookie);
    if (!which) return which.err();
    auto found = repo_->FindOne(ctx, *which, option::NewFindOptions());
    if (!found) return errors::error(errors::Wrap(found.err()));
    return std::move(*found);
  }

  // The Cookie field is searched as it stands; hashing it again, as ByCookie does, would find no
  // session. CreatedAt becomes the current time both in the update and in the session returned, so
  // each update renews the session's time.
  errors::Result<models::Session> Update(const context::Context& ctx, models::Session session) override {
    session.CreatedAt = std::chrono::system_clock::now();
    if (auto err = repo_->UpdateOne(ctx, ByDigest(session.Cookie), update::NewUpdate(update::Model(session)))) {
      return errors::error(errors::Wrap(err));
    }
    return session;
  }

 private:
  std::shared_ptr<dal::mgo::SessionsRepository> repo_;
  logger::LoggerPtr logger_;
};

}  // namespace

SessionsComponentPtr NewSessionsComponent(const dal::mgo::PersistentPtr& storage, logger::LoggerPtr logger) {
  return std::make_shared<sessionsComponent>(storage->Sessions(), std::move(logger));
}

}  // namespace kova::component
