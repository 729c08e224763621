#pragma once
// The users service's implementation, shared by its source files.
#include <deque>
#include <functional>

#include "pkg/api/models/users.h"
#include "pkg/component/users.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/integrations/integrator.h"
#include "pkg/io-engine/engine.h"

namespace kova::component::users {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace update = dal::queries::update;

// One per-terminal push: the terminal, the users and a client bound to it.
using PushAction = std::function<errors::error(const context::Context&, const std::string& deviceID,
                                               const models::Users&, const integrations::IntegratorPtr&)>;

// The text without its blanks: user identifiers are stored so.
std::string WithoutBlanks(std::string s);

// The form of a user in the audit trail: enabled custom fields under their names.
AuditValue LogsUser(const models::User* user, const std::optional<models::UserFieldsSettings>& fields);

class usersComponent : public UsersComponent, public std::enable_shared_from_this<usersComponent> {
 public:
  explicit usersComponent(const UsersDeps& deps);

  errors::Result<std::int64_t> Count(const context::Context& ctx, const Filter& f) override;
  errors::error Create(const context::Context& ctx, models::User& user, const std::string& password) override;
  errors::Result<std::vector<std::string>> Delete(const context::Context& ctx, const models::Users& users,
                                                  const ExcludedDevice& exclude) override;
  errors::error GetIrisImage(const context::Context& ctx, const std::string& id, const std::string& position,
                             const ImageWriter& out) override;
  errors::Result<Avatars> GetResizedAvatars(const std::string& dataURL) override;
  errors::Result<UserPage> Page(const context::Context& ctx, const std::string& id, std::int64_t size,
                                const Filter& f) override;
  errors::error ResetPassword(const context::Context& ctx, const api::models::ResetPasswordRequest& r) override;
  errors::error UpdateUser(const context::Context& ctx, api::models::UpdateUserRequest request) override;
  errors::error UpdateUsers(const context::Context& ctx, api::models::UpdateUsersRequest requests) override;
  errors::Result<models::Users> GetByIDs(const context::Context& ctx, const std::vector<std::string>& ids) override;
  errors::Result<models::Users> GetByUserIDs(const context::Context& ctx,
                                             const std::vector<std::string>& userIDs) override;
  errors::Result<std::optional<models::User>> GetOne(const context::Context& ctx, const Filter& f) override;
  errors::Result<models::Users> List(const context::Context& ctx, const Filter& f, const FindOptions& o) override;
  errors::error Update(const context::Context& ctx, const Filter& f, const dal::mgo::Update& u) override;

  errors::error Export(const context::Context& ctx, io_engine::Writer& writer, const std::string& extension,
                       const std::string& ids) override;
  errors::error Import(const context::Context& ctx, io_engine::Reader& reader, std::int64_t limit) override;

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
  // A stored user with a request laid over it; `changed` false when it equals the stored one.
  struct Merged {
    models::User user;
    bool changed = false;
  };
  // Lays the request over the stored user into `out`; `out` is left empty when the request cannot
  // be laid (its userID taken, a mapping failure), and holds the merged user when its status is
  // refused.
  errors::error mergeUser(const context::Context& ctx, const models::User& stored,
                          api::models::UpdateUserRequest request, Merged& out);
  errors::error writeUser(const context::Context& ctx, models::User& user);
  // mergeUser, then the write of a changed user; `updated` as mergeUser leaves it.
  errors::error updateUser(const context::Context& ctx, const models::User& stored,
                           api::models::UpdateUserRequest request, models::User& updated);
  // 5003 with the format "User with this login ... already exists" when a user signs in with it.
  errors::error loginFree(const context::Context& ctx, const std::string& login);
  errors::error create(const context::Context& ctx, models::User& user, const std::string& password);
  errors::error resetPassword(const context::Context& ctx, const api::models::ResetPasswordRequest& r,
                              std::optional<models::User>& user);
  errors::error resizeAvatars(models::User& user);
  // Hands a job to the worker pool that pushes the user (as new or changed) and audits `action`.
  enum class Push { Create, Update };
  void scheduleSend(models::User user, const models::AuditAction& action, Push push);
  errors::error writeExport(const context::Context& ctx, io_engine::Writer& writer, const std::string& extension,
                            const std::string& ids);
  errors::error importUsers(const context::Context& ctx, io_engine::Reader& reader, std::int64_t limit);
  // A checked import row as it is held until every row is read: the guid the file gives it (none
  // for a new user, which gets one as it is built) and its JSON form without the guid.
  struct ImportRow {
    std::string guid;
    std::string json;
  };
  // The checked rows of an upload, in file order; more than importMaxRows_ rows are refused (6003)
  // as soon as the next one is read.
  errors::Result<std::deque<ImportRow>> readRows(const context::Context& ctx, io_engine::Reader& reader,
                                                 std::int64_t limit);
  // The custom user field settings; none when they cannot be read (logged).
  std::optional<models::UserFieldsSettings> customFields(const context::Context& ctx);
  void audit(const context::Context& ctx, const models::Resourcer& resource, const AuditValue& old_value,
             const AuditValue& new_value, const models::AuditAction& action, const errors::error& err);

  errors::error userActionSendAll(const context::Context& ctx, const PushAction& action, const models::Users& users,
                                  const ExcludedDevice& exclude, models::EventType kind);
  // What becomes of a user that a terminal refuses (its card is held for someone else): reported
  // to the caller, who can mend it, or queued like any other failed change.
  enum class Refusal { Report, Queue };
  // Sends each user with `send`; a user that fails is queued for the terminal, a refused one as
  // `refusal` says. Fails when a change cannot be queued, or with the reported refusals.
  errors::error usersSendEach(const context::Context& ctx, const std::string& deviceID, const models::Users& users,
                              models::EventType kind, Refusal refusal,
                              const std::function<errors::error(const models::User&)>& send);

  std::shared_ptr<dal::mgo::DevicesRepository> devicesRepo_;
  std::shared_ptr<dal::mgo::UsersRepository> usersRepo_;
  std::shared_ptr<dal::mgo::SystemSettingsRepository> systemSettingsRepo_;
  std::shared_ptr<dal::mgo::SessionsRepository> sessionsRepo_;
  std::shared_ptr<dal::mgo::WiegandInSettingsRepository> wiegandInRepo_;
  integrations::IntegratorPtr integrator_;
  EventLogComponentPtr events_;
  AuditLogsComponentPtr audit_;
  AuthComponentPtr auth_;
  pool::SchedulerPtr pool_;
  image_engine::ProcessorPtr images_;
  logger::LoggerPtr logger_;
  io_engine::EnginePtr engine_;
  ValidatorComponentPtr validator_;
  std::int64_t importMaxRows_;
  pool::Duration jobTimeout_;
};

}  // namespace kova::component::users
