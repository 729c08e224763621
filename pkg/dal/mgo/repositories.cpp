#include "pkg/dal/mgo/repositories.h"

#include <type_traits>

#include "pkg/dal/mgo/core.h"
#include "pkg/shared/guid/guid.h"

namespace kova::dal::mgo {

namespace {

using detail::Core;
using detail::FindAll;
using detail::FindOneOf;
using detail::InsertRecord;
namespace rec = shared::record;

// What an insert adds to the caller's record, on a copy of its own.
enum class Stamp { None, ID, Created, CreatedAndUpdated };

template <class R>
R Stamped(R r, Stamp stamp) {
  if (stamp == Stamp::None) return r;
  if (r.ID.empty()) r.ID = shared::guid::New();
  if constexpr (requires { r.CreatedAt; }) {
    if (stamp == Stamp::ID) return r;
    auto now = detail::Now();
    r.CreatedAt = now;
    if constexpr (requires { r.UpdatedAt; }) {
      if (stamp == Stamp::CreatedAndUpdated) r.UpdatedAt = now;
    }
  }
  return r;
}

// A whole-record "$set" also sets "updatedAt" to now, and so does the caller's record of type R
// that it was made from.
template <class R>
Doc WithUpdatedAt(const Update& u) {
  if (!u.WholeRecord()) return u.BsonD();
  auto now = detail::Now();
  if (u.Holds<R>()) u.StampHeld(now);
  Update stamped = u;
  stamped.Set("updatedAt", queries::Value::Of(now));
  return stamped.BsonD();
}

// The operations repositories share, for the interface I over records R. A member that I does
// not declare is simply not reachable through it; the repositories below add what sets them apart.
template <class I, class R, Stamp S>
class Repository : public I {
 public:
  Repository(const char* name, DB db) : core_(name, std::move(db)) {}

  CollectionHandle Handle(std::optional<CollectionOptions> o) override { return core_.Handle(o); }
  void UpdateRepository(DB db) override { core_.Rebind(std::move(db)); }

  Result<std::int64_t> CountDocuments(const Ctx& ctx, const Filter& f) { return core_.Count(ctx, f); }
  errors::error DeleteOne(const Ctx& ctx, const Filter& f) { return core_.Delete(ctx, f, false); }
  errors::error DeleteMany(const Ctx& ctx, const Filter& f) { return core_.Delete(ctx, f, true); }
  errors::error UpdateOne(const Ctx& ctx, const Filter& f, const Update& u) {
    if (u.err()) return u.err();
    return core_.Update(ctx, f, u.BsonD(), false);
  }

  // Every match; the system settings give the records read so far with a reading failure.
  using Found = decltype(std::declval<I&>().Find(std::declval<const Ctx&>(), std::declval<const Filter&>(),
                                                 std::declval<const FindOptions&>()));
  Found Find(const Ctx& ctx, const Filter& f, const FindOptions& o) {
    if constexpr (std::is_same_v<Found, Partial<std::vector<R>>>) {
      Found out;
      out.err = core_.Find(ctx, f, o.FindOpts(), [&](detail::DocView d) {
        R r;
        if (auto e = rec::FromBson(d.doc, r)) return e;
        out.value.push_back(std::move(r));
        return errors::error();
      });
      return out;
    } else {
      return FindAll<R>(core_, ctx, f, o);
    }
  }
  Result<std::optional<R>> FindOne(const Ctx& ctx, const Filter& f) { return FindOneOf<R>(core_, ctx, f); }
  Result<std::optional<R>> FindOne(const Ctx& ctx, const Filter& f, const FindOptions& o) {
    return FindOneOf<R>(core_, ctx, f, o);
  }
  Result<std::string> InsertOne(const Ctx& ctx, const R& r) { return InsertRecord(core_, ctx, Stamped(r, S)); }

