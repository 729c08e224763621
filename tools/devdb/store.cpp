/*
 * Keeps databases, collections, indexes and users in memory and makes them durable through a
 * journal. Each change updates memory, adds a journal record and, for document changes and drops,
 * queues a change event; Commit then flushes the journal and passes the events to the feed. Open
 * replays the records through Apply, which calls the same methods as live changes do, and then
 * rewrites the journal as a compact snapshot. The methods take no lock themselves, so once threads
 * run the caller must hold the store's mutex, exclusively for changes, and call Commit before
 * releasing it.
 */
#include "tools/devdb/store.h"

#include <openssl/rand.h>

#include <filesystem>
#include <set>

#include "tools/devdb/errors.h"
#include "tools/devdb/matcher.h"

namespace kova::tools::devdb {

namespace {

Value NewUuid() {
  std::string bytes(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), 16);
  return Value::Binary(bytes, 4);
}

// The start of every journal record. The "op" text is what Apply branches on, so a new kind of
// record needs a branch there too.
Value Rec(const char* op, const std::string& db) {
  Value r = Value::Document();
  r.Set("op", Value::Str(op));
  r.Set("db", Value::Str(db));
  return r;
}

Value Rec(const char* op, const Collection& c) {
  Value r = Rec(op, c.db);
  r.Set("coll", Value::Str(c.name));
  return r;
}

Value KeysValue(const ScramKeys& k) {
  Value v = Value::Document();
  v.Set("salt", Value::Binary(k.salt));
  v.Set("iterations", Value::Int32(k.iterations));
  v.Set("storedKey", Value::Binary(k.stored_key));
  v.Set("serverKey", Value::Binary(k.server_key));
  return v;
}

// The reverse of KeysValue. Missing fields keep their defaults, and a null pointer gives an empty
// key set.
ScramKeys KeysFrom(const Value* v) {
  ScramKeys k;
  if (!v) return k;
  auto text = [&](const char* key) {
    const Value* f = v->Get(key);
    return f ? f->s : std::string();
  };
  k.salt = text("salt");
  k.stored_key = text("storedKey");
  k.server_key = text("serverKey");
  if (const Value* i = v->Get("iterations")) k.iterations = static_cast<int>(i->i);
  return k;
}

Value UserRecord(const User& u) {
  Value r = Rec("user", u.db);
  r.Set("user", Value::Str(u.name));
  r.Set("roles", u.roles);
  r.Set("sha1", KeysValue(u.creds.sha1));
  r.Set("sha256", KeysValue(u.creds.sha256));
  return r;
}

// The caller passes the last sequence number because Commit records a number that the feed has yet
// to reach.
Value FeedRecord(ChangeFeed& feed, std::uint64_t last) {
  Value r = Rec("feed", "");
  r.Set("generation", Value::Int64(static_cast<std::int64_t>(feed.Generation())));
  r.Set("last", Value::Int64(static_cast<std::int64_t>(last)));
  return r;
}

Value IndexRecord(const Collection& c, const Index& index) {
  Value r = Rec("index", c);
  r.Set("def", index.Definition());
  return r;
}

// Reads back what Index::Definition writes. The entries start empty and are filled by AddIndex.
Index IndexFromDefinition(const Value& def) {
  Index index;
  if (const Value* v = def.Get("name")) index.name = v->s;
  if (const Value* v = def.Get("key")) index.key = *v;
  if (const Value* v = def.Get("unique")) index.unique = v->Truthy();
  if (const Value* v = def.Get("expireAfterSeconds")) index.expire_after = v->Integer();
  return index;
}

const std::string& Str(const Value& rec, const char* key) {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string empty;
  const Value* v = rec.Get(key);
  return v ? v->s : empty;
}

}  // namespace

Value Index::Definition() const {
  Value s = Value::Document();
  s.Set("v", Value::Int32(2));
  s.Set("key", key);
  s.Set("name", Value::Str(name));
  if (unique) s.Set("unique", Value::Bool(true));
  // Written only when set, so that an index without expiry reads back as one without expiry and
  // not as one of zero seconds.
  if (expire_after) s.Set("expireAfterSeconds", Value::Int64(*expire_after));
  return s;
}

