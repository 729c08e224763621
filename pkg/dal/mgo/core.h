#pragma once
// The collection operations every repository is made of.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/dal/mgo/repositories.h"

namespace kova::dal::mgo::detail {

shared::record::Time Now();
// The error for a reported id that is not text.
errors::error NotText(const bson_iter_t& id);
// The "_id" of a document as text.
Result<std::string> IDOf(const bson_t* doc);
// The update with every "$set" of `field` blanked.
Doc BlankSetField(const Doc& update, const char* field);

// One document of a result, valid during the call it is given to.
struct DocView {
  const bson_t* doc;
};
using Each = std::function<errors::error(DocView)>;

class Core {
 public:
  Core(std::string name, DB db) : name_(std::move(name)), db_(db), coll_(std::move(db), name_) {}

  CollectionHandle Handle(const std::optional<CollectionOptions>& options);
  void Rebind(DB db);
  const std::string& name() const { return name_; }

  Result<std::string> Insert(const Ctx& ctx, const Doc& doc);
  Result<std::vector<std::string>> InsertMany(const Ctx& ctx, const std::vector<Doc>& docs);
  // Calls `each` on every document found; stops at its first error.
  errors::error Find(const Ctx& ctx, const Filter& f, const Doc& opts, const Each& each);
  // Find for long reads: the next documents are read on another thread while `each` works.
  errors::error FindAhead(const Ctx& ctx, const Filter& f, const Doc& opts, const Each& each);
  // The first match, or none.
  Result<std::optional<Doc>> FindOne(const Ctx& ctx, const Filter& f, const FindOptions& o);
  errors::error Update(const Ctx& ctx, const Filter& f, const Doc& update, bool many, bool upsert = false);
  // An update of the first match; whether there was one.
  Result<bool> UpdateMatched(const Ctx& ctx, const Filter& f, const Doc& update);
  errors::error Delete(const Ctx& ctx, const Filter& f, bool many);
  Result<std::int64_t> Count(const Ctx& ctx, const Filter& f);
  // One bulk write of update-one models: (filter, update, upsert).
  struct Model {
    const Doc* filter;
    const Doc* update;
    bool upsert;
  };
  errors::error Bulk(const Ctx& ctx, const std::vector<Model>& models);
  errors::error Aggregate(const Ctx& ctx, const Pipeline& p, const Each& each);

 private:
  CollectionHandle Current();
  // The update and the number of documents it matched.
  Result<std::int64_t> Updated(const Ctx& ctx, const Filter& f, const Doc& update, bool many, bool upsert);
  std::mutex mu_;
  std::string name_;
  DB db_;
  CollectionHandle coll_;
};

template <class R>
Result<std::vector<R>> FindAll(Core& core, const Ctx& ctx, const Filter& f, const FindOptions& o) {
  std::vector<R> out;
  auto err = core.Find(ctx, f, o.FindOpts(), [&](DocView d) {
    R r;
    if (auto e = shared::record::FromBson(d.doc, r)) return e;
    out.push_back(std::move(r));
    return errors::error();
  });
  if (err) return err;
  return out;
}

template <class R>
Result<std::optional<R>> FindOneOf(Core& core, const Ctx& ctx, const Filter& f, const FindOptions& o = {}) {
  auto doc = core.FindOne(ctx, f, o);
  if (!doc.ok()) return doc.err();
  if (!*doc) return std::optional<R>();
  R r;
  if (auto err = shared::record::FromBson((*doc)->get(), r)) return err;
  return std::optional<R>(std::move(r));
}

template <class R>
Result<Doc> ToDoc(const R& r) {
  Doc d;
  if (auto err = shared::record::ToBson(r, d.get())) return err;
  return d;
}

template <class R>
Result<std::string> InsertRecord(Core& core, const Ctx& ctx, const R& r) {
  auto d = ToDoc(r);
  if (!d.ok()) return d.err();
  return core.Insert(ctx, *d);
}

}  // namespace kova::dal::mgo::detail
