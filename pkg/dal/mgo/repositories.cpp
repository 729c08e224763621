#include "pkg/dal/mgo/repositories.h"

#include "pkg/dal/mgo/core.h"
#include "pkg/shared/guid/guid.h"

namespace kova::dal::mgo {

namespace {

using detail::Core;
using detail::FindAll;
using detail::FindOneOf;
using detail::InsertRecord;
namespace rec = shared::record;


#define KOVA_COLLECTION_OPS                                                                     \
  CollectionHandle Handle(std::optional<CollectionOptions> o) override { return core_.Handle(o); } \
  void UpdateRepository(DB db) override { core_.Rebind(std::move(db)); }

#define KOVA_COMMON_OPS(R)                                                                          \
  Result<std::int64_t> CountDocuments(const Ctx& ctx, const Filter& f) override {                   \
    return core_.Count(ctx, f);                                                                     \
  }                                                                                                 \
  errors::error DeleteOne(const Ctx& ctx, const Filter& f) override { return core_.Delete(ctx, f, false); } \
  Result<std::vector<R>> Find(const Ctx& ctx, const Filter& f, const FindOptions& o) override {      \
    return FindAll<R>(core_, ctx, f, o);                                                            \
  }

#define KOVA_DELETE_MANY \
  errors::error DeleteMany(const Ctx& ctx, const Filter& f) override { return core_.Delete(ctx, f, true); }

#define KOVA_PLAIN_UPDATE                                                                \
  errors::error UpdateOne(const Ctx& ctx, const Filter& f, const Update& u) override {   \
    if (u.err()) return u.err();                                                         \
    return core_.Update(ctx, f, u.BsonD(), false);                                       \
  }

// A new id for an empty one, and the creation (and update) time from one clock reading.
template <class R>
R Stamped(R r, bool updated) {
  if (r.ID.empty()) r.ID = shared::guid::New();
  auto now = detail::Now();
  r.CreatedAt = now;
  if constexpr (requires { r.UpdatedAt; }) {
    if (updated) r.UpdatedAt = now;
  }
  return r;
}

// A whole-record "$set" also sets "updatedAt" to now.
Doc WithUpdatedAt(const Update& u) {
  if (!u.WholeRecord()) return u.BsonD();
  Update stamped = u;
  stamped.Set("updatedAt", queries::Value::Of(detail::Now()));
  return stamped.BsonD();
}

class auditLogs final : public AuditLogsRepository {
 public:
  explicit auditLogs(DB db) : core_(kAuditLogs, std::move(db)) {}
  KOVA_COLLECTION_OPS
  KOVA_COMMON_OPS(models::AuditLog)
  KOVA_DELETE_MANY
  KOVA_PLAIN_UPDATE
  Result<std::optional<models::AuditLog>> FindOne(const Ctx& ctx, const Filter& f) override {
    return FindOneOf<models::AuditLog>(core_, ctx, f);
  }
  Result<std::string> InsertOne(const Ctx& ctx, const models::AuditLog& r) override {
    return InsertRecord(core_, ctx, Stamped(r, false));
  }

 private:
  Core core_;
};

class deviceConfigTemplate final : public DeviceConfigTemplateRepository {
 public:
  explicit deviceConfigTemplate(DB db) : core_(kDeviceConfigTemplates, std::move(db)) {}
  KOVA_COLLECTION_OPS
  KOVA_COMMON_OPS(models::DeviceConfigTemplate)
  Result<std::optional<models::DeviceConfigTemplate>> FindOne(const Ctx& ctx, const Filter& f) override {
    return FindOneOf<models::DeviceConfigTemplate>(core_, ctx, f);
  }
  Result<std::string> InsertOne(const Ctx& ctx, const models::DeviceConfigTemplate& r) override {
    return InsertRecord(core_, ctx, Stamped(r, true));
  }

 private:
  Core core_;
};

class devices final : public DevicesRepository {
 public:
  explicit devices(DB db) : core_(kDevices, std::move(db)) {}
  KOVA_COLLECTION_OPS
  KOVA_COMMON_OPS(models::Device)
  KOVA_DELETE_MANY
  KOVA_PLAIN_UPDATE
  errors::error BulkUpdate(const Ctx& ctx, const BulkWriter& w) override {
    std::vector<Core::Model> models;
    for (const auto& m : w.WriteModel()) {
      if (m.err) return m.err;
      models.push_back({&m.Filter, &m.Update, false});
    }
    return core_.Bulk(ctx, models);
  }
  Result<std::optional<models::Device>> FindOne(const Ctx& ctx, const Filter& f) override {
    return FindOneOf<models::Device>(core_, ctx, f);
  }
  Result<std::string> InsertOne(const Ctx& ctx, const models::Device& r) override {
    return InsertRecord(core_, ctx, Stamped(r, true));
  }
  errors::error UpdateMany(const Ctx& ctx, const Filter& f, const Update& u) override {
    if (u.err()) return u.err();
    return core_.Update(ctx, f, u.BsonD(), true);
  }

