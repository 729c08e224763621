#pragma once
// One repository per production collection. Every operation takes the caller's context, whose
// end and deadline bound the database call; driver errors come back unchanged.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/dal/mgo/driver.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/operation/operation.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/errors/errors.h"
#include "pkg/models/models.h"

namespace kova::dal::mgo {

using Ctx = context::Context;
using queries::operation::BulkWriter;
template <class T>
using Result = errors::Result<T>;
// A stored document of no fixed shape.
using Document = std::map<std::string, shared::record::Any>;
using Documents = std::vector<Document>;
using Fields = std::map<std::string, std::string>;

// What every repository is to the storage.
class Collection {
 public:
  virtual ~Collection() = default;
  // The bound collection, or a new handle on it with other read and write settings.
  virtual CollectionHandle Handle(std::optional<CollectionOptions> options = std::nullopt) = 0;
  // Rebinds to another connection of the same database.
  virtual void UpdateRepository(DB db) = 0;
};

class AuditLogsRepository : public Collection {
 public:
  virtual Result<std::int64_t> CountDocuments(const Ctx& ctx, const Filter& f) = 0;
  virtual errors::error DeleteMany(const Ctx& ctx, const Filter& f) = 0;
  virtual errors::error DeleteOne(const Ctx& ctx, const Filter& f) = 0;
  virtual Result<models::AuditLogs> Find(const Ctx& ctx, const Filter& f, const FindOptions& o) = 0;
  virtual Result<std::optional<models::AuditLog>> FindOne(const Ctx& ctx, const Filter& f) = 0;
  virtual Result<std::string> InsertOne(const Ctx& ctx, const models::AuditLog& r) = 0;
  virtual errors::error UpdateOne(const Ctx& ctx, const Filter& f, const Update& u) = 0;
};

class DeviceConfigTemplateRepository : public Collection {
 public:
  virtual Result<std::int64_t> CountDocuments(const Ctx& ctx, const Filter& f) = 0;
  virtual errors::error DeleteOne(const Ctx& ctx, const Filter& f) = 0;
  virtual Result<models::DeviceConfigTemplates> Find(const Ctx& ctx, const Filter& f, const FindOptions& o) = 0;
  virtual Result<std::optional<models::DeviceConfigTemplate>> FindOne(const Ctx& ctx, const Filter& f) = 0;
  virtual Result<std::string> InsertOne(const Ctx& ctx, const models::DeviceConfigTemplate& r) = 0;
};

class DevicesRepository : public Collection {
 public:
  virtual errors::error BulkUpdate(const Ctx& ctx, const BulkWriter& w) = 0;
  virtual Result<std::int64_t> CountDocuments(const Ctx& ctx, const Filter& f) = 0;
  virtual errors::error DeleteMany(const Ctx& ctx, const Filter& f) = 0;
  virtual errors::error DeleteOne(const Ctx& ctx, const Filter& f) = 0;
  virtual Result<models::Devices> Find(const Ctx& ctx, const Filter& f, const FindOptions& o) = 0;
  virtual Result<std::optional<models::Device>> FindOne(const Ctx& ctx, const Filter& f) = 0;
  virtual Result<std::string> InsertOne(const Ctx& ctx, const models::Device& r) = 0;
  virtual errors::error UpdateMany(const Ctx& ctx, const Filter& f, const Update& u) = 0;
  virtual errors::error UpdateOne(const Ctx& ctx, const Filter& f, const Update& u) = 0;
};

class EventLogsRepository : public Collection {
 public:
  // Deletes the first match only.
  virtual errors::error Delete(const Ctx& ctx, const Filter& f) = 0;
  virtual errors::error DeleteMany(const Ctx& ctx, const Filter& f) = 0;
  // The text values of `field` among the matches, each once; a match whose value is not text is
  // left out.
  virtual Result<std::vector<std::string>> Distinct(const Ctx& ctx, const Filter& f, const std::string& field) = 0;
  virtual Result<models::EventLogs> Find(const Ctx& ctx, const Filter& f, const FindOptions& o) = 0;
  virtual Result<std::string> Insert(const Ctx& ctx, const models::EventLog& r) = 0;
  virtual errors::error UpdateMany(const Ctx& ctx, const Filter& f, const Update& u) = 0;
};

class SessionsRepository : public Collection {
 public:
  virtual errors::error DeleteMany(const Ctx& ctx, const Filter& f) = 0;
  virtual errors::error DeleteOne(const Ctx& ctx, const Filter& f) = 0;
  virtual Result<models::Sessions> Find(const Ctx& ctx, const Filter& f, const FindOptions& o) = 0;
  virtual Result<std::optional<models::Session>> FindOne(const Ctx& ctx, const Filter& f, const FindOptions& o) = 0;
  virtual Result<std::string> InsertOne(const Ctx& ctx, const models::Session& r) = 0;
  // Session refresh goes through here with a "$set" of "createdAt".
  virtual errors::error UpdateOne(const Ctx& ctx, const Filter& f, const Update& u) = 0;
};

class SystemSettingsRepository : public Collection {
 public:
  virtual errors::error DeleteMany(const Ctx& ctx, const Filter& f) = 0;
  virtual errors::error DeleteOne(const Ctx& ctx, const Filter& f) = 0;
  virtual Partial<models::SystemSettings> Find(const Ctx& ctx, const Filter& f, const FindOptions& o) = 0;
  virtual Result<std::optional<models::SystemSetting>> FindOne(const Ctx& ctx, const Filter& f,
                                                               const FindOptions& o) = 0;
  virtual Result<std::string> InsertOne(const Ctx& ctx, const models::SystemSetting& r) = 0;
  virtual errors::error UpdateOne(const Ctx& ctx, const Filter& f, const Update& u) = 0;
  // UpdateOne that tells whether the filter matched: a conditional change made at most once.
  virtual Result<bool> UpdateMatched(const Ctx& ctx, const Filter& f, const Update& u) = 0;
};

class TransactionLogsRepository : public Collection {
 public:
  virtual Result<Documents> Aggregate(const Ctx& ctx, const Pipeline& p) = 0;
  virtual Result<std::int64_t> CountDocuments(const Ctx& ctx, const Filter& f) = 0;
  virtual errors::error DeleteMany(const Ctx& ctx, const Filter& f) = 0;
  virtual errors::error DeleteOne(const Ctx& ctx, const Filter& f) = 0;
  virtual Result<bool> Exist(const Ctx& ctx, const Filter& f) = 0;
  virtual Result<models::TransactionLogs> Find(const Ctx& ctx, const Filter& f, const FindOptions& o) = 0;
  virtual Result<std::optional<models::TransactionLog>> FindOne(const Ctx& ctx, const Filter& f,
                                                                const FindOptions& o) = 0;
  virtual Result<Documents> FindWithFields(const Ctx& ctx, const Filter& f, const FindOptions& o) = 0;
  // Calls `each` on every match in order, one record at a time (never all held at once); stops
  // at the first failure, its own or the storage's.
  virtual errors::error ForEach(const Ctx& ctx, const Filter& f, const FindOptions& o,
                                const std::function<errors::error(const models::TransactionLog&)>& each) = 0;
  virtual Result<std::vector<std::string>> InsertMany(const Ctx& ctx, const models::TransactionLogs& r) = 0;
  virtual Result<std::string> InsertOne(const Ctx& ctx, const models::TransactionLog& r) = 0;
  // Adds "_id" when missing and sets "createdAt" in `doc` itself, then stores it.
  virtual Result<std::string> InsertRaw(const Ctx& ctx, Document& doc) = 0;
  virtual errors::error UpdateOne(const Ctx& ctx, const Filter& f, const Update& u) = 0;
};

// Users are stored without a clear-text "adminPassword": the login credential is its hash in
// "authData", which the caller sets; any clear-text value is blanked before writing.
class UsersRepository : public Collection {
 public:
  virtual errors::error BulkUpdate(const Ctx& ctx, const models::Users& users, bool upsert) = 0;
  virtual Result<std::int64_t> CountDocuments(const Ctx& ctx, const Filter& f) = 0;
  virtual errors::error DeleteMany(const Ctx& ctx, const Filter& f) = 0;
  virtual errors::error DeleteOne(const Ctx& ctx, const Filter& f) = 0;
  virtual Result<bool> ExistOne(const Ctx& ctx, const Filter& f) = 0;
  virtual Result<models::Users> Find(const Ctx& ctx, const Filter& f, const FindOptions& o) = 0;
  virtual Result<std::optional<Fields>> FindFields(const Ctx& ctx, const Filter& f, const FindOptions& o) = 0;
  virtual Result<std::optional<models::User>> FindOne(const Ctx& ctx, const Filter& f, const FindOptions& o) = 0;
  virtual Result<std::vector<std::string>> InsertMany(const Ctx& ctx, const models::Users& r) = 0;
  virtual Result<std::string> InsertOne(const Ctx& ctx, const models::User& r) = 0;
  virtual errors::error UpdateOne(const Ctx& ctx, const Filter& f, const Update& u) = 0;
};

class WiegandInSettingsRepository : public Collection {
 public:
  virtual Result<std::int64_t> CountDocuments(const Ctx& ctx, const Filter& f) = 0;
  virtual errors::error DeleteMany(const Ctx& ctx, const Filter& f) = 0;
  virtual errors::error DeleteOne(const Ctx& ctx, const Filter& f) = 0;
  virtual Result<models::WiegandInSettingsPlural> Find(const Ctx& ctx, const Filter& f, const FindOptions& o) = 0;
  virtual Result<std::optional<models::WiegandInSettings>> FindOne(const Ctx& ctx, const Filter& f) = 0;
  virtual Result<std::string> InsertOne(const Ctx& ctx, const models::WiegandInSettings& r) = 0;
  virtual errors::error UpdateOne(const Ctx& ctx, const Filter& f, const Update& u) = 0;
};

// Collection names.
inline constexpr const char* kUsers = "users";
inline constexpr const char* kSessions = "sessions";
inline constexpr const char* kSystemSettings = "systemSettings";
inline constexpr const char* kDevices = "devices";
inline constexpr const char* kDeviceConfigTemplates = "deviceConfigTemplates";
inline constexpr const char* kAuditLogs = "auditLogs";
inline constexpr const char* kTransactionLogs = "transactionLogs";
inline constexpr const char* kEventLog = "eventLog";
inline constexpr const char* kWiegandInSettings = "wiegandInSettings";

// The repository of a collection bound to `db`; null for an unknown name.
std::shared_ptr<Collection> NewRepository(const std::string& name, DB db);

}  // namespace kova::dal::mgo