Index* Collection::FindIndex(const std::string& index_name) {
  for (auto& i : indexes) {
    if (i.name == index_name) return &i;
  }
  return nullptr;
}

std::optional<std::uint64_t> Collection::ById(const Value& id) const {
  // ids maps the encoded _id to the internal record number under which docs holds the document.
  auto it = ids.find(KeyOf(id));
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

void DuplicateKey(const Collection& c, const Index* index, const Value& doc) {
  // A null index stands for the built-in _id index. Does not return: it throws error 11000 with
  // the pattern and the offending values attached, showing missing fields as null.
  Value pattern = index ? index->key : Value::Document();
  if (!index) pattern.Set("_id", Value::Int32(1));
  Value key_value = Value::Document();
  for (const auto& f : pattern.doc) {
    const Value* v = Lookup(doc, SplitPath(f.key));
    key_value.Set(f.key, v ? *v : Value::Null());
  }
  CommandError err{11000, "E11000 duplicate key error collection: " + c.Ns() + " index: " +
                              (index ? index->name : std::string("_id_")) + " dup key: " + Show(key_value)};
  err.extra.Set("keyPattern", pattern);
  err.extra.Set("keyValue", key_value);
  throw err;
}

errors::error Store::Open(const std::string& dir) {
  // An empty directory name leaves journaling_ off, and the store lives in memory only.
  if (dir.empty()) return nullptr;
  std::error_code ec;
  // True only when a directory was created, so the permissions of an existing one are left alone.
  if (std::filesystem::create_directories(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  if (ec) return errors::New("data directory " + dir + ": " + ec.message());
  // Holds back change events while old records are applied, as they describe history and not new
  // changes.
  replaying_ = true;
  errors::error err = devdb::Journal::Read(dir, [&](const Value& rec) {
    try {
      Apply(rec);
    } catch (const CommandError&) {
      // A record that no longer applies (it was refused when first made) is skipped.
    }
  });
  replaying_ = false;
  if (err) return err;
  // Replaces the replayed history with the records that rebuild the present state. Journaling
  // starts only after this succeeds.
  if (errors::error e = journal_.Rewrite(dir, Snapshot())) return e;
  journaling_ = true;
  return nullptr;
}

void Store::Apply(const Value& rec) {
  const std::string& op = Str(rec, "op");
  const std::string& db = Str(rec, "db");
  const std::string& coll = Str(rec, "coll");
  if (op == "feed") {
    const Value* generation = rec.Get("generation");
    const Value* last = rec.Get("last");
    if (generation && last)
      feed_.Restore(static_cast<std::uint64_t>(generation->i), static_cast<std::uint64_t>(last->i));
  } else if (op == "create") {
    Collection& c = Ensure(db, coll);
    // Ensure gives a new collection a fresh UUID, so the recorded one is put back to keep its
    // identity across restarts.
    if (const Value* u = rec.Get("uuid")) c.uuid = *u;
  } else if (op == "put") {
    Collection& c = Ensure(db, coll);
    const Value& doc = *rec.Get("doc");
    // Inserts and updates are both journaled as the full document, so whether the _id already
    // exists decides which one this is.
    if (auto rid = c.ById(*doc.Get("_id"))) {
      Replace(c, *rid, doc, UpdateDescription{});
    } else {
      Insert(c, doc);
    }
  } else if (op == "del") {
    if (Collection* c = Get(db, coll)) {
      if (auto rid = c->ById(*rec.Get("id"))) Remove(*c, *rid);
    }
  } else if (op == "drop") {
    DropCollection(db, coll);
  } else if (op == "dropdb") {
    DropDatabase(db);
  } else if (op == "index") {
    Collection& c = Ensure(db, coll);
    Index index = IndexFromDefinition(*rec.Get("def"));
    if (Index* old = c.FindIndex(index.name)) {
      // SetExpiry journals the whole definition again, so a record for a known name can only
      // change the expiry.
      old->expire_after = index.expire_after;
    } else {
      AddIndex(c, std::move(index));
    }
  } else if (op == "unindex") {
    if (Collection* c = Get(db, coll)) DropIndex(*c, Str(rec, "name"));
  } else if (op == "user") {
    User u{db, Str(rec, "user"), *rec.Get("roles"),
           Credentials{KeysFrom(rec.Get("sha1")), KeysFrom(rec.Get("sha256"))}};
    PutUser(std::move(u));
  } else if (op == "unuser") {
    DropUser(db, Str(rec, "user"));
  }
}

std::vector<Value> Store::Snapshot() {
  // The order matters on replay: a collection comes before its contents, and its indexes come
  // before its documents, so each put fills the index entries as it is applied.
  std::vector<Value> out{FeedRecord(feed_, feed_.LastSeq())};
  for (const auto& [db, colls] : dbs_) {
    for (const auto& [name, c] : colls) {
      Value create = Rec("create", *c);
      create.Set("uuid", c->uuid);
      out.push_back(std::move(create));
      for (const auto& i : c->indexes) out.push_back(IndexRecord(*c, i));
      for (const auto& [rid, doc] : c->docs) {
        Value put = Rec("put", *c);
        put.Set("doc", doc);
        out.push_back(std::move(put));
      }
    }
  }
  for (const auto& [key, u] : users_) out.push_back(UserRecord(u));
  return out;
}

void Store::Journal(const Value& rec) {
  if (Journaling()) journal_.Add(rec);
}

errors::error Store::Commit() {
  errors::error err;
  if (journaling_) {
    // Records the number the feed will have reached after the queued events: at 40 with 3 waiting
    // it writes 43. A restart then does not hand out these numbers again.
    if (!unpublished_.empty()) journal_.Add(FeedRecord(feed_, feed_.LastSeq() + unpublished_.size()));
    err = journal_.Flush();
  }
  // Events reach the feed only after the flush has been attempted.
  for (auto& ev : unpublished_) feed_.Append(std::move(ev));
  unpublished_.clear();
  return err;
}

void Store::DropHistory() {
  feed_.DropHistory();
  // Written after the feed has dropped its history, so the record carries the resulting generation
  // and number.
  if (Journaling()) journal_.Add(FeedRecord(feed_, feed_.LastSeq()));
}

void Store::Event(Collection& c, const std::string& op, const Value& id, Value full, Value desc) {
  if (replaying_) return;
  ChangeEvent ev;
  ev.db = c.db;
  ev.coll = c.name;
  ev.op = op;
  ev.key.Set("_id", id);
  ev.full = std::move(full);
  ev.description = std::move(desc);
  // Only queued here; Commit hands it to the feed.
  unpublished_.push_back(std::move(ev));
}

Collection* Store::Get(const std::string& db, const std::string& coll) {
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return nullptr;
  auto c = d->second.find(coll);
  return c == d->second.end() ? nullptr : c->second.get();
}

Collection& Store::Ensure(const std::string& db, const std::string& coll) {
  // An existing collection is returned before the name checks, which therefore apply to new names
  // alone.
  if (Collection* c = Get(db, coll)) return *c;
  if (db.empty() || coll.empty() || coll.find('$') != std::string::npos ||
      db.find_first_of("/\\. \"$") != std::string::npos) {
    Fail(73, "Invalid namespace specified '" + db + "." + coll + "'");
  }
  auto c = std::make_unique<Collection>();
  c->db = db;
  c->name = coll;
  c->uuid = NewUuid();
  Value rec = Rec("create", *c);
  rec.Set("uuid", c->uuid);
  Journal(rec);
  auto& slot = dbs_[db][coll];
  // The map holds a pointer, so references to a Collection stay valid while other collections are
  // added.
  slot = std::move(c);
  return *slot;
}

std::vector<std::string> Store::KeysOf(const Index& index, const Value& doc) const {
  // Gives the entries a document has in an index. With a single field, an array yields one key per
  // distinct element: [1, 1, 2] gives two keys. A missing field counts as null, so two documents
  // without it collide in a unique index.
  if (index.key.doc.size() == 1) {
    const Value* v = Lookup(doc, SplitPath(index.key.FirstKey()));
    if (v && v->IsArray() && !v->doc.empty()) {
      std::set<std::string> keys;
      for (const auto& e : v->doc) keys.insert(KeyOf(e.value));
      return {keys.begin(), keys.end()};
    }
    return {KeyOf(v ? *v : Value::Null())};
  }
  std::string key;
  for (const auto& f : index.key.doc) {
    const Value* v = Lookup(doc, SplitPath(f.key));
    // With several fields, the values are joined into one key with a separator after each, and an
    // array counts as a single value.
    key += KeyOf(v ? *v : Value::Null()) + '\x04';
  }
  return {key};
}

void Store::CheckUnique(Collection& c, const Value& doc, std::optional<std::uint64_t> self) {
  for (const auto& index : c.indexes) {
    if (!index.unique) continue;
    for (const auto& k : KeysOf(index, doc)) {
      auto it = index.entries.find(k);
      // self is the record being replaced; its own entries are no conflict, so an update may keep
      // a unique value.
      if (it != index.entries.end() && (!self || it->second != *self)) DuplicateKey(c, &index, doc);
    }
  }
}

void Store::IndexDoc(Collection& c, std::uint64_t rid, const Value& doc, bool add) {
  for (auto& index : c.indexes) {
    // Only unique indexes keep entries; for the others there is nothing to maintain.
    if (!index.unique) continue;
    for (const auto& k : KeysOf(index, doc)) {
      if (add) {
        index.entries[k] = rid;
      } else {
        // Erases by key alone, relying on CheckUnique having ensured that the entry belongs to
        // this document.
        index.entries.erase(k);
      }
    }
  }
}

namespace {
void CheckDepth(const Value& doc) {
  if (Depth(doc) > kMaxStoredDepth) {
    Fail(15, "Document exceeds maximum nested depth of " + std::to_string(kMaxStoredDepth));
  }
}
}  // namespace

void Store::Insert(Collection& c, Value doc) {
  CheckDepth(doc);
  const Value* id = doc.Get("_id");
  if (!id) {
    // Puts the generated _id first. The insertion may move the fields, so the pointer is fetched
    // again.
    doc.doc.insert(doc.doc.begin(), Field{"_id", Value::NewObjectId()});
    id = doc.Get("_id");
  }
  if (id->IsArray() || id->type == Type::Regex) Fail(2, std::string("can't use an ") + TypeName(id->type) + " for _id");
  std::string key = KeyOf(*id);
  if (c.ids.count(key)) DuplicateKey(c, nullptr, doc);
  // All the checks come before the first change, so a refused document leaves the collection, the
  // journal and the events untouched.
  CheckUnique(c, doc, std::nullopt);
  std::uint64_t rid = c.next++;
  c.ids.emplace(key, rid);
  IndexDoc(c, rid, doc, true);
  if (Journaling()) {
    Value rec = Rec("put", c);
    rec.Set("doc", doc);
    Journal(rec);
  }
  // id points into doc, which the next statement moves away.
  Value id_copy = *id;
  auto& stored = c.docs.emplace(rid, std::move(doc)).first->second;
  Event(c, "insert", id_copy, stored, Value::Null());
}

void Store::Replace(Collection& c, std::uint64_t rid, Value doc, const UpdateDescription& desc) {
  CheckDepth(doc);
  Value& old = c.docs.at(rid);
  // The record's _id must not change here, as ids is not updated. The checks again precede any
  // change.
  CheckUnique(c, doc, rid);
  // Old entries go before new ones are added. In the reverse order, a value present in both
  // versions would lose its entry.
  IndexDoc(c, rid, old, false);
  IndexDoc(c, rid, doc, true);
  old = std::move(doc);
  if (Journaling()) {
    Value rec = Rec("put", c);
    rec.Set("doc", old);
    Journal(rec);
  }
  if (desc.replaced) {
    Event(c, "replace", *old.Get("_id"), old, Value::Null());
    return;
  }
  Value d = Value::Document();
  d.Set("updatedFields", desc.updated);
  Value removed = Value::Array();
  for (const auto& r : desc.removed) removed.Push(Value::Str(r));
  d.Set("removedFields", std::move(removed));
  d.Set("truncatedArrays", Value::Array());
  Event(c, "update", *old.Get("_id"), Value::Null(), std::move(d));
}

void Store::Remove(Collection& c, std::uint64_t rid) {
  auto it = c.docs.find(rid);
  if (it == c.docs.end()) return;
  // Copied because the document is erased before the journal record and the event are built.
  Value id = *it->second.Get("_id");
  IndexDoc(c, rid, it->second, false);
  c.ids.erase(KeyOf(id));
  c.docs.erase(it);
  Value rec = Rec("del", c);
  rec.Set("id", id);
  Journal(rec);
  Event(c, "delete", id, Value::Null(), Value::Null());
}

void Store::DropCollection(const std::string& db, const std::string& coll) {
  Collection* c = Get(db, coll);
  if (!c) return;
  // Uses the collection, so it must come before the erase that destroys it.
  Journal(Rec("drop", *c));
  if (!replaying_) {
    ChangeEvent ev;
    ev.db = db;
    ev.coll = coll;
    ev.op = "drop";
    unpublished_.push_back(std::move(ev));
  }
  dbs_[db].erase(coll);
  // A database exists only as long as it has a collection.
  if (dbs_[db].empty()) dbs_.erase(db);
}

void Store::DropDatabase(const std::string& db) {
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return;
  // The names are copied first, because DropCollection erases from the map that would otherwise be
  // iterated.
  std::vector<std::string> names;
  for (const auto& [name, c] : d->second) names.push_back(name);
  for (const auto& n : names) DropCollection(db, n);
}

void Store::AddIndex(Collection& c, Index index) {
  if (index.unique) {
    for (const auto& [rid, doc] : c.docs) {
      for (const auto& k : KeysOf(index, doc)) {
        // A duplicate throws before the index is journaled or attached. Keys from one document are
        // distinct, so it cannot clash with itself.
        if (!index.entries.emplace(k, rid).second) DuplicateKey(c, &index, doc);
      }
    }
  }
  Journal(IndexRecord(c, index));
  c.indexes.push_back(std::move(index));
}

void Store::DropIndex(Collection& c, const std::string& name) {
  std::erase_if(c.indexes, [&](const Index& i) { return i.name == name; });
  Value rec = Rec("unindex", c);
  rec.Set("name", Value::Str(name));
  Journal(rec);
}

void Store::SetExpiry(Collection& c, Index& index, std::int64_t seconds) {
  index.expire_after = seconds;
  // Apply finds the index by its name and takes over only the new expiry.
  Journal(IndexRecord(c, index));
}

// An array counts by its earliest date. A value without any date gives nullopt, and the document
// does not expire.
static std::optional<std::int64_t> EarliestDate(const Value* v) {
  if (!v) return std::nullopt;
  if (v->type == Type::Date) return v->i;
  std::optional<std::int64_t> best;
  if (v->IsArray()) {
    for (const auto& e : v->doc) {
      if (e.value.type == Type::Date && (!best || e.value.i < *best)) best = e.value.i;
    }
  }
  return best;
}

std::size_t Store::Expire(std::int64_t now_ms) {
  std::size_t removed = 0;
  for (auto& [db, colls] : dbs_) {
    for (auto& [name, c] : colls) {
      for (const auto& index : c->indexes) {
        if (!index.expire_after || index.key.doc.size() != 1) continue;
        auto path = SplitPath(index.key.FirstKey());
        // Collected first, since Remove erases from the docs map being walked.
        std::vector<std::uint64_t> expired;
        for (const auto& [rid, doc] : c->docs) {
          auto at = EarliestDate(Lookup(doc, path));
          // Dates are in milliseconds and the expiry is in seconds: a date of 1000000 with an
          // expiry of 60 is due once now_ms reaches 1060000.
          if (at && *at + *index.expire_after * 1000 <= now_ms) expired.push_back(rid);
        }
        for (auto rid : expired) Remove(*c, rid);
        // Documents removed for one index are gone when the next is scanned, so none is counted
        // twice.
        removed += expired.size();
      }
    }
  }
  return removed;
}

const User* Store::FindUser(const std::string& db, const std::string& name) const {
  auto it = users_.find(db + "." + name);
  return it == users_.end() ? nullptr : &it->second;
}

void Store::PutUser(User user) {
  // Journaled before the move below empties the user. An existing user of the same name is
  // replaced.
  Journal(UserRecord(user));
  std::string key = user.db + "." + user.name;
  users_[key] = std::move(user);
}

void Store::DropUser(const std::string& db, const std::string& name) {
  users_.erase(db + "." + name);
  Value rec = Rec("unuser", db);
  rec.Set("user", Value::Str(name));
  Journal(rec);
}

}  // namespace kova::tools::devdb
