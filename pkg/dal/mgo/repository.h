#pragma once
// What the repositories share: the operations over one record type, and the factories of each
// group of collections, each group compiled in a unit of its own.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "pkg/dal/mgo/core.h"
#include "pkg/shared/guid/guid.h"

namespace kova::dal::mgo::detail {

// What an insert adds to the caller's record, on a copy of its own.
enum class Stamp { None, ID, Created, CreatedAndUpdated };

template <class R>
R Stamped(R r, Stamp stamp) {
  if (stamp == Stamp::None) return r;
  if (r.ID.empty()) r.ID = shared::guid::New();
  if constexpr (requires { r.CreatedAt; }) {
    if (stamp == Stamp::ID) return r;
    auto now = Now();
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
  auto now = Now();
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
      out.err = core_.Find(ctx, f, o.FindOpts(), [&](DocView d) {
        R r;
        if (auto e = shared::record::FromBson(d.doc, r)) return e;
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

// The repository of the collection `name` among the logs (audit, transactions, terminal
// changes), the users' (users, sessions, settings) or the terminals' (terminals, templates,
// Wiegand formats); null when the group has none of that name.
std::shared_ptr<Collection> NewLogRepository(const std::string& name, DB db);
std::shared_ptr<Collection> NewUserRepository(const std::string& name, DB db);
std::shared_ptr<Collection> NewDeviceRepository(const std::string& name, DB db);

}  // namespace kova::dal::mgo::detail
