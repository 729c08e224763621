#include "pkg/dal/mgo/core.h"

#include <fmt/format.h>

namespace kova::dal::mgo::detail {

namespace rec = shared::record;

rec::Time Now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

namespace {
const char* TypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE: return "float64";
    case BSON_TYPE_DOCUMENT: return "document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_OID: return "objectid";
    case BSON_TYPE_BOOL: return "bool";
    case BSON_TYPE_DATE_TIME: return "datetime";
    case BSON_TYPE_NULL: return "<nil>";
    case BSON_TYPE_INT32: return "int32";
    case BSON_TYPE_INT64: return "int64";
    case BSON_TYPE_DECIMAL128: return "decimal128";
    default: return "unknown";
  }
}
}  // namespace

errors::error NotText(const bson_iter_t& id) {
  return errors::New(fmt::format("can't assert type {{ {} }} to string", TypeName(bson_iter_type(&id))));
}

Result<std::string> IDOf(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "_id")) return errors::New("can't assert type { <nil> } to string");
  if (!BSON_ITER_HOLDS_UTF8(&it)) return NotText(it);
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

Doc BlankSetField(const Doc& update, const char* field) {
  Doc out;
  bson_iter_t it;
  if (!bson_iter_init(&it, update.get())) return update;
  while (bson_iter_next(&it)) {
    bson_iter_t inner;
    if (std::string_view(bson_iter_key(&it)) != "$set" || !BSON_ITER_HOLDS_DOCUMENT(&it) ||
        !bson_iter_recurse(&it, &inner)) {
      bson_append_iter(out.get(), bson_iter_key(&it), -1, &it);
      continue;
    }
    bson_t set;
    bson_append_document_begin(out.get(), "$set", 4, &set);
    while (bson_iter_next(&inner)) {
      if (std::string_view(bson_iter_key(&inner)) == field) {
        bson_append_utf8(&set, field, -1, "", 0);
      } else {
        bson_append_iter(&set, bson_iter_key(&inner), -1, &inner);
      }
    }
    bson_append_document_end(out.get(), &set);
  }
  return out;
}

namespace {
errors::error Fail(const bson_error_t& err, const bson_t* reply = nullptr) { return FromBsonError(err, reply); }

// The filter document, or the builder's error.
Result<Doc> FilterDoc(const Filter& f) {
  if (f.err()) return f.err();
  return f.BsonM();
}
}  // namespace

CollectionHandle Core::Current() {
  std::lock_guard lock(mu_);
  return coll_;
}

CollectionHandle Core::Handle(const std::optional<CollectionOptions>& options) {
  std::lock_guard lock(mu_);
  if (!options) return coll_;
  return CollectionHandle(db_, name_, *options);
}

void Core::Rebind(DB db) {
  std::lock_guard lock(mu_);
  db_ = db;
  coll_ = CollectionHandle(std::move(db), name_);
}

