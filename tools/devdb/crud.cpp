/*
 * Answers the commands that write, read and page through documents, follow changes and manage
 * collections and indexes. Handlers that change the store hold store_.mu exclusively up to Commit;
 * find and aggregate copy documents out under a shared lock and do the rest of their work without
 * it. CursorReply sends the first batch and puts what is left in a Cursor that GetMore drains.
 * cursors_mu_ guards the table of cursors, and a busy flag reserves a cursor for one call. Fail
 * ends a command, except that insert, update and delete catch the failure of a single statement
 * and report it in their reply.
 */
#include <algorithm>

#include "tools/devdb/commands.h"
#include "tools/devdb/errors.h"
#include "tools/devdb/matcher.h"
#include "tools/devdb/query.h"
#include "tools/devdb/updater.h"

namespace kova::tools::devdb {

namespace {

// Size of the first batch when the client names none. Change streams fall back on it for later
// batches too.
constexpr std::size_t kDefaultBatch = 101;
// A batch stops growing once its encoded documents reach this many bytes. The test comes before a
// document is added, so the last one may take the total beyond it.
constexpr std::size_t kMaxBatchBytes = 12 * 1024 * 1024;

Value Ok(Value reply) {
  reply.Set("ok", Value::Double(1));
  return reply;
}

// A missing name, a name that is not a string and an empty one fail alike, so callers can build
// "db.coll" from the result without another check.
std::string CollName(const Value& cmd, const char* key) {
  const Value* v = cmd.Get(key);
  if (!v || v->type != Type::String || v->s.empty())
    Fail(73, std::string("collection name has invalid type for ") + key);
  return v->s;
}

// An explicit null is a wrong type here, whereas IntArg treats it as absent.
const Value& DocArg(const Value& cmd, const char* key, const Value& fallback) {
  const Value* v = cmd.Get(key);
  if (!v) return fallback;
  if (!v->IsDoc())
    Fail(14, std::string("\"") + key + "\" had the wrong type. Expected object, found " + TypeName(v->type));
  return *v;
}

std::int64_t IntArg(const Value& cmd, const char* key, std::int64_t fallback) {
  const Value* v = cmd.Get(key);
  if (!v || v->IsNullish()) return fallback;
  auto n = v->Integer();
  if (!n) Fail(14, std::string("\"") + key + "\" had the wrong type. Expected a number");
  return *n;
}

// Refuses nothing: a value that is not a boolean is judged by Truthy.
bool BoolArg(const Value& cmd, const char* key, bool fallback) {
  const Value* v = cmd.Get(key);
  return v ? v->Truthy() : fallback;
}

const Value& ListArg(const Value& cmd, const char* key) {
  const Value* v = cmd.Get(key);
  if (!v || !v->IsArray()) Fail(14, std::string("\"") + key + "\" must be an array");
  return *v;
}

// The index is the place of the statement in the client's list, counted from 0, so the client can
// tell which one failed. Extra fields of the error follow the message.
Value WriteError(std::size_t index, const CommandError& e) {
  Value w = Value::Document();
  w.Set("index", Value::Int32(static_cast<std::int32_t>(index)));
  w.Set("code", Value::Int32(e.code));
  w.Set("errmsg", Value::Str(e.message));
  for (const auto& f : e.extra.doc) w.doc.push_back(f);
  return w;
}

// The _id index is not stored in Collection::indexes, so its definition is built here, and the
// index counts in replies add 1 for it.
Value IdIndexDefinition() {
  Value s = Value::Document();
  s.Set("v", Value::Int32(2));
  Value key = Value::Document();
  key.Set("_id", Value::Int32(1));
  s.Set("key", std::move(key));
  s.Set("name", Value::Str("_id_"));
  return s;
}

// Joins fields and directions with underscores: {a: 1, b: -1} becomes "a_1_b_-1".
std::string DefaultIndexName(const Value& key) {
  std::string name;
  for (const auto& f : key.doc) {
    if (!name.empty()) name += "_";
    name += f.key + "_" + (f.value.Integer() ? std::to_string(*f.value.Integer()) : f.value.s);
  }
  return name;
}

constexpr const char* kHistoryLost =
    "Resume of change stream was not possible, as the resume point may no longer be in the oplog.";

// The generation travels with the sequence number, so that OpenChangeStream can tell a token of
// another generation from one it can resume.
Value Token(ChangeFeed& feed, std::uint64_t seq, bool invalidate) {
  return ResumeToken(FeedPosition{feed.Generation(), seq, invalidate});
}

Value NsDoc(const std::string& db, const std::string& coll) {
  Value ns = Value::Document();
  ns.Set("db", Value::Str(db));
  ns.Set("coll", Value::Str(coll));
  return ns;
}

// Any field beside the locale makes it not simple: {locale: "simple"} passes, {locale: "simple",
// strength: 1} does not.
bool IsSimpleCollation(const Value& c) {
  const Value* locale = c.IsDoc() ? c.Get("locale") : nullptr;
  return locale && locale->type == Type::String && locale->s == "simple" && c.doc.size() == 1;
}

// Refuses the options devdb cannot honour instead of ignoring them and giving wrong results.
void RefuseUnsupported(const Value& cmd) {
  if (const Value* c = cmd.Get("collation"); c && !IsSimpleCollation(*c)) {
    Fail(2, "devdb supports only the simple collation, not " + Show(*c));
  }
  // These are refused as soon as they are present, whatever their value. The flags in the next
  // loop are refused only when set, so a client that sends them as false is served.
  for (const char* key : {"let", "min", "max", "arrayFilters"}) {
    if (cmd.Get(key)) Fail(2, std::string("devdb does not support the option \"") + key + "\"");
  }
  for (const char* key : {"returnKey", "showRecordId", "tailable"}) {
    if (BoolArg(cmd, key, false)) Fail(2, std::string("devdb does not support the option \"") + key + "\"");
  }
}

// A hint must name the _id index or an index of the collection (when it exists).
void CheckHint(const Collection* c, const Value& cmd) {
  const Value* hint = cmd.Get("hint");
  // With no collection there are no indexes to compare with, so any hint passes.
  if (!hint || !c) return;
  bool id = hint->type == Type::String ? hint->s == "_id_"
                                       : hint->IsDoc() && hint->doc.size() == 1 && hint->FirstKey() == "_id";
  // A string is compared with the index names, a document with the encoded key patterns.
  bool found = id || std::any_of(c->indexes.begin(), c->indexes.end(), [&](const Index& i) {
                 return hint->type == Type::String ? i.name == hint->s : ToBytes(i.key) == ToBytes(*hint);
               });
  if (!found) Fail(2, "hint provided does not correspond to an existing index: " + Show(*hint));
}

// Checks the options of a command and of each of its statements (under `list`) before it runs.
void CheckOptions(const Collection* c, const Value& cmd, const char* list) {
  RefuseUnsupported(cmd);
  CheckHint(c, cmd);
  // The list is null for commands without statements, such as find and count, and the check ends
  // here for them.
  const Value* statements = list ? cmd.Get(list) : nullptr;
  if (!statements || !statements->IsArray()) return;
  for (const auto& st : statements->doc) {
    if (!st.value.IsDoc()) continue;
    RefuseUnsupported(st.value);
    CheckHint(c, st.value);
  }
}

}  // namespace

// The caller must hold store_.mu. The results are copies, so they stay usable after the lock is
// released.
std::vector<Value> Commands::Scan(Collection& c, const Value& filter, std::size_t stop_after) {
  Matcher m(filter);
  std::vector<Value> out;
  if (const Value* id = m.IdEquality()) {
    // The index gives at most one candidate, which must still pass the rest of the filter: {_id:
    // 5, a: 1} finds document 5 but leaves it out if its a is 2.
    if (auto rid = c.ById(*id); rid && m.Matches(c.docs.at(*rid))) out.push_back(c.docs.at(*rid));
    return out;
  }
  for (const auto& [rid, doc] : c.docs) {
    if (!m.Matches(doc)) continue;
    out.push_back(doc);
    if (out.size() >= stop_after) break;
  }
  return out;
}

// Tries the documents one by one under a single lock. A refused one adds an entry to writeErrors
// and, if ordered, ends the loop: when the second of three is refused, n is 1 if ordered and 2 if
// not.
Value Commands::Insert(const Value& cmd, const std::string& db) {
  std::string coll = CollName(cmd, "insert");
  const Value& docs = ListArg(cmd, "documents");
  bool ordered = BoolArg(cmd, "ordered", true);
  Value errors = Value::Array();
  std::int32_t n = 0;
  std::unique_lock lock(store_.mu);
  // Done before any document is tried, so the collection exists afterwards even if all of them are
  // refused.
  Collection& c = store_.Ensure(db, coll);
  for (std::size_t k = 0; k < docs.doc.size(); ++k) {
    try {
      if (!docs.doc[k].value.IsDoc()) Fail(2, "a document to insert must be an object");
      store_.Insert(c, docs.doc[k].value);
      ++n;
    } catch (const CommandError& e) {
      errors.Push(WriteError(k, e));
      if (ordered) break;
    }
  }
  // Reached after errors as well, because documents stored before a failure stay stored.
  Commit();
  Value r = Value::Document();
  r.Set("n", Value::Int32(n));
  if (!errors.doc.empty()) r.Set("writeErrors", std::move(errors));
  return Ok(std::move(r));
}

// Works on a statement in two passes: the first collects record ids, the second changes those
// documents, so the walk over c->docs is over before Replace touches the collection. A statement
// that matches nothing may insert a document instead, if upsert is set.
Value Commands::Update(const Value& cmd, const std::string& db) {
  std::string coll = CollName(cmd, "update");
  const Value& updates = ListArg(cmd, "updates");
  bool ordered = BoolArg(cmd, "ordered", true);
  Value errors = Value::Array();
  Value upserted = Value::Array();
  std::int32_t n = 0, modified = 0;
  std::unique_lock lock(store_.mu);
  // Stands outside the try below, so an unsupported option or an unknown hint fails the whole
  // command before any statement has run.
  CheckOptions(store_.Get(db, coll), cmd, "updates");
  for (std::size_t k = 0; k < updates.doc.size(); ++k) {
    try {
      const Value& st = updates.doc[k].value;
      const Value& q = DocArg(st, "q", Value::Document());
      const Value* u = st.Get("u");
      if (!u || !u->IsDoc()) Fail(9, "an update statement needs a document \"u\"");
      bool multi = BoolArg(st, "multi", false);
      bool operators = IsOperatorUpdate(*u);
      if (multi && !operators) Fail(9, "multi update is not supported for replacement-style update");
      Matcher m(q);
      std::vector<std::uint64_t> rids;
      if (Collection* c = store_.Get(db, coll)) {
        // The lookup by _id ignores the other conditions of the filter; the second match further
        // down applies them.
        if (const Value* id = m.IdEquality()) {
          if (auto rid = c->ById(*id)) rids.push_back(*rid);
        } else {
          for (const auto& [rid, doc] : c->docs) {
            if (!m.Matches(doc)) continue;
            rids.push_back(rid);
            if (!multi) break;
          }
        }
      }
      std::int32_t matched = 0;
      for (auto rid : rids) {
        Collection& c = *store_.Get(db, coll);
        const Value& old = c.docs.at(rid);
        std::optional<std::size_t> pos;
        // Matching again fills pos, which ApplyUpdate takes for this document, and drops a
        // candidate found by _id that fails the other conditions.
        if (!m.Matches(old, &pos)) continue;
        ++matched;
        Value next = old;
        UpdateDescription desc;
        ApplyUpdate(next, *u, pos, false, &desc);
        // An update that leaves the encoded document as it was counts as matched but not as
        // modified, and nothing is written.
        if (ToBytes(next) == ToBytes(old)) continue;
        store_.Replace(c, rid, std::move(next), desc);
        ++modified;
      }
      n += matched;
      // An upserted document is counted in n and listed in "upserted", but not in nModified: a
      // single upsert gives n 1 and nModified 0.
      if (matched == 0 && BoolArg(st, "upsert", false)) {
        Value seed = UpsertSeed(q);
        Value doc = seed;
        if (operators) {
          ApplyUpdate(doc, *u, std::nullopt, true, nullptr);
        } else {
          // A replacement takes nothing from the seed but its _id, which is put first unless the
          // replacement brings its own.
          doc = *u;
          if (const Value* id = seed.Get("_id"); id && !doc.Get("_id"))
            doc.doc.insert(doc.doc.begin(), Field{"_id", *id});
        }
        // The filter and the update must agree on the _id: a seed with _id 1 and a resulting
        // document with _id 2 end in error 66, and nothing is inserted.
        if (const Value* sid = seed.Get("_id"); sid && doc.Get("_id") && !Equal(*sid, *doc.Get("_id"))) {
          Fail(66, "Performing an update on the path '_id' would modify the immutable field '_id'");
        }
        if (!doc.Get("_id")) doc.doc.insert(doc.doc.begin(), Field{"_id", Value::NewObjectId()});
        // Copied here because the document is moved into the store on the next line, while the
        // reply still needs its _id.
        Value id = *doc.Get("_id");
        store_.Insert(store_.Ensure(db, coll), std::move(doc));
        Value up = Value::Document();
        up.Set("index", Value::Int32(static_cast<std::int32_t>(k)));
        up.Set("_id", std::move(id));
        upserted.Push(std::move(up));
        ++n;
      }
    } catch (const CommandError& e) {
      errors.Push(WriteError(k, e));
      if (ordered) break;
    }
  }
  Commit();
  Value r = Value::Document();
  r.Set("n", Value::Int32(n));
  r.Set("nModified", Value::Int32(modified));
  if (!upserted.doc.empty()) r.Set("upserted", std::move(upserted));
  if (!errors.doc.empty()) r.Set("writeErrors", std::move(errors));
  return Ok(std::move(r));
}

// A limit of 1 removes the first match in the order of c->docs, and 0 removes all matches. A
// statement without a limit is treated as 0.
Value Commands::Delete(const Value& cmd, const std::string& db) {
  std::string coll = CollName(cmd, "delete");
  const Value& deletes = ListArg(cmd, "deletes");
  bool ordered = BoolArg(cmd, "ordered", true);
  Value errors = Value::Array();
  std::int32_t n = 0;
  std::unique_lock lock(store_.mu);
  CheckOptions(store_.Get(db, coll), cmd, "deletes");
  for (std::size_t k = 0; k < deletes.doc.size(); ++k) {
    try {
      const Value& st = deletes.doc[k].value;
      std::int64_t limit = IntArg(st, "limit", 0);
      if (limit != 0 && limit != 1) Fail(9, "The limit field in delete objects must be 0 or 1");
      // Built before the collection is looked up, so a filter that the constructor refuses is
      // reported even when the collection does not exist.
      Matcher m(DocArg(st, "q", Value::Document()));
      Collection* c = store_.Get(db, coll);
      if (!c) continue;
      // Ids are collected first, since removing a document during the walk could invalidate the
      // iterator in use.
      std::vector<std::uint64_t> rids;
      for (const auto& [rid, doc] : c->docs) {
        if (!m.Matches(doc)) continue;
        rids.push_back(rid);
        if (limit == 1) break;
      }
      for (auto rid : rids) store_.Remove(*c, rid);
      n += static_cast<std::int32_t>(rids.size());
    } catch (const CommandError& e) {
      errors.Push(WriteError(k, e));
      if (ordered) break;
    }
  }
  Commit();
  Value r = Value::Document();
  r.Set("n", Value::Int32(n));
  if (!errors.doc.empty()) r.Set("writeErrors", std::move(errors));
  return Ok(std::move(r));
}

// The order of the steps is fixed: match, sort, skip, limit, project. Skip and limit count in
// sorted order, and the projection comes last so that the sort can use fields the client does not
// get back.
Value Commands::Find(const Value& cmd, const std::string& db) {
  std::string coll = CollName(cmd, "find");
  // A named object, because DocArg may return a reference to it and those references are used
  // further down.
  const Value empty = Value::Document();
  const Value& filter = DocArg(cmd, "filter", empty);
  auto sort = ParseSort(DocArg(cmd, "sort", empty));
  Projection projection(DocArg(cmd, "projection", empty));
  std::int64_t skip = IntArg(cmd, "skip", 0);
  std::int64_t limit = IntArg(cmd, "limit", 0);
  std::int64_t batch = IntArg(cmd, "batchSize", static_cast<std::int64_t>(kDefaultBatch));
  if (skip < 0 || batch < 0) Fail(2, "skip and batchSize must be non-negative");
  // A negative limit asks for a single batch: -5 becomes a limit of 5 with no cursor kept.
  bool single = BoolArg(cmd, "singleBatch", false) || limit < 0;
  limit = std::abs(limit);
  std::vector<Value> docs;
  {
    std::shared_lock lock(store_.mu);
    CheckOptions(store_.Get(db, coll), cmd, nullptr);
    if (Collection* c = store_.Get(db, coll)) {
      // Without a sort the scan can end early: skip 20 and limit 10 need only 30 matches. With a
      // sort, a later document might belong at the front, so all matches are read.
      std::size_t stop =
          sort.empty() && limit ? static_cast<std::size_t>(skip) + static_cast<std::size_t>(limit) : SIZE_MAX;
      docs = Scan(*c, filter, stop);
    } else {
      // The matcher is built and thrown away, so that a filter its constructor refuses fails here
      // too and not only when the collection exists.
      Matcher check(filter);
    }
  }
  SortDocs(docs, sort);
  // Capped at the number of documents, so a skip past the end empties the list instead of running
  // beyond the vector.
  docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(skip, docs.size())));
  if (limit && docs.size() > static_cast<std::size_t>(limit)) docs.resize(static_cast<std::size_t>(limit));
  if (!projection.Empty()) {
    for (auto& d : docs) d = projection.Apply(d);
  }
  if (single && limit && batch > limit) batch = limit;
  // No cursor is kept for a single batch, so the default of 101 would silently cut off the
  // documents after it. The batch is raised to the limit, or to INT32_MAX when there is none.
  if (single && !cmd.Get("batchSize")) batch = limit ? limit : INT32_MAX;
  return CursorReply(db, coll, std::move(docs), static_cast<std::size_t>(batch), single);
}

