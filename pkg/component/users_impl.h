#pragma once
// The users service's implementation, shared by its source files.
#include <functional>

#include "pkg/component/users.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"

namespace kova::component::users {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace update = dal::queries::update;

filter::Filter ByID(const std::string& id);

// One per-terminal push: the terminal, the users and a client bound to it.
using PushAction = std::function<errors::error(const context::Context&, const std::string& deviceID,
                                               const models::Users&, const integrations::IntegratorPtr&)>;

class usersComponent : public UsersComponent {
 public:
  explicit usersComponent(const UsersDeps& deps);

  errors::Result<std::int64_t> Count(const context::Context& ctx, const Filter& f) override;
  errors::Result<models::Users> GetByIDs(const context::Context& ctx, const std::vector<std::string>& ids) override;
  errors::Result<models::Users> GetByUserIDs(const context::Context& ctx,
                                             const std::vector<std::string>& userIDs) override;
  errors::Result<std::optional<models::User>> GetOne(const context::Context& ctx, const Filter& f) override;
  errors::Result<models::Users> List(const context::Context& ctx, const Filter& f, const FindOptions& o) override;
  errors::error Update(const context::Context& ctx, const Filter& f, const dal::mgo::Update& u) override;

  errors::error UserCreateSendAll(const context::Context& ctx, const models::User& user,
                                  const ExcludedDevice& exclude) override;
  errors::error UserUpdateSendAll(const context::Context& ctx, const models::User& user,
                                  const ExcludedDevice& exclude) override;
  errors::error UsersDeleteSendAll(const context::Context& ctx, const models::Users& users,
                                   const ExcludedDevice& exclude) override;
  errors::error UsersCreateSend(const context::Context& ctx, const std::string& deviceID, const models::Users& users,
                                const integrations::IntegratorPtr& client) override;
  errors::error UsersUpdateSend(const context::Context& ctx, const std::string& deviceID, const models::Users& users,
                                const integrations::IntegratorPtr& client) override;
  errors::error UsersDeleteSend(const context::Context& ctx, const std::string& deviceID, const models::Users& users,
                                const integrations::IntegratorPtr& client) override;

 protected:
  errors::error userActionSendAll(const context::Context& ctx, const PushAction& action, const models::Users& users,
                                  const ExcludedDevice& exclude, models::EventType kind);
  // Sends each user with `send`; see UsersCreateSend.
  errors::error usersSendEach(const context::Context& ctx, const std::string& deviceID, const models::Users& users,
                              models::EventType kind,
                              const std::function<errors::error(const models::User&)>& send);

  std::shared_ptr<dal::mgo::DevicesRepository> devicesRepo_;
  std::shared_ptr<dal::mgo::UsersRepository> usersRepo_;
  std::shared_ptr<dal::mgo::SystemSettingsRepository> systemSettingsRepo_;
  std::shared_ptr<dal::mgo::SessionsRepository> sessionsRepo_;
  std::shared_ptr<dal::mgo::WiegandInSettingsRepository> wiegandInRepo_;
  integrations::IntegratorPtr integrator_;
  EventLogComponentPtr events_;
  logger::LoggerPtr logger_;
};

}  // namespace kova::component::users