 private:
  Core core_;
};

class eventLogs final : public EventLogsRepository {
 public:
  explicit eventLogs(DB db) : core_(kEventLog, std::move(db)) {}
  KOVA_COLLECTION_OPS
  errors::error Delete(const Ctx& ctx, const Filter& f) override { return core_.Delete(ctx, f, false); }
  Result<models::EventLogs> Find(const Ctx& ctx, const Filter& f, const FindOptions& o) override {
    return FindAll<models::EventLog>(core_, ctx, f, o);
  }
  Result<std::string> Insert(const Ctx& ctx, const models::EventLog& r) override {
    return InsertRecord(core_, ctx, r);
  }

 private:
  Core core_;
};

class sessions final : public SessionsRepository {
 public:
  explicit sessions(DB db) : core_(kSessions, std::move(db)) {}
  KOVA_COLLECTION_OPS
  KOVA_DELETE_MANY
  KOVA_PLAIN_UPDATE
  errors::error DeleteOne(const Ctx& ctx, const Filter& f) override { return core_.Delete(ctx, f, false); }
  Result<models::Sessions> Find(const Ctx& ctx, const Filter& f, const FindOptions& o) override {
    return FindAll<models::Session>(core_, ctx, f, o);
  }
  Result<std::optional<models::Session>> FindOne(const Ctx& ctx, const Filter& f, const FindOptions& o) override {
    return FindOneOf<models::Session>(core_, ctx, f, o);
  }
  Result<std::string> InsertOne(const Ctx& ctx, const models::Session& r) override {
    models::Session s = r;
    if (s.ID.empty()) s.ID = shared::guid::New();
    return InsertRecord(core_, ctx, s);
  }

 private:
  Core core_;
};

class systemSettings final : public SystemSettingsRepository {
 public:
  explicit systemSettings(DB db) : core_(kSystemSettings, std::move(db)) {}
  KOVA_COLLECTION_OPS
  KOVA_DELETE_MANY
  KOVA_PLAIN_UPDATE
  errors::error DeleteOne(const Ctx& ctx, const Filter& f) override { return core_.Delete(ctx, f, false); }
  Partial<models::SystemSettings> Find(const Ctx& ctx, const Filter& f, const FindOptions& o) override {
    Partial<models::SystemSettings> out;
    out.err = core_.Find(ctx, f, o.FindOpts(), [&](detail::DocView d) {
      models::SystemSetting s;
      if (auto e = rec::FromBson(d.doc, s)) return e;
      out.value.push_back(std::move(s));
      return errors::error();
    });
    return out;
  }
  Result<std::optional<models::SystemSetting>> FindOne(const Ctx& ctx, const Filter& f,
                                                       const FindOptions& o) override {
    return FindOneOf<models::SystemSetting>(core_, ctx, f, o);
  }
  Result<std::string> InsertOne(const Ctx& ctx, const models::SystemSetting& r) override {
    return InsertRecord(core_, ctx, r);
  }

 private:
  Core core_;
};

class transactionLogs final : public TransactionLogsRepository {
 public:
  explicit transactionLogs(DB db) : core_(kTransactionLogs, std::move(db)) {}
  KOVA_COLLECTION_OPS
  KOVA_COMMON_OPS(models::TransactionLog)
  KOVA_DELETE_MANY
  KOVA_PLAIN_UPDATE
  Result<Documents> Aggregate(const Ctx& ctx, const Pipeline& p) override {
    Documents out;
    auto err = core_.Aggregate(ctx, p, [&](detail::DocView d) { return Append(out, d.doc); });
    if (err) return err;
    return out;
  }
  Result<bool> Exist(const Ctx& ctx, const Filter& f) override {
    auto n = core_.Count(ctx, f);
    if (!n.ok()) return n.err();
    return *n > 0;
  }
  Result<std::optional<models::TransactionLog>> FindOne(const Ctx& ctx, const Filter& f,
                                                        const FindOptions& o) override {
    return FindOneOf<models::TransactionLog>(core_, ctx, f, o);
  }
  Result<Documents> FindWithFields(const Ctx& ctx, const Filter& f, const FindOptions& o) override {
    Documents out;
    auto err = core_.Find(ctx, f, o.FindOpts(), [&](detail::DocView d) { return Append(out, d.doc); });
    if (err) return err;
    return out;
  }
  errors::error ForEach(const Ctx& ctx, const Filter& f, const FindOptions& o,
                        const std::function<errors::error(const models::TransactionLog&)>& each) override {
    return core_.Find(ctx, f, o.FindOpts(), [&](detail::DocView d) {
      models::TransactionLog r;
      if (auto e = rec::FromBson(d.doc, r)) return e;
      return each(r);
    });
  }
  Result<std::vector<std::string>> InsertMany(const Ctx& ctx, const models::TransactionLogs& r) override {
    auto docs = models::MongoDoc(r);
    if (!docs.ok()) return docs.err();
    return core_.InsertMany(ctx, *docs);
  }
  Result<std::string> InsertOne(const Ctx& ctx, const models::TransactionLog& r) override {
    return InsertRecord(core_, ctx, Stamped(r, false));
  }
  Result<std::string> InsertRaw(const Ctx& ctx, Document& doc) override {
    if (!doc.count("_id")) doc["_id"] = shared::guid::New();
    doc["createdAt"] = rec::Any(detail::Now());
    auto d = detail::ToDoc(doc);
    if (!d.ok()) return d.err();
    return core_.Insert(ctx, *d);
  }