Value Commands::Count(const Value& cmd, const std::string& db) {
  std::string coll = CollName(cmd, "count");
  const Value empty = Value::Document();
  std::int64_t skip = IntArg(cmd, "skip", 0);
  std::int64_t limit = std::abs(IntArg(cmd, "limit", 0));
  std::size_t n = 0;
  {
    std::shared_lock lock(store_.mu);
    CheckOptions(store_.Get(db, coll), cmd, nullptr);
    if (Collection* c = store_.Get(db, coll)) n = Scan(*c, DocArg(cmd, "query", empty), SIZE_MAX).size();
  }
  // Compared before subtracting, because the unsigned difference would wrap if skip were the
  // larger. With skip 5 and limit 10, 12 matches give 7 and 20 matches give 10.
  n = n > static_cast<std::size_t>(skip) ? n - static_cast<std::size_t>(skip) : 0;
  if (limit) n = std::min(n, static_cast<std::size_t>(limit));
  Value r = Value::Document();
  r.Set("n", Value::Int32(static_cast<std::int32_t>(n)));
  return Ok(std::move(r));
}

// A pipeline that starts with $changeStream goes to OpenChangeStream. Any other is run to its end
// here, so its cursor only pages through a finished result and does not see later writes.
Value Commands::Aggregate(const Value& cmd, const std::string& db) {
  const Value* target = cmd.Get("aggregate");
  if (!target || target->type != Type::String) Fail(73, "aggregate needs a collection name");
  const Value& pipeline = ListArg(cmd, "pipeline");
  const Value empty = Value::Document();
  std::int64_t batch = IntArg(DocArg(cmd, "cursor", empty), "batchSize", static_cast<std::int64_t>(kDefaultBatch));
  if (!pipeline.doc.empty() && pipeline.doc.front().value.IsDoc() &&
      pipeline.doc.front().value.FirstKey() == "$changeStream") {
    return OpenChangeStream(cmd, db, target->s, pipeline);
  }
  std::vector<Value> stages;
  for (const auto& s : pipeline.doc) {
    // The first stage was dealt with above, so a $changeStream found here stands too late in the
    // pipeline.
    if (s.value.IsDoc() && s.value.FirstKey() == "$changeStream")
      Fail(40602, "$changeStream is only valid as the first stage in a pipeline");
    stages.push_back(s.value);
  }
  std::vector<Value> docs;
  {
    std::shared_lock lock(store_.mu);
    CheckOptions(store_.Get(db, target->s), cmd, nullptr);
    if (Collection* c = store_.Get(db, target->s)) {
      // A leading $match becomes the filter of the scan, which spares copying documents that do
      // not match and lets an _id equality use the index. It is then erased, as running it again
      // would change nothing.
      Value first_match = Value::Document();
      if (!stages.empty() && stages.front().FirstKey() == "$match" && stages.front().doc.front().value.IsDoc()) {
        first_match = stages.front().doc.front().value;
        stages.erase(stages.begin());
      }
      docs = Scan(*c, first_match, SIZE_MAX);
    }
  }
  docs = RunStages(std::move(docs), stages);
  return CursorReply(db, target->s, std::move(docs), static_cast<std::size_t>(batch), false);
}

