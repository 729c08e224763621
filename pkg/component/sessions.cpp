#include "pkg/component/sessions.h"

#include <chrono>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace update = dal::queries::update;

filter::Filter ByCookie(const std::string& cookie) { return filter::NewFilters(filter::Where("cookie").Equal(cookie)); }

std::string NewCookie() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

class sessionsComponent final : public SessionsComponent {
 public:
  sessionsComponent(std::shared_ptr<dal::mgo::SessionsRepository> repo, logger::LoggerPtr logger)
      : repo_(std::move(repo)), logger_(std::move(logger)) {}

  errors::Result<std::string> Create(const context::Context& ctx, const std::string& userID) override {
    models::Session s;
    s.Cookie = NewCookie();
    s.UserID = userID;
    s.CreatedAt = std::chrono::system_clock::now();
    if (auto id = repo_->InsertOne(ctx, s); !id) return errors::error(errors::Wrap(id.err()));
    return s.Cookie;
  }

  errors::error Delete(const context::Context& ctx, const std::string& cookie) override {
    if (auto err = repo_->DeleteOne(ctx, ByCookie(cookie))) return errors::Wrap(err);
    return nullptr;
  }

  errors::Result<std::optional<models::Session>> Get(const context::Context& ctx, const std::string& cookie) override {
    auto found = repo_->FindOne(ctx, ByCookie(cookie), option::NewFindOptions());
    if (!found) return errors::error(errors::Wrap(found.err()));
    return std::move(*found);
  }

  errors::Result<models::Session> Update(const context::Context& ctx, models::Session session) override {
    session.CreatedAt = std::chrono::system_clock::now();
    if (auto err = repo_->UpdateOne(ctx, ByCookie(session.Cookie), update::NewUpdate(update::Model(session)))) {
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
