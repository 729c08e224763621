#pragma once
// The users service: the master list of users, kept in step with every activated terminal.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/models/models_fwd.h"
#include "pkg/component/audit_logs.h"
#include "pkg/component/auth.h"
#include "pkg/component/event_log.h"
#include "pkg/component/validator.h"
#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/image-engine/image.h"
#include "pkg/integrations/integrator_fwd.h"
#include "pkg/io-engine/engine_fwd.h"
#include "pkg/logger/logger.h"
#include "pkg/models/user.h"
#include "pkg/pool/pool.h"

namespace kova::component {

using dal::mgo::Filter;
using dal::mgo::FindOptions;

// A terminal to leave out of a push (the one a change came from), or none.
using ExcludedDevice = std::optional<std::string>;

// The page of the user list that holds a user.
struct UserPage {
  std::int64_t page = 0;   // from 1
  std::int64_t total = 0;  // users matching the filter
  models::Users users;
};

// A face image as the two stored avatars, Base64 without a data-URL prefix.
struct Avatars {
  std::string small;
  std::string original;
};

// Takes the bytes of an image.
using ImageWriter = std::function<errors::error(std::string_view chunk)>;

inline constexpr std::string_view kDefaultRecogMode = "FaceOrIris";

class UsersComponent {
 public:
  virtual ~UsersComponent() = default;

  virtual errors::Result<std::int64_t> Count(const context::Context& ctx, const Filter& f) = 0;
  // Stores a new user (its id set on `user`), sends it to the terminals and audits "add_user". An
  // administrator's password is stored as its hash. A failed push is returned with the user stored.
  virtual errors::error Create(const context::Context& ctx, models::User& user, const std::string& password) = 0;
  // Removes the users from the terminals, then from storage; gives the ids whose removal reached
  // neither a terminal nor its queue: those users stay stored. Administrators are refused (5006).
  virtual errors::Result<std::vector<std::string>> Delete(const context::Context& ctx, const models::Users& users,
                                                          const ExcludedDevice& exclude) = 0;
  virtual errors::Result<models::Users> GetByIDs(const context::Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual errors::Result<models::Users> GetByUserIDs(const context::Context& ctx,
                                                     const std::vector<std::string>& userIDs) = 0;
  // The first user matching the filter; none when no user does.
  // Writes the decoded "left" or "right" iris image of the user.
  virtual errors::error GetIrisImage(const context::Context& ctx, const std::string& id, const std::string& position,
                                     const ImageWriter& out) = 0;
  virtual errors::Result<std::optional<models::User>> GetOne(const context::Context& ctx, const Filter& f) = 0;
  // The two avatars of a face image given as a data URL (6000 when it is none).
  virtual errors::Result<Avatars> GetResizedAvatars(const std::string& dataURL) = 0;
  virtual errors::Result<models::Users> List(const context::Context& ctx, const Filter& f, const FindOptions& o) = 0;
  // The page (of `size` users, natural order) on which the user with this id stands.
  virtual errors::Result<UserPage> Page(const context::Context& ctx, const std::string& id, std::int64_t size,
                                        const Filter& f) = 0;
  // Sets the password of the user named by login when the one-time token is the stored one.
  virtual errors::error ResetPassword(const context::Context& ctx, const api::models::ResetPasswordRequest& r) = 0;
  // Applies the update to the first user matching the filter.
  virtual errors::error Update(const context::Context& ctx, const Filter& f, const dal::mgo::Update& u) = 0;
  // Lays the request over the stored user, stores and pushes it, audits "modify_user".
  virtual errors::error UpdateUser(const context::Context& ctx, api::models::UpdateUserRequest request) = 0;
  // Checks every entry, then writes all or none; each written user is pushed and audited by a
  // job of the worker pool.
  virtual errors::error UpdateUsers(const context::Context& ctx, api::models::UpdateUsersRequest requests) = 0;

  // Writes the users whose record ids the comma-separated `ids` name as a file of `extension`
  // ("csv", "xlsx" or "json"), one row each with their cards; audits "export_users".
  virtual errors::error Export(const context::Context& ctx, io_engine::Writer& writer, const std::string& extension,
                               const std::string& ids) = 0;
  // Reads a CSV, XLSX or JSON file of at most `limit` bytes, checks every row, then updates the
  // users it names and creates the others in one write, all or none; each written user is then
  // pushed and audited by a job of the worker pool.
  virtual errors::error Import(const context::Context& ctx, io_engine::Reader& reader, std::int64_t limit) = 0;

  // Sends the user as new (or changed) to every activated terminal but `exclude`; a terminal that
  // cannot be reached, or fails transiently, gets the change queued. Fails when the terminals
  // cannot be read, when a change can be neither sent nor queued, or when a terminal definitely
  // refuses the user (`integrations::Refused`: 5018 for a card it holds for another user).
  virtual errors::error UserCreateSendAll(const context::Context& ctx, const models::User& user,
                                          const ExcludedDevice& exclude) = 0;
  virtual errors::error UserUpdateSendAll(const context::Context& ctx, const models::User& user,
                                          const ExcludedDevice& exclude) = 0;
  // Removes the users from every activated terminal but `exclude`, queued where unreachable; a
  // terminal's definite refusal is only logged.
  virtual errors::error UsersDeleteSendAll(const context::Context& ctx, const models::Users& users,
                                           const ExcludedDevice& exclude) = 0;
  // The same for one terminal through its client; users go one after another. Every user the
  // terminal does not take, a refused card included, is queued for it; fails only when a change
  // cannot be queued.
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
  AuditLogsComponentPtr audit;
  AuthComponentPtr auth;
  pool::SchedulerPtr pool;
  image_engine::ProcessorPtr images;
  logger::LoggerPtr logger;
  io_engine::EnginePtr engine;
  ValidatorComponentPtr validator;
  std::int64_t importMaxRows = 0;  // the most rows one import takes
  // The time-out of each push job after a bulk update or an import.
  pool::Duration jobTimeout = std::chrono::seconds(10);
};

UsersComponentPtr NewUsersComponent(const UsersDeps& deps);

}  // namespace kova::component