// Fills the first batch by count and by size and moves the rest into a new cursor: of 250
// documents with a batch of 101, the reply holds 101 and the cursor 149. A batch of 0 sends an
// empty first batch and leaves the documents to GetMore.
Value Commands::CursorReply(const std::string& db, const std::string& coll, std::vector<Value> docs, std::size_t batch,
                            bool single) {
  Value first = Value::Array();
  std::size_t bytes = 0, k = 0;
  for (; k < docs.size() && first.doc.size() < batch && bytes < kMaxBatchBytes; ++k) {
    bytes += ToBytes(docs[k]).size();
    first.Push(std::move(docs[k]));
  }
  std::int64_t id = 0;
  if (k < docs.size() && !single) {
    auto cur = std::make_shared<Cursor>();
    cur->db = db;
    cur->coll = coll;
    cur->docs.assign(std::make_move_iterator(docs.begin() + static_cast<std::ptrdiff_t>(k)),
                     std::make_move_iterator(docs.end()));
    id = AddCursor(std::move(cur));
  }
  Value cursor = Value::Document();
  cursor.Set("firstBatch", std::move(first));
  cursor.Set("id", Value::Int64(id));
  cursor.Set("ns", Value::Str(db + "." + coll));
  Value r = Value::Document();
  r.Set("cursor", std::move(cursor));
  return Ok(std::move(r));
}

