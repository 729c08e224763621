#pragma once
// The commands devdb answers: one command document in, one reply document out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/logger/logger.h"
#include "tools/devdb/scram.h"
#include "tools/devdb/store.h"
#include "tools/devdb/value.h"

namespace kova::tools::devdb {

struct Options {
  std::string bind = "127.0.0.1";
  int port = 27017;
  std::string dbpath;
  int ttl_monitor_sec = 60;
  int cursor_timeout_sec = 600;
  std::string root_user;
  std::string root_password;
  std::string replset = "rs0";
  int max_connections = 1024;         // more are closed as soon as they are accepted
  int idle_unauthenticated_sec = 60;  // a connection that has not signed in is dropped after this
  int scram_iterations = 0;           // of the keys of users it creates; 0: MongoDB's 10000 and 15000
};

// The state of one client connection.
struct Session {
  std::int64_t connection_id = 0;
  bool authenticated = false;
  std::string user;
  std::string user_db;
  Value roles = Value::Array();
  std::optional<ScramConversation> conversation;
  std::string conversation_db;
};

struct Cursor {
  std::string db;
  std::string coll;
  std::deque<Value> docs;
  // Change streams.
  bool change = false;
  std::uint64_t generation = 0;  // of the feed when the stream was opened
  std::uint64_t position = 0;
  bool lookup = false;
  bool invalidated = false;
  std::vector<Value> stages;
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
  bool busy = false;
};

class Commands {
 public:
  Commands(Store& store, const Options& options, logger::LoggerPtr log, std::string me);

  // Runs one command on database `db`; errors become error replies.
  Value Run(Session& session, const Value& cmd, const std::string& db);
  // Closes cursors unused for longer than the cursor time-out.
  void ReapCursors();

 private:
  Value Dispatch(Session& session, const std::string& name, const Value& cmd, const std::string& db);
  void Authorize(const Session& session, const std::string& name, const Value& cmd, const std::string& db);

  Value Hello(Session& session, const Value& cmd, bool legacy);
  Value SaslStart(Session& session, const Value& cmd, const std::string& db);
  Value SaslContinue(Session& session, const Value& cmd);
  Value CreateUser(const Value& cmd, const std::string& db);
  Value UpdateUser(const Value& cmd, const std::string& db);
  Value DropUser(const Value& cmd, const std::string& db);
  Value UsersInfo(const Value& cmd, const std::string& db);

  Value Insert(const Value& cmd, const std::string& db);
  Value Update(const Value& cmd, const std::string& db);
  Value Delete(const Value& cmd, const std::string& db);
  Value Find(const Value& cmd, const std::string& db);
  Value Count(const Value& cmd, const std::string& db);
  Value Aggregate(const Value& cmd, const std::string& db);
  Value GetMore(const Value& cmd, const std::string& db);
  Value KillCursors(const Value& cmd);
  Value ListDatabases(const Value& cmd);
  Value ListCollections(const Value& cmd, const std::string& db);
  Value Create(const Value& cmd, const std::string& db);
  Value Drop(const Value& cmd, const std::string& db);
  Value DropDatabase(const std::string& db);
  Value CreateIndexes(const Value& cmd, const std::string& db);
  Value ListIndexes(const Value& cmd, const std::string& db);
  Value DropIndexes(const Value& cmd, const std::string& db);
  Value CollMod(const Value& cmd, const std::string& db);
  Value DropChangeHistory();
  Value FailNext(const Value& cmd);
  // True once for the first command that a pending refusal names; that refusal is then spent.
  bool TakeRefusal(const std::string& name, const Value& cmd, const std::string& db);

  Value OpenChangeStream(const Value& cmd, const std::string& db, const std::string& coll, const Value& pipeline);
  Value ChangeBatch(std::int64_t id, Cursor& cursor, std::size_t batch, std::chrono::milliseconds wait, bool first);
  Value EventDoc(const Cursor& cursor, const ChangeEvent& ev);
  // Keeps the rest of `docs` past the first batch in a new cursor; returns the cursor document.
  Value CursorReply(const std::string& db, const std::string& coll, std::vector<Value> docs, std::size_t batch,
                    bool single);
  std::int64_t AddCursor(std::shared_ptr<Cursor> cursor);
  std::shared_ptr<Cursor> TakeCursor(std::int64_t id);
  void ReleaseCursor(std::int64_t id, const std::shared_ptr<Cursor>& cursor, bool keep);
  // Matching documents of a collection, in natural order (the _id index serves an _id equality).
  std::vector<Value> Scan(Collection& c, const Value& filter, std::size_t stop_after);
  void Commit();

  Store& store_;
  Options options_;
  logger::LoggerPtr log_;
  std::string me_;
  std::mutex cursors_mu_;
  std::map<std::int64_t, std::shared_ptr<Cursor>> cursors_;
  std::atomic<std::int64_t> next_cursor_{0};
  struct Refusal {
    std::string command;
    std::string on;  // the command's first value (a collection or user name); empty for any
    std::string db;  // empty for any
  };
  std::mutex refusals_mu_;
  std::vector<Refusal> refusals_;
};

}  // namespace kova::tools::devdb
