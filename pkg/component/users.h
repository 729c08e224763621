#pragma once
// The users service: the master list of users, kept in step with every activated terminal.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/component/event_log.h"
#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator.h"
#include "pkg/logger/logger.h"
#include "pkg/models/user.h"

namespace kova::component {

using dal::mgo::Filter;
using dal::mgo::FindOptions;

// A terminal to leave out of a push (the one a change came from), or none.
using ExcludedDevice = std::optional<std::string>;

class UsersComponent {
 public:
  virtual ~UsersComponent() = default;

  virtual errors::Result<std::int64_t> Count(const context::Context& ctx, const Filter& f) = 0;
  virtual errors::Result<models::Users> GetByIDs(const context::Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual errors::Result<models::Users> GetByUserIDs(const context::Context& ctx,
                                                     const std::vector<std::string>& userIDs) = 0;
  // The first user matching the filter; none when no user does.
  virtual errors::Result<std::optional<models::User>> GetOne(const context::Context& ctx, const Filter& f) = 0;
  virtual errors::Result<models::Users> List(const context::Context& ctx, const Filter& f, const FindOptions& o) = 0;
  // Applies the update to the first user matching the filter.
  virtual errors::error Update(const context::Context& ctx, const Filter& f, const dal::mgo::Update& u) = 0;

  // Sends the user as new (or changed) to every activated terminal but `exclude`; a terminal that
  // cannot be reached gets the change queued. Fails when the terminals cannot be read, when a
  // change can be neither sent nor queued, or when a terminal refuses the user's card (5018).
  virtual errors::error UserCreateSendAll(const context::Context& ctx, const models::User& user,
                                          const ExcludedDevice& exclude) = 0;
  virtual errors::error UserUpdateSendAll(const context::Context& ctx, const models::User& user,
                                          const ExcludedDevice& exclude) = 0;
  // Removes the users from every activated terminal but `exclude`, queued where unreachable.
  virtual errors::error UsersDeleteSendAll(const context::Context& ctx, const models::Users& users,
                                           const ExcludedDevice& exclude) = 0;
  // The same for one terminal through its client; users go one after another.
  virtual errors::error UsersCreateSend(const context::Context& ctx, const std::string& deviceID,
                                        const models::Users& users, const integrations::IntegratorPtr& client) = 0;
  virtual errors::error UsersUpdateSend(const context::Context& ctx, const std::string& deviceID,
                                        const models::Users& users, const integrations::IntegratorPtr& client) = 0;
  virtual errors::error UsersDeleteSend(const context::Context& ctx, const std::string& deviceID,
                                        const models::Users& users, const integrations::IntegratorPtr& client) = 0;
};
using UsersComponentPtr = std::shared_ptr<UsersComponent>;

struct UsersDeps {
  dal::mgo::PersistentPtr storage;
  integrations::IntegratorPtr integrator;
  EventLogComponentPtr events;
  logger::LoggerPtr logger;
};

UsersComponentPtr NewUsersComponent(const UsersDeps& deps);

}  // namespace kova::component