std::int64_t Commands::AddCursor(std::shared_ptr<Cursor> cursor) {
  std::int64_t id = next_cursor_++;
  std::lock_guard lock(cursors_mu_);
  cursors_[id] = std::move(cursor);
  return id;
}

// Reserves the cursor for the caller, who may then use it without holding cursors_mu_ and must
// give it back with ReleaseCursor. While busy is set, a second GetMore is refused and ReapCursors
// passes the cursor by.
std::shared_ptr<Cursor> Commands::TakeCursor(std::int64_t id) {
  std::lock_guard lock(cursors_mu_);
  auto it = cursors_.find(id);
  if (it == cursors_.end()) Fail(43, "cursor id " + std::to_string(id) + " not found");
  if (it->second->busy) Fail(2, "cursor id " + std::to_string(id) + " is already in use");
  it->second->busy = true;
  return it->second;
}

// The idle time starts when the work ends, so a long wait in a change stream does not count
// towards the time-out. Keep does not bring back a cursor that KillCursors has erased in the
// meantime.
void Commands::ReleaseCursor(std::int64_t id, const std::shared_ptr<Cursor>& cursor, bool keep) {
  std::lock_guard lock(cursors_mu_);
  cursor->busy = false;
  cursor->last_used = std::chrono::steady_clock::now();
  if (!keep) cursors_.erase(id);
}

