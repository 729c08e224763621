/*
 * Carries out the reads and writes of one MongoDB collection through libmongoc. An operation
 * typically builds its filter, lets Bound put the context's limits into the options, waits in Open
 * for a reachable database and then calls the driver, whose reply becomes an error or a result.
 * The database and collection handle are shared state behind a mutex; an operation works on a
 * copy, so Rebind can switch databases while others run. FindAhead adds a reader thread that hands
 * batches to the caller through a bounded queue.
 */
#include "pkg/dal/mgo/core.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pkg/background/background.h"

namespace kova::dal::mgo::detail {

namespace rec = shared::record;

// Cuts the time to milliseconds, the precision of a BSON date, so that a value compares equal
// after it has been stored and read back.
rec::Time Now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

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

// Reads the document's _id, which must be text. A missing one and one of another type both give an
// error, the second naming the type found, such as objectid.
Result<std::string> IDOf(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "_id")) return errors::New("can't assert type { <nil> } to string");
  if (!BSON_ITER_HOLDS_UTF8(&it)) return NotText(it);
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  // Copies by length, so a zero byte inside the id doesn't cut it short.
  return std::string(s, len);
}

// Copies an update and replaces one field inside $set with an empty string. For the field "p",
// {$set: {a: 1, p: "x"}, $inc: {n: 1}} becomes {$set: {a: 1, p: ""}, $inc: {n: 1}}. Only direct
// keys of $set are compared, and a field that isn't there isn't added.
Doc BlankSetField(const Doc& update, const char* field) {
  Doc out;
  bson_iter_t it;
  if (!bson_iter_init(&it, update.get())) return update;
  while (bson_iter_next(&it)) {
    bson_iter_t inner;
    if (std::string_view(bson_iter_key(&it)) != "$set" || !BSON_ITER_HOLDS_DOCUMENT(&it) ||
        !bson_iter_recurse(&it, &inner)) {
      // Other operators, and a $set that isn't a document, are copied as they are.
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
    // The nested document must be closed before the outer one is used again, as it is written into
    // the same buffer.
    bson_append_document_end(out.get(), &set);
  }
  return out;
}

namespace {
errors::error Fail(const bson_error_t& err, const bson_t* reply = nullptr) { return FromBsonError(err, reply); }

// The collection for one call, once its database may take it (Pool::Reachable).
Result<CollectionHandle::Use> Open(const Ctx& ctx, const CollectionHandle& coll) {
  // Checking first lets a call fail within the pool's patience or the context's time, instead of
  // waiting for the driver's own server selection.
  if (auto err = coll.db()->pool()->Reachable(ctx)) return err;
  return coll.Open();
}

// The filter document, or the builder's error.
Result<Doc> FilterDoc(const Filter& f) {
  if (f.err()) return f.err();
  return f.BsonM();
}
}  // namespace

// Returns a copy made under the lock, so the driver call that follows doesn't hold the mutex and
// isn't affected by a later Rebind.
CollectionHandle Core::Current() {
  std::lock_guard lock(mu_);
  return coll_;
}

CollectionHandle Core::Handle(const std::optional<CollectionOptions>& options) {
  std::lock_guard lock(mu_);
  if (!options) return coll_;
  // A handle with options is made for this caller alone; the shared one keeps its defaults.
  return CollectionHandle(db_, name_, *options);
}

void Core::Rebind(DB db) {
  std::lock_guard lock(mu_);
  // Both members change under one lock, so Handle can't combine the new database with the old
  // collection. Operations already running finish on the handle they copied.
  db_ = db;
  coll_ = CollectionHandle(std::move(db), name_);
}

Result<std::string> Core::Insert(const Ctx& ctx, const Doc& doc) {
  Doc opts;
  if (auto err = Bound(ctx, opts)) return err;
  auto use = Open(ctx, Current());
  if (!use) return use.err();
  bson_error_t err;
  bson_t reply;
  bool ok = mongoc_collection_insert_one(use->get(), doc.get(), opts.get(), &reply, &err);
  // The reply is moved into an owning document before it is destroyed, because the error built
  // from it needs its contents.
  Doc r = Doc::Adopt(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return Fail(err, r.get());
  // The id is read from the document that was passed in, so the caller must have put a text _id
  // there. One generated by the driver wouldn't be seen.
  return IDOf(doc.get());
}

Result<std::vector<std::string>> Core::InsertMany(const Ctx& ctx, const std::vector<Doc>& docs) {
  Doc opts;
  if (auto err = Bound(ctx, opts)) return err;
  // One slot more than there are documents keeps the size above zero, since bson_malloc0 returns
  // null for zero bytes. The array only borrows the documents.
  std::unique_ptr<void, decltype(&bson_free)> mem(bson_malloc0(sizeof(bson_t*) * (docs.size() + 1)), &bson_free);
  auto ptrs = static_cast<const bson_t**>(mem.get());
  for (std::size_t i = 0; i < docs.size(); ++i) ptrs[i] = docs[i].get();
  auto use = Open(ctx, Current());
  if (!use) return use.err();
  bson_error_t err;
  bson_t reply;
  bool ok = mongoc_collection_insert_many(use->get(), ptrs, docs.size(), opts.get(), &reply, &err);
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

errors::error Core::Find(const Ctx& ctx, const Filter& f, const Doc& opts_in, const Each& each) {
  auto filter = FilterDoc(f);
  if (!filter.ok()) return filter.err();
  Doc opts = opts_in;
  if (auto err = Bound(ctx, opts)) return err;
  auto use = Open(ctx, Current());
  if (!use) return use.err();
  CursorPtr cursor(mongoc_collection_find_with_opts(use->get(), filter->get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  // The driver owns the document and may reuse its memory on the next step, so the callback must
  // copy whatever it wants to keep. An error from the callback ends the query early.
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    if (auto err = each(DocView{doc})) return err;
  }
  bson_error_t err;
  const bson_t* reply = nullptr;
  // The loop ends in the same way on exhaustion and on failure, so the cursor has to be asked
  // which it was. The error reply belongs to the cursor and is used while that still exists.
  if (mongoc_cursor_error_document(cursor.get(), &err, &reply)) return Fail(err, reply);
  return nullptr;
}

namespace {

// Documents read on a thread of their own, a few batches ahead of the caller that uses them.
class ReadAhead {
 public:
  // On the reading thread: runs the query to its end or until the caller stops.
  void Fill(const CollectionHandle& coll, const Doc& filter, const Doc& opts) {
    // Opens directly, since FindAhead has already waited for the database before starting this
    // thread.
    auto use = coll.Open();
    CursorPtr cursor(mongoc_collection_find_with_opts(use.get(), filter.get(), opts.get(), nullptr));
    std::vector<Doc> batch;
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      // A copy is needed because the document outlives the cursor step and is used on another
      // thread.
      batch.push_back(Doc::Copy(doc));
      // Leaves a fresh empty batch behind. A result of 600 documents goes out as 256, 256 and 88,
      // the last one after the loop.
      if (batch.size() == kBatch && !Push(std::exchange(batch, {}))) return;
    }
    bson_error_t err;
    const bson_t* reply = nullptr;
    errors::error failure = mongoc_cursor_error_document(cursor.get(), &err, &reply) ? Fail(err, reply) : nullptr;
    // The remainder must be queued before the end is announced, or Drain could return without
    // having seen it.
    if (!batch.empty() && !Push(std::move(batch))) return;
    std::lock_guard lock(mu_);
    ended_ = true;
    // Set under the same lock as the end flag, so Drain never sees the end without its error.
    failure_ = std::move(failure);
    cv_.notify_all();
  }

  // On the caller's thread: `each` on every document; the first error stops the reading.
  errors::error Drain(const Each& each) {
    while (true) {
      std::vector<Doc> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !ready_.empty() || ended_; });
        // The failure is returned only when the queue is empty, so documents read before it still
        // reach the callback, as they do in Find.
        if (ready_.empty()) return failure_;
        batch = std::move(ready_.front());
        ready_.pop_front();
        // Wakes the reader, which may be waiting in Push for a free place.
        cv_.notify_all();
      }
      // The callback runs without the lock, so the reader can go on filling the queue in the
      // meantime.
      for (const auto& d : batch) {
        if (auto err = each(DocView{d.get()})) return err;
      }
    }
  }

  // Makes a reader waiting in Push give up. It doesn't interrupt a driver call in progress: the
  // reader notices at its next Push or ends with the query.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  static constexpr std::size_t kBatch = 256;
  // With 8 batches of 256 the queue holds up to 2048 documents. The reader may have another batch
  // in hand and the caller one more, which makes 2560 at most.
  static constexpr std::size_t kBatches = 8;

  bool Push(std::vector<Doc> batch) {
    std::unique_lock lock(mu_);
    // Blocks while the queue is full, which keeps a slow caller from piling up the whole result in
    // memory. False means the caller has stopped and the batch is dropped.
    cv_.wait(lock, [&] { return stopped_ || ready_.size() < kBatches; });
    if (stopped_) return false;
    ready_.push_back(std::move(batch));
    cv_.notify_all();
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<Doc>> ready_;
  bool ended_ = false;
  bool stopped_ = false;
  errors::error failure_;
};

}  // namespace

errors::error Core::FindAhead(const Ctx& ctx, const Filter& f, const Doc& opts_in, const Each& each) {
  auto filter = FilterDoc(f);
  if (!filter.ok()) return filter.err();
  Doc opts = opts_in;
  if (auto err = Bound(ctx, opts)) return err;
  auto coll = Current();
  if (auto err = coll.db()->pool()->Reachable(ctx)) return err;
  ReadAhead ahead;
  // The thread refers to ahead, coll, filter and opts on this stack, so it must be joined before
  // the function is left by any path.
  auto started = background::NewThread("a read-ahead", [&] { ahead.Fill(coll, *filter, opts); });
  // Without a thread of its own, the cursor is read in step with the caller.
  if (!started) return Find(ctx, f, opts_in, each);
  std::thread reader = std::move(*started);
  errors::error err;
  try {
    err = ahead.Drain(each);
  } catch (...) {
    // A callback may throw. Destroying a thread that is still joinable would end the program, so
    // the reader is stopped and joined before the exception goes on. Stopping comes first, or the
    // join could wait for a reader stuck on a full queue.
    ahead.Stop();
    reader.join();
    throw;
  }
  // Needed after an error from the callback, when the reader may still be working. After a
  // complete read it has no effect.
  ahead.Stop();
  reader.join();
  return err;
}

Result<std::optional<Doc>> Core::FindOne(const Ctx& ctx, const Filter& f, const FindOptions& o) {
  Doc opts = o.FindOneOpts();
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  std::optional<Doc> found;
  auto err = Find(ctx, f, opts, [&](DocView d) {
    // Copied because the view ends with the cursor. No match leaves this empty, which is a
    // successful result and not an error.
    if (!found) found = Doc::Copy(d.doc);
    return errors::error();
  });
  if (err) return err;
  return found;
}

errors::error Core::Update(const Ctx& ctx, const Filter& f, const Doc& update, bool many, bool upsert) {
  return Updated(ctx, f, update, many, upsert).err();
}

Result<bool> Core::UpdateMatched(const Ctx& ctx, const Filter& f, const Doc& update) {
  auto matched = Updated(ctx, f, update, false, false);
  if (!matched.ok()) return matched.err();
  // Counts matches and not modifications, so an update that sets the values already present still
  // gives true.
  return *matched > 0;
}

Result<std::int64_t> Core::Updated(const Ctx& ctx, const Filter& f, const Doc& update, bool many, bool upsert) {
  auto filter = FilterDoc(f);
  if (!filter.ok()) return filter.err();
  Doc opts;
  if (auto err = Bound(ctx, opts)) return err;
  if (upsert) BSON_APPEND_BOOL(opts.get(), "upsert", true);
  auto use = Open(ctx, Current());
  if (!use) return use.err();
  bson_error_t err;
  bson_t reply;
  bool ok = many ? mongoc_collection_update_many(use->get(), filter->get(), update.get(), opts.get(), &reply, &err)
                 : mongoc_collection_update_one(use->get(), filter->get(), update.get(), opts.get(), &reply, &err);
  Doc r = Doc::Adopt(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) return Fail(err, r.get());
  bson_iter_t it;
  // An upsert that inserts matches nothing and so gives 0, as does a reply without the count.
  return bson_iter_init_find(&it, r.get(), "matchedCount") && BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_int64(&it)
                                                                                          : std::int64_t{0};
}

errors::error Core::Delete(const Ctx& ctx, const Filter& f, bool many) {
  auto filter = FilterDoc(f);
  if (!filter.ok()) return filter.err();
  Doc opts;
  if (auto err = Bound(ctx, opts)) return err;
  auto use = Open(ctx, Current());
  if (!use) return use.err();
  bson_error_t err;
  bson_t reply;
  bool ok = many ? mongoc_collection_delete_many(use->get(), filter->get(), opts.get(), &reply, &err)
                 : mongoc_collection_delete_one(use->get(), filter->get(), opts.get(), &reply, &err);
  Doc r = Doc::Adopt(bson_copy(&reply));
  bson_destroy(&reply);
  return ok ? nullptr : Fail(err, r.get());
}

Result<std::int64_t> Core::Count(const Ctx& ctx, const Filter& f) {
  auto filter = FilterDoc(f);
  if (!filter.ok()) return filter.err();
  Doc opts;
  if (auto err = Bound(ctx, opts)) return err;
  auto use = Open(ctx, Current());
  if (!use) return use.err();
  bson_error_t err;
  bson_t reply;
  std::int64_t n = mongoc_collection_count_documents(use->get(), filter->get(), opts.get(), nullptr, &reply, &err);
  Doc r = Doc::Adopt(bson_copy(&reply));
  bson_destroy(&reply);
  // The driver signals failure with a negative count; zero is a valid answer.
  if (n < 0) return Fail(err, r.get());
  return n;
}

namespace {
// What one "update" command carries at most; the server takes a little more than a document's
// 16 MiB for a command.
constexpr std::size_t kMaxBatchBytes = 16 * 1024 * 1024 - 16 * 1024;
constexpr std::size_t kMaxBatchCount = 100000;

// The first write error or write-concern error of an update command's reply.
errors::error WriteFailure(const bson_t* reply) {
  bson_iter_t it;
  bson_iter_t first;
  // An error on a statement takes precedence over one on the write concern. The dotted path picks
  // the first element of the array.
  for (const char* key : {"writeErrors.0", "writeConcernError"}) {
    if (!bson_iter_init(&it, reply) || !bson_iter_find_descendant(&it, key, &first) ||
        !BSON_ITER_HOLDS_DOCUMENT(&first)) {
      continue;
    }
    bson_iter_t field;
    std::int32_t code = 0;
    std::string message;
    if (bson_iter_recurse(&first, &field) && bson_iter_find(&field, "code")) {
      code = static_cast<std::int32_t>(bson_iter_as_int64(&field));
    }
    // Starts again from the beginning of the document, because the search for the code only moves
    // forward and "errmsg" may stand before it.
    if (bson_iter_recurse(&first, &field) && bson_iter_find(&field, "errmsg") && BSON_ITER_HOLDS_UTF8(&field)) {
      message = bson_iter_utf8(&field, nullptr);
    }
    auto domain = std::string_view(key) == "writeConcernError" ? MONGOC_ERROR_WRITE_CONCERN : MONGOC_ERROR_SERVER;
    return std::make_shared<DriverError>(domain, static_cast<std::uint32_t>(code), message, Doc::Copy(reply));
  }
  return nullptr;
}

// One "update" command of the statements [from, to).
Doc UpdateCommand(const std::string& name, const std::vector<Core::Model>& models, std::size_t from, std::size_t to,
                  const Doc& bounds) {
  Doc cmd;
  // The command's name must be its first key, so nothing may be appended before this.
  BSON_APPEND_UTF8(cmd.get(), "update", name.c_str());
  bson_t updates;
  bson_append_array_begin(cmd.get(), "updates", -1, &updates);
  char index[16];
  for (std::size_t i = from; i < to; ++i) {
    const char* key = nullptr;
    // Array keys start at "0" in each command: with from at 100000, statement 100000 gets the key
    // "0".
    bson_uint32_to_string(static_cast<std::uint32_t>(i - from), &key, index, sizeof index);
    bson_t stmt;
    bson_append_document_begin(&updates, key, -1, &stmt);
    BSON_APPEND_DOCUMENT(&stmt, "q", models[i].filter->get());
    BSON_APPEND_DOCUMENT(&stmt, "u", models[i].update->get());
    if (models[i].upsert) BSON_APPEND_BOOL(&stmt, "upsert", true);
    bson_append_document_end(&updates, &stmt);
  }
  bson_append_array_end(cmd.get(), &updates);
  // Ordered statements stop at the first that fails, so the ones after it aren't applied.
  BSON_APPEND_BOOL(cmd.get(), "ordered", true);
  bson_concat(cmd.get(), bounds.get());
  return cmd;
}
}  // namespace

// The driver's bulk writes take no "maxTimeMS", so the models go out as ordered "update"
// commands that carry the caller's remaining time like every other call.
errors::error Core::Bulk(const Ctx& ctx, const std::vector<Model>& models) {
  if (auto err = ctx.Error()) return err;
  if (models.empty()) {
    bson_error_t err;
    // An empty list is refused with an error in the driver's own form, before any connection is
    // taken.
    bson_set_error(&err, MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG, "Cannot do an empty bulk write");
    return Fail(err);
  }
  auto use = Open(ctx, Current());
  if (!use) return use.err();
  // Sends the models in consecutive ranges. 250000 small ones go out as 100000, 100000 and 50000;
  // two of 9 MiB each go out separately, as together they exceed the byte limit.
  for (std::size_t from = 0; from < models.size();) {
    std::size_t to = from;
    std::size_t bytes = 0;
    while (to < models.size() && to - from < kMaxBatchCount) {
      // The 32 bytes are an allowance for the keys and framing around each statement.
      std::size_t size = models[to].filter->get()->len + models[to].update->get()->len + 32;
      // The first statement of a range is taken whatever its size. Otherwise one above the limit
      // would give an empty range and the outer loop would never advance.
      if (to > from && bytes + size > kMaxBatchBytes) break;
      bytes += size;
      ++to;
    }
    Doc batchBounds;
    // Computed anew for each command, so a later one gets only the time that is left then. An
    // expired context stops here, with the earlier commands already applied.
    if (auto err = Bound(ctx, batchBounds)) return err;
    Doc cmd = UpdateCommand(name_, models, from, to, batchBounds);
    bson_error_t err;
    bson_t reply;
    bool ok = mongoc_collection_write_command_with_opts(use->get(), cmd.get(), nullptr, &reply, &err);
    Doc r = Doc::Adopt(bson_copy(&reply));
    bson_destroy(&reply);
    if (!ok) return Fail(err, r.get());
    // A command can succeed as a whole and still report failed statements in its reply, so the
    // reply is checked as well. A failure keeps later ranges from being sent.
    if (auto failure = WriteFailure(r.get())) return failure;
    from = to;
  }
  return nullptr;
}

errors::error Core::Aggregate(const Ctx& ctx, const Pipeline& p, const Each& each) {
  Doc opts;
  if (auto err = Bound(ctx, opts)) return err;
  auto use = Open(ctx, Current());
  if (!use) return use.err();
  // Kept in a local because the driver call takes a pointer into it.
  Doc pipeline = p.Bson();
  CursorPtr cursor(mongoc_collection_aggregate(use->get(), MONGOC_QUERY_NONE, pipeline.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    // As in Find, the view is valid only during the callback, and its error ends the reading.
    if (auto err = each(DocView{doc})) return err;
  }
  bson_error_t err;
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor.get(), &err, &reply)) return Fail(err, reply);
  return nullptr;
}

}  // namespace kova::dal::mgo::detail