 protected:
  Core core_;
};

class auditLogs final : public Repository<AuditLogsRepository, models::AuditLog, Stamp::Created> {
 public:
  explicit auditLogs(DB db) : Repository(kAuditLogs, std::move(db)) {}
};

class deviceConfigTemplate final
    : public Repository<DeviceConfigTemplateRepository, models::DeviceConfigTemplate, Stamp::CreatedAndUpdated> {
 public:
  explicit deviceConfigTemplate(DB db) : Repository(kDeviceConfigTemplates, std::move(db)) {}
};

class devices final : public Repository<DevicesRepository, models::Device, Stamp::CreatedAndUpdated> {
 public:
  explicit devices(DB db) : Repository(kDevices, std::move(db)) {}
  errors::error BulkUpdate(const Ctx& ctx, const BulkWriter& w) override {
    std::vector<Core::Model> models;
    for (const auto& m : w.WriteModel()) {
      if (m.err) return m.err;
      models.push_back({&m.Filter, &m.Update, false});
    }
    return core_.Bulk(ctx, models);
  }
  errors::error UpdateMany(const Ctx& ctx, const Filter& f, const Update& u) override {
    if (u.err()) return u.err();
    return core_.Update(ctx, f, u.BsonD(), true);
  }
};

class eventLogs final : public Repository<EventLogsRepository, models::EventLog, Stamp::None> {
 public:
  explicit eventLogs(DB db) : Repository(kEventLog, std::move(db)) {}
  errors::error Delete(const Ctx& ctx, const Filter& f) override { return DeleteOne(ctx, f); }
  errors::error DeleteMany(const Ctx& ctx, const Filter& f) override { return Repository::DeleteMany(ctx, f); }
  Result<std::vector<std::string>> Distinct(const Ctx& ctx, const Filter& f, const std::string& field) override {
    if (f.err()) return f.err();
    std::vector<std::string> out;
    auto err = core_.Aggregate(ctx, queries::filter::Distinct(f, field), [&](detail::DocView d) {
      if (auto value = detail::IDOf(d.doc); value.ok()) out.push_back(std::move(*value));
      return errors::error();
    });
    if (err) return err;
    return out;
  }
  Result<std::string> Insert(const Ctx& ctx, const models::EventLog& r) override { return InsertOne(ctx, r); }
};

class sessions final : public Repository<SessionsRepository, models::Session, Stamp::ID> {
 public:
  explicit sessions(DB db) : Repository(kSessions, std::move(db)) {}
};

class systemSettings final : public Repository<SystemSettingsRepository, models::SystemSetting, Stamp::None> {
 public:
  explicit systemSettings(DB db) : Repository(kSystemSettings, std::move(db)) {}
  Result<bool> UpdateMatched(const Ctx& ctx, const Filter& f, const Update& u) override {
    if (u.err()) return u.err();
    return core_.UpdateMatched(ctx, f, u.BsonD());
  }
};

class transactionLogs final : public Repository<TransactionLogsRepository, models::TransactionLog, Stamp::Created> {
 public:
  explicit transactionLogs(DB db) : Repository(kTransactionLogs, std::move(db)) {}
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
  Result<Documents> FindWithFields(const Ctx& ctx, const Filter& f, const FindOptions& o) override {
    Documents out;
    auto err = core_.Find(ctx, f, o.FindOpts(), [&](detail::DocView d) { return Append(out, d.doc); });
    if (err) return err;
    return out;
  }
  errors::error ForEach(const Ctx& ctx, const Filter& f, const FindOptions& o,
                        const std::function<errors::error(const models::TransactionLog&)>& each) override {
    return core_.FindAhead(ctx, f, o.FindOpts(), [&](detail::DocView d) {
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
};

class users final : public Repository<UsersRepository, models::User, Stamp::CreatedAndUpdated> {
 public:
  explicit users(DB db) : Repository(kUsers, std::move(db)) {}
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
  Result<std::vector<std::string>> InsertMany(const Ctx& ctx, const models::Users& r) override {
    models::Users stored;
    for (const auto& u : r) stored.push_back(Stored(u));
    auto docs = models::MongoDoc(stored);
    if (!docs.ok()) return docs.err();
    return core_.InsertMany(ctx, *docs);
  }
  Result<std::string> InsertOne(const Ctx& ctx, const models::User& r) override {
    return Repository::InsertOne(ctx, Stored(r));
  }
  errors::error UpdateOne(const Ctx& ctx, const Filter& f, const Update& u) override {
    if (u.err()) return u.err();
    return core_.Update(ctx, f, detail::BlankSetField(WithUpdatedAt<models::User>(u), "adminPassword"), false);
  }

 private:
  static models::User Stored(models::User u) {
    u.AdminPassword.clear();
    return u;
  }
};

class wiegandInSettings final
    : public Repository<WiegandInSettingsRepository, models::WiegandInSettings, Stamp::CreatedAndUpdated> {
 public:
  explicit wiegandInSettings(DB db) : Repository(kWiegandInSettings, std::move(db)) {}
  errors::error UpdateOne(const Ctx& ctx, const Filter& f, const Update& u) override {
    if (u.err()) return u.err();
    return core_.Update(ctx, f, WithUpdatedAt<models::WiegandInSettings>(u), false);
  }
};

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