// A busy cursor is spared however old its last_used is, since a call is still working on it. With
// the default time-out, an idle one goes after more than 600 seconds.
void Commands::ReapCursors() {
  auto limit = std::chrono::steady_clock::now() - std::chrono::seconds(options_.cursor_timeout_sec);
  std::lock_guard lock(cursors_mu_);
  std::erase_if(cursors_, [&](const auto& kv) { return !kv.second->busy && kv.second->last_used < limit; });
}

// For a plain cursor, a batchSize that is missing or not positive means no limit on the count, so
// only kMaxBatchBytes bounds the batch. A change stream uses kDefaultBatch in that case.
Value Commands::GetMore(const Value& cmd, const std::string& db) {
  const Value* idv = cmd.Get("getMore");
  if (!idv || idv->type != Type::Int64) Fail(14, "getMore needs a cursor id of type long");
  std::string coll = CollName(cmd, "collection");
  std::int64_t batch = IntArg(cmd, "batchSize", 0);
  auto cursor = TakeCursor(idv->i);
  // A request under the wrong namespace gives the cursor back with its documents untouched, so it
  // can still be read under the right one.
  if (cursor->db != db || cursor->coll != coll) {
    ReleaseCursor(idv->i, cursor, true);
    Fail(13, "Requested getMore on namespace '" + db + "." + coll + "', but cursor belongs to a different namespace");
  }
  if (cursor->change) {
    auto wait = std::chrono::milliseconds(IntArg(cmd, "maxTimeMS", 1000));
    try {
      Value r = ChangeBatch(idv->i, *cursor, batch > 0 ? static_cast<std::size_t>(batch) : kDefaultBatch, wait, false);
      ReleaseCursor(idv->i, cursor, !cursor->invalidated);
      return r;
    } catch (...) {
      // A stream that failed is removed rather than left in the table marked as busy; the client
      // has to open a new one.
      ReleaseCursor(idv->i, cursor, false);
      throw;
    }
  }
  Value next = Value::Array();
  std::size_t bytes = 0;
  while (!cursor->docs.empty() && (batch <= 0 || next.doc.size() < static_cast<std::size_t>(batch)) &&
         bytes < kMaxBatchBytes) {
    bytes += ToBytes(cursor->docs.front()).size();
    next.Push(std::move(cursor->docs.front()));
    cursor->docs.pop_front();
  }
  // Worked out while the cursor is still reserved. A drained cursor is removed at once and does
  // not wait for the time-out.
  bool more = !cursor->docs.empty();
  ReleaseCursor(idv->i, cursor, more);
  Value c = Value::Document();
  c.Set("nextBatch", std::move(next));
  c.Set("id", Value::Int64(more ? idv->i : 0));
  c.Set("ns", Value::Str(db + "." + coll));
  Value r = Value::Document();
  r.Set("cursor", std::move(c));
  return Ok(std::move(r));
}

// A busy cursor is erased too and counts as killed. The call using it holds its own shared_ptr, so
// the Cursor lives until that call is done.
Value Commands::KillCursors(const Value& cmd) {
  Value killed = Value::Array(), missing = Value::Array();
  for (const auto& e : ListArg(cmd, "cursors").doc) {
    std::lock_guard lock(cursors_mu_);
    bool found = cursors_.erase(e.value.i) > 0;
    (found ? killed : missing).Push(e.value);
  }
  Value r = Value::Document();
  r.Set("cursorsKilled", std::move(killed));
  r.Set("cursorsNotFound", std::move(missing));
  r.Set("cursorsAlive", Value::Array());
  r.Set("cursorsUnknown", Value::Array());
  return Ok(std::move(r));
}

// ---- change streams ----

Value Commands::OpenChangeStream(const Value& cmd, const std::string& db, const std::string& coll,
                                 const Value& pipeline) {
  // Aggregate has already checked that the first stage is a document whose first key is
  // $changeStream, so both front() calls have an element to return.
  const Value& def = pipeline.doc.front().value.doc.front().value;
  if (!def.IsDoc()) Fail(14, "$changeStream needs an object");
  auto cursor = std::make_shared<Cursor>();
  cursor->db = db;
  cursor->coll = coll;
  cursor->change = true;
  std::string full = def.Get("fullDocument") ? def.Get("fullDocument")->s : "default";
  if (full != "default" && full != "updateLookup") Fail(2, "unsupported fullDocument option: " + full);
  cursor->lookup = full == "updateLookup";
  // Unless a token or an operation time below says otherwise, the stream starts at the last
  // sequence number of the feed and reports only what comes later.
  cursor->generation = store_.feed().Generation();
  cursor->position = store_.feed().LastSeq();
  const Value* resume = def.Get("resumeAfter");
  const Value* start_after = def.Get("startAfter");
  if (resume && start_after) Fail(50865, "Do not specify both 'resumeAfter' and 'startAfter' in a $changeStream stage");
  if (const Value* token = resume ? resume : start_after) {
    FeedPosition at;
    if (!ParseResumeToken(*token, &at)) Fail(260, "Invalid resume token");
    // A sequence number has meaning only within its own generation, so a token from another one
    // cannot be placed in the feed.
    if (at.generation != store_.feed().Generation()) Fail(286, kHistoryLost);
    cursor->position = at.seq;
    // An invalidate token carries the sequence number of the drop that ended the stream.
    // startAfter may go on from there, for instance to follow a collection created again under the
    // same name.
    if (at.invalidate && resume)
      Fail(260,
           "Attempting to resume a change stream using 'resumeAfter' is not allowed from an invalidate notification");
  } else if (const Value* at = def.Get("startAtOperationTime"); at && at->type == Type::Timestamp) {
    // The low 32 bits of a timestamp are its increment, and ChangeBatch sends position + 1 there.
    // An increment of 8 therefore becomes position 7, and the stream reads what follows 7.
    auto inc = static_cast<std::uint32_t>(static_cast<std::uint64_t>(at->i));
    cursor->position = inc > 0 ? inc - 1 : 0;
  }
  for (std::size_t k = 1; k < pipeline.doc.size(); ++k) cursor->stages.push_back(pipeline.doc[k].value);
  RunStages({}, cursor->stages);  // validates the stages
  const Value empty = Value::Document();
  std::int64_t batch = IntArg(DocArg(cmd, "cursor", empty), "batchSize", static_cast<std::int64_t>(kDefaultBatch));
  std::int64_t id = AddCursor(cursor);
  {
    std::lock_guard lock(cursors_mu_);
    cursor->busy = true;
  }
  // With no time to wait, the first batch returns at once with what the feed already holds.
  Value r = ChangeBatch(id, *cursor, static_cast<std::size_t>(batch), std::chrono::milliseconds(0), true);
  ReleaseCursor(id, cursor, !cursor->invalidated);
  return r;
}

