// The repositories of the users, their sessions and the system settings, and the choice among
// every group's.
#include "pkg/dal/mgo/repositories.h"

#include "pkg/dal/mgo/repository.h"

namespace kova::dal::mgo::detail {

namespace {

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

// Whole-record writes drop the clear-text password through Stored, while UpdateOne, which is
// handed a ready update, blanks the field in the built document. A new write method has to do one
// or the other.
class users final : public Repository<UsersRepository, models::User, Stamp::CreatedAndUpdated> {
 public:
  explicit users(DB db) : Repository(kUsers, std::move(db)) {}
  errors::error BulkUpdate(const Ctx& ctx, const models::Users& list, bool upsert) override {
    std::vector<Doc> filters;
    std::vector<Doc> updates;
    for (const auto& u : list) {
      // The first user whose filter or update fails to build ends the call before anything is
      // sent.
      auto f = queries::filter::NewFilters(queries::filter::WhereID().Equal(u.ID));
      if (f.err()) return f.err();
      auto up = queries::update::NewUpdate(queries::update::Model(Stored(u)));
      if (up.err()) return up.err();
      filters.push_back(f.BsonM());
      updates.push_back(up.BsonD());
    }
    std::vector<Core::Model> models;
    // The models point into filters and updates, so they are made only once both vectors are full:
    // a later push_back could move the documents and leave the pointers dangling. An empty list
    // gives no models, and the bulk write then fails.
    for (std::size_t i = 0; i < filters.size(); ++i) models.push_back({&filters[i], &updates[i], upsert});
    return core_.Bulk(ctx, models);
  }
  Result<bool> ExistOne(const Ctx& ctx, const Filter& f) override {
    auto n = core_.Count(ctx, f);
    if (!n.ok()) return n.err();
    // Exactly one match: two give false, just as none does.
    return *n == 1;
  }
  Result<std::optional<Fields>> FindFields(const Ctx& ctx, const Filter& f, const FindOptions& o) override {
    return FindOneOf<Fields>(core_, ctx, f, o);
  }
  Result<std::vector<std::string>> InsertMany(const Ctx& ctx, const models::Users& r) override {
    models::Users stored;
    // No ids are made here, unlike InsertOne: records with an empty ID share the empty id, so the
    // second is refused as a duplicate key.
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
    // A whole-record update gets a new updatedAt here, a field update does not. The password is
    // blanked last, in the document that is really sent.
    return core_.Update(ctx, f, detail::BlankSetField(WithUpdatedAt<models::User>(u), "adminPassword"), false);
  }

 private:
  static models::User Stored(models::User u) {
    u.AdminPassword.clear();
    return u;
  }
};

}  // namespace

std::shared_ptr<Collection> NewUserRepository(const std::string& name, DB db) {
  if (name == kSessions) return std::make_shared<sessions>(std::move(db));
  if (name == kSystemSettings) return std::make_shared<systemSettings>(std::move(db));
  if (name == kUsers) return std::make_shared<users>(std::move(db));
  return nullptr;
}

}  // namespace kova::dal::mgo::detail

namespace kova::dal::mgo {

std::shared_ptr<Collection> NewRepository(const std::string& name, DB db) {
  // A null from one group passes the name on to the next. The handle is copied for the first two
  // groups because a later one may still need it.
  if (auto r = detail::NewLogRepository(name, db)) return r;
  if (auto r = detail::NewUserRepository(name, db)) return r;
  return detail::NewDeviceRepository(name, std::move(db));
}

}  // namespace kova::dal::mgo