Result<std::string> Core::Insert(const Ctx& ctx, const Doc& doc) {
  Doc opts;
  if (auto err = Bound(ctx, opts)) return err;
  auto use = Current().Open();
  bson_error_t err;
  bson_t reply;
  bool ok = mongoc_collection_insert_one(use.get(), doc.get(), opts.get(), &reply, &err);
  Doc r = Doc::Adopt(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return Fail(err, r.get());
  return IDOf(doc.get());
}

Result<std::vector<std::string>> Core::InsertMany(const Ctx& ctx, const std::vector<Doc>& docs) {
  Doc opts;
  if (auto err = Bound(ctx, opts)) return err;
  std::unique_ptr<void, decltype(&bson_free)> mem(bson_malloc0(sizeof(bson_t*) * (docs.size() + 1)), &bson_free);
  auto ptrs = static_cast<const bson_t**>(mem.get());
  for (std::size_t i = 0; i < docs.size(); ++i) ptrs[i] = docs[i].get();
  auto use = Current().Open();
  bson_error_t err;
  bson_t reply;
  bool ok = mongoc_collection_insert_many(use.get(), ptrs, docs.size(), opts.get(), &reply, &err);
  Doc r = Doc::Adopt(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return Fail(err, r.get());
  std::vector<std::string> ids;
  for (const auto& d : docs) {
    auto id = IDOf(d.get());
    if (!id.ok()) return id.err();
    ids.push_back(std::move(*id));
  }
  return ids;
}

errors::error Core::Find(const Ctx& ctx, const Filter& f, const Doc& opts_in,
                         const Each& each) {
  auto filter = FilterDoc(f);
  if (!filter.ok()) return filter.err();
  Doc opts = opts_in;
  if (auto err = Bound(ctx, opts)) return err;
  auto use = Current().Open();
  CursorPtr cursor(mongoc_collection_find_with_opts(use.get(), filter->get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    if (auto err = each(DocView{doc})) return err;
  }
  bson_error_t err;
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor.get(), &err, &reply)) return Fail(err, reply);
  return nullptr;
}

Result<std::optional<Doc>> Core::FindOne(const Ctx& ctx, const Filter& f, const FindOptions& o) {
  Doc opts = o.FindOneOpts();
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  std::optional<Doc> found;
  auto err = Find(ctx, f, opts, [&](DocView d) {
    if (!found) found = Doc::Copy(d.doc);
    return errors::error();
  });
  if (err) return err;
  return found;
}

errors::error Core::Update(const Ctx& ctx, const Filter& f, const Doc& update, bool many, bool upsert) {
  auto filter = FilterDoc(f);
  if (!filter.ok()) return filter.err();
  Doc opts;
  if (auto err = Bound(ctx, opts)) return err;
  if (upsert) BSON_APPEND_BOOL(opts.get(), "upsert", true);
  auto use = Current().Open();
  bson_error_t err;
  bson_t reply;
  bool ok = many ? mongoc_collection_update_many(use.get(), filter->get(), update.get(), opts.get(), &reply, &err)
                 : mongoc_collection_update_one(use.get(), filter->get(), update.get(), opts.get(), &reply, &err);
  Doc r = Doc::Adopt(bson_copy(&reply));
  bson_destroy(&reply);
  return ok ? nullptr : Fail(err, r.get());
}

errors::error Core::Delete(const Ctx& ctx, const Filter& f, bool many) {
  auto filter = FilterDoc(f);
  if (!filter.ok()) return filter.err();
  Doc opts;
  if (auto err = Bound(ctx, opts)) return err;
  auto use = Current().Open();
  bson_error_t err;
  bson_t reply;
  bool ok = many ? mongoc_collection_delete_many(use.get(), filter->get(), opts.get(), &reply, &err)
                 : mongoc_collection_delete_one(use.get(), filter->get(), opts.get(), &reply, &err);
  Doc r = Doc::Adopt(bson_copy(&reply));
  bson_destroy(&reply);
  return ok ? nullptr : Fail(err, r.get());
}

Result<std::int64_t> Core::Count(const Ctx& ctx, const Filter& f) {
  auto filter = FilterDoc(f);
  if (!filter.ok()) return filter.err();
  Doc opts;
  if (auto err = Bound(ctx, opts)) return err;
  auto use = Current().Open();
  bson_error_t err;
  bson_t reply;
  std::int64_t n = mongoc_collection_count_documents(use.get(), filter->get(), opts.get(), nullptr, &reply, &err);
  Doc r = Doc::Adopt(bson_copy(&reply));
  bson_destroy(&reply);
  if (n < 0) return Fail(err, r.get());
  return n;
}

errors::error Core::Bulk(const Ctx& ctx, const std::vector<Model>& models) {
  if (auto err = ctx.Error()) return err;  // bulk writes take no maxTimeMS
  Doc opts;
  auto use = Current().Open();
  BulkPtr bulk(mongoc_collection_create_bulk_operation_with_opts(use.get(), opts.get()));
  bson_error_t err;
  for (const auto& m : models) {
    Doc mopts;
    if (m.upsert) BSON_APPEND_BOOL(mopts.get(), "upsert", true);
    if (!mongoc_bulk_operation_update_one_with_opts(bulk.get(), m.filter->get(), m.update->get(), mopts.get(), &err)) {
      return Fail(err);
    }
  }
  bson_t reply;
  bool ok = mongoc_bulk_operation_execute(bulk.get(), &reply, &err) != 0;
  Doc r = Doc::Adopt(bson_copy(&reply));
  bson_destroy(&reply);
  return ok ? nullptr : Fail(err, r.get());
}

errors::error Core::Aggregate(const Ctx& ctx, const Pipeline& p,
                              const Each& each) {
  Doc opts;
  if (auto err = Bound(ctx, opts)) return err;
  auto use = Current().Open();
  Doc pipeline = p.Bson();
  CursorPtr cursor(mongoc_collection_aggregate(use.get(), MONGOC_QUERY_NONE, pipeline.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    if (auto err = each(DocView{doc})) return err;
  }
  bson_error_t err;
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor.get(), &err, &reply)) return Fail(err, reply);
  return nullptr;
}

}  // namespace kova::dal::mgo::detail