Value Commands::EventDoc(const Cursor& cursor, const ChangeEvent& ev) {
  Value d = Value::Document();
  d.Set("_id", Token(store_.feed(), ev.seq, false));
  d.Set("operationType", Value::Str(ev.op));
  d.Set("clusterTime", ev.cluster_time);
  d.Set("wallTime", Value::Date(ev.wall_ms));
  d.Set("ns", NsDoc(ev.db, ev.coll));
  // A drop concerns the whole collection, so it has no document key or content to add.
  if (ev.op == "drop") return d;
  d.Set("documentKey", ev.key);
  if (ev.op == "insert" || ev.op == "replace") {
    d.Set("fullDocument", ev.full);
  } else if (ev.op == "update") {
    // The lookup gives the document as it is now, which may be newer than this update, or null if
    // it is gone. It locks store_.mu itself, so the caller must not hold that mutex.
    if (cursor.lookup) {
      std::shared_lock lock(store_.mu);
      Collection* c = store_.Get(ev.db, ev.coll);
      auto rid = c ? c->ById(*ev.key.Get("_id")) : std::nullopt;
      d.Set("fullDocument", rid ? c->docs.at(*rid) : Value::Null());
    }
    d.Set("updateDescription", ev.description);
  }
  return d;
}

Value Commands::ChangeBatch(std::int64_t id, Cursor& cursor, std::size_t batch, std::chrono::milliseconds wait,
                            bool first) {
  // Fixed once before the loop, so rounds that bring nothing for this stream do not start the wait
  // afresh.
  auto deadline = std::chrono::steady_clock::now() + wait;
  Value out = Value::Array();
  bool invalidate_token = false;
  while (!cursor.invalidated) {
    // History can be lost in two ways: the feed has a new generation, or Since reports that it
    // cannot continue from this position.
    bool lost = cursor.generation != store_.feed().Generation();
    auto events = lost ? std::vector<ChangeEvent>() : store_.feed().Since(cursor.position, 1000, &lost);
    if (lost) {
      cursor.invalidated = true;
      Fail(286, kHistoryLost);
    }
    for (const auto& ev : events) {
      // Moves on for events of other collections too, so they are not read again and the resume
      // token keeps up with the feed.
      cursor.position = ev.seq;
      if (ev.db != cursor.db || ev.coll != cursor.coll) continue;
      // The stages see one event at a time and may filter it out. The position has already passed
      // it, so it does not come back.
      std::vector<Value> one = RunStages({EventDoc(cursor, ev)}, cursor.stages);
      for (auto& d : one) out.Push(std::move(d));
      // The invalidate entry does not go through the stages, so a $match cannot hide the end of
      // the stream. It shares the sequence number of the drop; the flag in its token tells the two
      // apart.
      if (ev.op == "drop") {
        Value inv = Value::Document();
        inv.Set("_id", Token(store_.feed(), ev.seq, true));
        inv.Set("operationType", Value::Str("invalidate"));
        inv.Set("clusterTime", ev.cluster_time);
        inv.Set("wallTime", Value::Date(ev.wall_ms));
        out.Push(std::move(inv));
        cursor.invalidated = true;
        invalidate_token = true;
        break;
      }
      // Events left over from this round are not lost: the position stands at the last one
      // handled, and the next call reads on from there.
      if (out.doc.size() >= batch) break;
    }
    if (!out.doc.empty() || batch == 0) break;
    // The events read were for other collections or were filtered out, so look for more before
    // waiting.
    if (!events.empty()) continue;
    if (!store_.feed().Wait(cursor.position, deadline)) break;
  }
  Value c = Value::Document();
  c.Set(first ? "firstBatch" : "nextBatch", std::move(out));
  // Sent with an empty batch as well, so a client of a quiet collection can resume near the end of
  // the feed and not from its last event long ago.
  c.Set("postBatchResumeToken", Token(store_.feed(), cursor.position, invalidate_token));
  c.Set("id", Value::Int64(cursor.invalidated ? 0 : id));
  c.Set("ns", Value::Str(cursor.db + "." + cursor.coll));
  Value r = Value::Document();
  r.Set("cursor", std::move(c));
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A later startAtOperationTime goes by the increment alone; the seconds are simply the time of
  // this reply.
  r.Set("operationTime",
        Value::Timestamp(static_cast<std::uint32_t>(secs), static_cast<std::uint32_t>(cursor.position + 1)));
  return Ok(std::move(r));
}

// ---- catalog ----

