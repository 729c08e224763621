#pragma once
// The in-memory catalog: databases, collections with their indexes, users. Every change is
// journalled (when a data directory is set) and reported to the change feed. Callers hold
// `mu` (shared to read, exclusive to write) and call Commit before replying to a write.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/errors/errors.h"
#include "tools/devdb/changes.h"
#include "tools/devdb/journal.h"
#include "tools/devdb/scram.h"
#include "tools/devdb/updater.h"
#include "tools/devdb/value.h"

namespace kova::tools::devdb {

struct Index {
  std::string name;
  Value key = Value::Document();  // {field: 1, ...}
  bool unique = false;
  std::optional<std::int64_t> expire_after;                // seconds
  std::unordered_map<std::string, std::uint64_t> entries;  // unique keys -> record id

  Value Definition() const;
};

struct Collection {
  std::string db;
  std::string name;
  Value uuid;
  std::map<std::uint64_t, Value> docs;  // record id -> document, in insertion order
  std::unordered_map<std::string, std::uint64_t> ids;
  std::vector<Index> indexes;  // besides "_id_"
  std::uint64_t next = 1;

  std::string Ns() const { return db + "." + name; }
  Index* FindIndex(const std::string& name);
  // The record id of the document with this _id.
  std::optional<std::uint64_t> ById(const Value& id) const;
};

struct User {
  std::string db;
  std::string name;
  Value roles = Value::Array();  // [{role, db}]
  Credentials creds;
};

// A reader-writer lock that spins briefly before sleeping: the sections it guards are short, and
// waking a sleeping thread costs more than they do.
class StoreMutex {
 public:
  void lock() {
    for (int k = 0; k < kSpins; ++k) {
      if (mu_.try_lock()) return;
      Pause();
    }
    mu_.lock();
  }
  void unlock() { mu_.unlock(); }
  bool try_lock() { return mu_.try_lock(); }
  void lock_shared() {
    for (int k = 0; k < kSpins; ++k) {
      if (mu_.try_lock_shared()) return;
      Pause();
    }
    mu_.lock_shared();
  }
  void unlock_shared() { mu_.unlock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }

 private:
  static constexpr int kSpins = 2000;
  static void Pause() { __builtin_ia32_pause(); }
  std::shared_mutex mu_;
};

class Store {
 public:
  StoreMutex mu;

  // Replays and compacts the journal of `dir`; an empty dir keeps nothing.
  errors::error Open(const std::string& dir);

  Collection* Get(const std::string& db, const std::string& coll);
  Collection& Ensure(const std::string& db, const std::string& coll);
  const std::map<std::string, std::map<std::string, std::unique_ptr<Collection>>>& Databases() const { return dbs_; }

  // Adds "_id" when missing. Throws 11000 on a duplicate key.
  void Insert(Collection& c, Value doc);
  // Stores the new version of a document; `desc` tells the change event what changed.
  void Replace(Collection& c, std::uint64_t rid, Value doc, const UpdateDescription& desc);
  void Remove(Collection& c, std::uint64_t rid);
  void DropCollection(const std::string& db, const std::string& coll);
  void DropDatabase(const std::string& db);

  // Throws 11000 when a unique index meets duplicates.
  void AddIndex(Collection& c, Index index);
  void DropIndex(Collection& c, const std::string& name);
  void SetExpiry(Collection& c, Index& index, std::int64_t seconds);
  // Removes documents whose expiring field lies past its index's limit; returns how many.
  std::size_t Expire(std::int64_t now_ms);

  const User* FindUser(const std::string& db, const std::string& name) const;
  const std::map<std::string, User>& Users() const { return users_; }
  void PutUser(User user);
  void DropUser(const std::string& db, const std::string& name);

  // Writes the journal records of this command, with the feed's high-water mark, then publishes
  // its change events; call before replying, with `mu` held.
  errors::error Commit();

  ChangeFeed& feed() { return feed_; }
  // Forgets the change history (journalled with the feed's new generation); with `mu` held.
  void DropHistory();

 private:
  void Apply(const Value& rec);
  std::vector<Value> Snapshot();
  std::vector<std::string> KeysOf(const Index& index, const Value& doc) const;
  void CheckUnique(Collection& c, const Value& doc, std::optional<std::uint64_t> self);
  void IndexDoc(Collection& c, std::uint64_t rid, const Value& doc, bool add);
  void Journal(const Value& rec);
  bool Journaling() const { return journaling_ && !replaying_; }
  void Event(Collection& c, const std::string& op, const Value& id, Value full, Value desc);

  std::map<std::string, std::map<std::string, std::unique_ptr<Collection>>> dbs_;
  std::map<std::string, User> users_;  // "db.name"
  devdb::Journal journal_;
  bool journaling_ = false;
  bool replaying_ = false;
  ChangeFeed feed_;
  std::vector<ChangeEvent> unpublished_;  // events of the command not yet committed
};

// The 11000 error for a key already present.
[[noreturn]] void DuplicateKey(const Collection& c, const Index* index, const Value& doc);

}  // namespace kova::tools::devdb