 private:
  static errors::error Append(Documents& out, const bson_t* d) {
    Document doc;
    if (auto e = rec::FromBson(d, doc)) return e;
    out.push_back(std::move(doc));
    return nullptr;
  }
  Core core_;
};

class users final : public UsersRepository {
 public:
  explicit users(DB db) : core_(kUsers, std::move(db)) {}
  KOVA_COLLECTION_OPS
  KOVA_COMMON_OPS(models::User)
  KOVA_DELETE_MANY
  errors::error BulkUpdate(const Ctx& ctx, const models::Users& list, bool upsert) override {
    std::vector<Doc> filters;
    std::vector<Doc> updates;
    for (const auto& u : list) {
      auto f = queries::filter::NewFilters(queries::filter::WhereID().Equal(u.ID));
      if (f.err()) return f.err();
      auto up = queries::update::NewUpdate(queries::update::Model(Stored(u)));
      if (up.err()) return up.err();
      filters.push_back(f.BsonM());
      updates.push_back(up.BsonD());
    }
    std::vector<Core::Model> models;
    for (std::size_t i = 0; i < filters.size(); ++i) models.push_back({&filters[i], &updates[i], upsert});
    return core_.Bulk(ctx, models);
  }
  Result<bool> ExistOne(const Ctx& ctx, const Filter& f) override {
    auto n = core_.Count(ctx, f);
    if (!n.ok()) return n.err();
    return *n == 1;
  }
  Result<std::optional<Fields>> FindFields(const Ctx& ctx, const Filter& f, const FindOptions& o) override {
    return FindOneOf<Fields>(core_, ctx, f, o);
  }
  Result<std::optional<models::User>> FindOne(const Ctx& ctx, const Filter& f, const FindOptions& o) override {
    return FindOneOf<models::User>(core_, ctx, f, o);
  }
  Result<std::vector<std::string>> InsertMany(const Ctx& ctx, const models::Users& r) override {
    models::Users stored;
    for (const auto& u : r) stored.push_back(Stored(u));
    auto docs = models::MongoDoc(stored);
    if (!docs.ok()) return docs.err();
    return core_.InsertMany(ctx, *docs);
  }
  Result<std::string> InsertOne(const Ctx& ctx, const models::User& r) override {
    return InsertRecord(core_, ctx, Stamped(Stored(r), true));
  }
  errors::error UpdateOne(const Ctx& ctx, const Filter& f, const Update& u) override {
    if (u.err()) return u.err();
    return core_.Update(ctx, f, detail::BlankSetField(WithUpdatedAt(u), "adminPassword"), false);
  }

 private:
  static models::User Stored(models::User u) {
    u.AdminPassword.clear();
    return u;
  }
  Core core_;
};

class wiegandInSettings final : public WiegandInSettingsRepository {
 public:
  explicit wiegandInSettings(DB db) : core_(kWiegandInSettings, std::move(db)) {}
  KOVA_COLLECTION_OPS
  KOVA_COMMON_OPS(models::WiegandInSettings)
  KOVA_DELETE_MANY
  Result<std::optional<models::WiegandInSettings>> FindOne(const Ctx& ctx, const Filter& f) override {
    return FindOneOf<models::WiegandInSettings>(core_, ctx, f);
  }
  Result<std::string> InsertOne(const Ctx& ctx, const models::WiegandInSettings& r) override {
    return InsertRecord(core_, ctx, Stamped(r, true));
  }
  errors::error UpdateOne(const Ctx& ctx, const Filter& f, const Update& u) override {
    if (u.err()) return u.err();
    return core_.Update(ctx, f, WithUpdatedAt(u), false);
  }

 private:
  Core core_;
};

#undef KOVA_COLLECTION_OPS
#undef KOVA_COMMON_OPS
#undef KOVA_DELETE_MANY
#undef KOVA_PLAIN_UPDATE

}  // namespace

std::shared_ptr<Collection> NewRepository(const std::string& name, DB db) {
  if (name == kUsers) return std::make_shared<users>(std::move(db));
  if (name == kSessions) return std::make_shared<sessions>(std::move(db));
  if (name == kSystemSettings) return std::make_shared<systemSettings>(std::move(db));
  if (name == kDevices) return std::make_shared<devices>(std::move(db));
  if (name == kDeviceConfigTemplates) return std::make_shared<deviceConfigTemplate>(std::move(db));
  if (name == kAuditLogs) return std::make_shared<auditLogs>(std::move(db));
  if (name == kTransactionLogs) return std::make_shared<transactionLogs>(std::move(db));
  if (name == kEventLog) return std::make_shared<eventLogs>(std::move(db));
  if (name == kWiegandInSettings) return std::make_shared<wiegandInSettings>(std::move(db));
  return nullptr;
}

}  // namespace kova::dal::mgo