Value Commands::ListDatabases(const Value& cmd) {
  bool name_only = BoolArg(cmd, "nameOnly", false);
  Value list = Value::Array();
  double total = 0;
  std::shared_lock lock(store_.mu);
  for (const auto& [name, colls] : store_.Databases()) {
    double size = 0;
    for (const auto& [cn, c] : colls) {
      // Sizes are not stored but measured by encoding the documents on each call, under the shared
      // lock, so the cost grows with the data held.
      for (const auto& [rid, doc] : c->docs) size += static_cast<double>(ToBytes(doc).size());
    }
    total += size;
    Value d = Value::Document();
    d.Set("name", Value::Str(name));
    if (!name_only) {
      d.Set("sizeOnDisk", Value::Double(size));
      d.Set("empty", Value::Bool(false));
    }
    list.Push(std::move(d));
  }
  Value r = Value::Document();
  r.Set("databases", std::move(list));
  if (!name_only) r.Set("totalSize", Value::Double(total));
  return Ok(std::move(r));
}

Value Commands::ListCollections(const Value& cmd, const std::string& db) {
  const Value empty = Value::Document();
  Matcher m(DocArg(cmd, "filter", empty));
  bool name_only = BoolArg(cmd, "nameOnly", false);
  std::vector<Value> docs;
  {
    std::shared_lock lock(store_.mu);
    auto it = store_.Databases().find(db);
    if (it != store_.Databases().end()) {
      for (const auto& [name, c] : it->second) {
        Value d = Value::Document();
        d.Set("name", Value::Str(name));
        d.Set("type", Value::Str("collection"));
        if (!name_only) {
          d.Set("options", Value::Document());
          Value info = Value::Document();
          info.Set("readOnly", Value::Bool(false));
          info.Set("uuid", c->uuid);
          d.Set("info", std::move(info));
          d.Set("idIndex", IdIndexDefinition());
        }
        // The filter is applied to the finished entry, so with nameOnly it can see nothing but the
        // name and the type.
        if (m.Matches(d)) docs.push_back(std::move(d));
      }
    }
  }
  // Without a batchSize the list is meant to go out in one reply, hence the large default instead
  // of kDefaultBatch.
  std::int64_t batch = IntArg(DocArg(cmd, "cursor", empty), "batchSize", INT32_MAX);
  return CursorReply(db, "$cmd.listCollections", std::move(docs), static_cast<std::size_t>(batch), false);
}

Value Commands::Create(const Value& cmd, const std::string& db) {
  std::string coll = CollName(cmd, "create");
  std::unique_lock lock(store_.mu);
  // Ensure accepts a collection that exists, so the check has to come first. Both run under one
  // lock, so no other command can create the collection in between.
  if (store_.Get(db, coll)) Fail(48, "Collection " + db + "." + coll + " already exists.");
  store_.Ensure(db, coll);
  Commit();
  return Ok(Value::Document());
}

// Dropping a collection that does not exist succeeds too, with a reply that lacks nIndexesWas and
// ns.
Value Commands::Drop(const Value& cmd, const std::string& db) {
  std::string coll = CollName(cmd, "drop");
  std::unique_lock lock(store_.mu);
  Value r = Value::Document();
  if (Collection* c = store_.Get(db, coll)) {
    // Read before the collection is dropped, since c must not be used after that.
    r.Set("nIndexesWas", Value::Int32(static_cast<std::int32_t>(c->indexes.size() + 1)));
    r.Set("ns", Value::Str(c->Ns()));
    store_.DropCollection(db, coll);
    Commit();
  }
  return Ok(std::move(r));
}

Value Commands::DropDatabase(const std::string& db) {
  std::unique_lock lock(store_.mu);
  store_.DropDatabase(db);
  Commit();
  Value r = Value::Document();
  r.Set("dropped", Value::Str(db));
  return Ok(std::move(r));
}

static Index ParseIndex(const Value& def) {
  if (!def.IsDoc()) Fail(2, "an index definition must be an object");
  const Value* key = def.Get("key");
  if (!key || !key->IsDoc() || key->doc.empty()) Fail(2, "The index def needs a non-empty 'key' object");
  // Only ascending and descending keys pass; a special kind such as "text" or "hashed" is refused
  // with code 67.
  for (const auto& f : key->doc) {
    auto dir = f.value.Integer();
    if (!dir || (*dir != 1 && *dir != -1)) Fail(67, "Values in the index key pattern must be 1 or -1: " + Show(*key));
  }
  Index index;
  index.key = *key;
  const Value* name = def.Get("name");
  index.name = name && name->type == Type::String ? name->s : DefaultIndexName(*key);
  if (const Value* u = def.Get("unique")) index.unique = u->Truthy();
  // Zero is accepted as an expiry. Without the field expire_after stays unset, which is how an
  // index without expiry is told apart.
  if (const Value* e = def.Get("expireAfterSeconds")) {
    auto secs = e->Integer();
    if (!secs || *secs < 0) Fail(2, "expireAfterSeconds must be a non-negative number");
    index.expire_after = secs;
  }
  return index;
}

// Leaves out names and keys, which CreateIndexes compares itself.
static bool SameOptions(const Index& a, const Index& b) {
  return a.unique == b.unique && a.expire_after == b.expire_after;
}

Value Commands::CreateIndexes(const Value& cmd, const std::string& db) {
  std::string coll = CollName(cmd, "createIndexes");
  // All definitions are parsed before the lock is taken and the collection is made, so a malformed
  // one leaves the store as it was.
  std::vector<Index> wanted;
  for (const auto& s : ListArg(cmd, "indexes").doc) wanted.push_back(ParseIndex(s.value));
  if (wanted.empty()) Fail(2, "Must specify at least one index to create");
  std::unique_lock lock(store_.mu);
  bool created_coll = store_.Get(db, coll) == nullptr;
  Collection& c = store_.Ensure(db, coll);
  std::size_t before = c.indexes.size() + 1;
  for (auto& w : wanted) {
    // The _id index is there already, so a request for it is passed over and does not change the
    // counts.
    if (w.name == "_id_" || (w.key.doc.size() == 1 && w.key.FirstKey() == "_id")) continue;
    bool exists = false;
    for (const auto& old : c.indexes) {
      // An index with the same name, key and options is already what the client wants, so
      // repeating a request is no error. The same name with another key or other options is a
      // conflict, and so is the same key under another name.
      bool same_key = ToBytes(old.key) == ToBytes(w.key);
      if (old.name == w.name && !same_key) {
        Fail(86, "An existing index has the same name as the requested index. Requested index: " +
                     Show(w.Definition()) + ", existing index: " + Show(old.Definition()));
      }
      if (old.name == w.name && !SameOptions(old, w)) {
        Fail(85, "An existing index has the same name as the requested index. Requested index: " +
                     Show(w.Definition()) + ", existing index: " + Show(old.Definition()));
      }
      if (same_key && old.name != w.name) {
        Fail(85, "Index already exists with a different name: " + old.name);
      }
      exists = exists || old.name == w.name;
    }
    if (exists) continue;
    try {
      store_.AddIndex(c, std::move(w));
    } catch (CommandError& e) {
      // Indexes added earlier in this loop stay, so they are committed before the error goes on.
      // The catch is by reference and the throw is bare, so the caller gets the same error with
      // the longer message.
      e.message = "Index build failed: " + e.message;
      Commit();
      throw;
    }
  }
  Commit();
  Value r = Value::Document();
  r.Set("numIndexesBefore", Value::Int32(static_cast<std::int32_t>(before)));
  r.Set("numIndexesAfter", Value::Int32(static_cast<std::int32_t>(c.indexes.size() + 1)));
  r.Set("createdCollectionAutomatically", Value::Bool(created_coll));
  if (before == c.indexes.size() + 1) r.Set("note", Value::Str("all indexes already exist"));
  return Ok(std::move(r));
}

Value Commands::ListIndexes(const Value& cmd, const std::string& db) {
  std::string coll = CollName(cmd, "listIndexes");
  std::vector<Value> defs;
  {
    std::shared_lock lock(store_.mu);
    Collection* c = store_.Get(db, coll);
    // A missing collection is an error here, unlike in find, which answers with an empty batch.
    if (!c) Fail(26, "ns does not exist: " + db + "." + coll);
    defs.push_back(IdIndexDefinition());
    for (const auto& i : c->indexes) defs.push_back(i.Definition());
  }
  return CursorReply(db, coll, std::move(defs), INT32_MAX, false);
}

Value Commands::DropIndexes(const Value& cmd, const std::string& db) {
  // The command goes by two names, and the one present in the document holds the collection name.
  std::string coll = CollName(cmd, cmd.Get("dropIndexes") ? "dropIndexes" : "deleteIndexes");
  const Value* which = cmd.Get("index");
  if (!which) Fail(2, "dropIndexes needs an index");
  std::unique_lock lock(store_.mu);
  Collection* c = store_.Get(db, coll);
  if (!c) Fail(26, "ns not found " + db + "." + coll);
  std::int32_t was = static_cast<std::int32_t>(c->indexes.size() + 1);
  std::vector<std::string> names;
  if (which->type == Type::String && which->s == "*") {
    // The _id index is not in this list, so "*" leaves it in place.
    for (const auto& i : c->indexes) names.push_back(i.name);
  } else if (which->type == Type::String) {
    names.push_back(which->s);
  } else if (which->IsArray()) {
    for (const auto& e : which->doc) names.push_back(e.value.s);
  } else if (which->IsDoc()) {
    auto it = std::find_if(c->indexes.begin(), c->indexes.end(),
                           [&](const Index& i) { return ToBytes(i.key) == ToBytes(*which); });
    if (it == c->indexes.end()) Fail(27, "can't find index with key: " + Show(*which));
    names.push_back(it->name);
  }
  // All names are checked before the first index is dropped, so an unknown name or "_id_" leaves
  // every index standing.
  for (const auto& n : names) {
    if (n == "_id_") Fail(72, "cannot drop _id index");
    if (!c->FindIndex(n)) Fail(27, "index not found with name [" + n + "]");
  }
  for (const auto& n : names) store_.DropIndex(*c, n);
  Commit();
  Value r = Value::Document();
  r.Set("nIndexesWas", Value::Int32(was));
  return Ok(std::move(r));
}

Value Commands::CollMod(const Value& cmd, const std::string& db) {
  std::string coll = CollName(cmd, "collMod");
  const Value empty = Value::Document();
  const Value& def = DocArg(cmd, "index", empty);
  std::unique_lock lock(store_.mu);
  Collection* c = store_.Get(db, coll);
  if (!c) Fail(26, "ns does not exist: " + db + "." + coll);
  Value r = Value::Document();
  // Without an index part there is nothing to change, and the command simply succeeds.
  if (def.doc.empty()) return Ok(std::move(r));
  Index* index = nullptr;
  if (const Value* name = def.Get("name")) index = c->FindIndex(name->s);
  // If both a name and a key pattern are given and the pattern finds an index, that index is used
  // whatever the name says.
  if (const Value* key = def.Get("keyPattern")) {
    for (auto& i : c->indexes) {
      if (ToBytes(i.key) == ToBytes(*key)) index = &i;
    }
  }
  if (!index) Fail(27, "cannot find index " + Show(def) + " for ns " + db + "." + coll);
  if (const Value* e = def.Get("expireAfterSeconds")) {
    auto secs = e->Integer();
    if (!secs || *secs < 0) Fail(2, "expireAfterSeconds must be a non-negative number");
    // Only an index that already has an expiry can get a new one; an ordinary index is not turned
    // into an expiring one here.
    if (!index->expire_after) Fail(2, "no expireAfterSeconds field to update");
    // The old value goes into the reply before SetExpiry is called with the new one.
    r.Set("expireAfterSeconds_old", Value::Int64(*index->expire_after));
    r.Set("expireAfterSeconds_new", Value::Int64(*secs));
    store_.SetExpiry(*c, *index, *secs);
    Commit();
  }
  return Ok(std::move(r));
}

}  // namespace kova::tools::devdb
