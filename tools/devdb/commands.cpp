/*
 * Takes one command document, checks that the session may run it and passes it to the handler for
 * its name. Run is the way in: it refuses transactions, calls Authorize, gives an injected refusal
 * its turn and then calls Dispatch. Handlers report trouble by throwing CommandError, which Run
 * turns into an error reply. SaslStart and SaslContinue build up the login in the session, and
 * Hello can begin it early. The user commands read the store under a shared lock and change it
 * under an exclusive one, which they hold until Commit returns.
 */
#include "tools/devdb/commands.h"

#include <openssl/rand.h>

#include <set>

#include "tools/devdb/errors.h"

namespace kova::tools::devdb {

namespace {

// The right a command asks for. None is open before login, and once users exist Root is met only
// by the root role on admin.
enum class Need { None, Read, Write, UserAdmin, Root };

// A name in none of the sets needs Read, unknown names included, so a new command with a stronger
// need has to be listed here.
Need NeedOf(const std::string& name) {
  static const std::set<std::string> kNone = {"hello",       "ismaster",  "isMaster",  "ping",
                                              "buildInfo",   "buildinfo", "saslStart", "saslContinue",
                                              "endSessions", "logout",    "getnonce"};
  static const std::set<std::string> kWrite = {"insert", "update",        "delete",      "drop",   "dropDatabase",
                                               "create", "createIndexes", "dropIndexes", "collMod"};
  static const std::set<std::string> kUsers = {"createUser", "updateUser", "dropUser", "usersInfo"};
  if (kNone.count(name)) return Need::None;
  if (kWrite.count(name)) return Need::Write;
  if (kUsers.count(name)) return Need::UserAdmin;
  if (name == "devdbDropChangeHistory" || name == "devdbFailNext") return Need::Root;
  return Need::Read;
}

// Tests the strongest grants first. Writing roles are accepted before the Read case is reached, so
// they allow reading too. For example, readWrite on kova allows both in kova and nothing
// elsewhere, and readWrite on admin covers admin alone.
bool RoleGrants(const std::string& role, const std::string& role_db, Need need, const std::string& db) {
  // The AnyDatabase roles and root count only when they were granted on admin.
  bool any = role_db == "admin";
  if (role == "root" && any) return true;
  if (need == Need::Root) return false;
  if (need == Need::UserAdmin) {
    return (role == "userAdminAnyDatabase" && any) || ((role == "userAdmin" || role == "dbOwner") && role_db == db);
  }
  bool writes = role == "readWrite" || role == "dbOwner" || role == "dbAdmin";
  if ((role == "readWriteAnyDatabase" || role == "dbAdminAnyDatabase") && any) return true;
  if (writes && role_db == db) return true;
  if (need == Need::Read) return (role == "readAnyDatabase" && any) || (role == "read" && role_db == db);
  return false;
}

// A missing field and one of another type both read as empty, so callers need a single test for
// either.
std::string Str(const Value& cmd, const char* key) {
  const Value* v = cmd.Get(key);
  return v && v->type == Type::String ? v->s : std::string();
}

Value Ok(Value reply) {
  reply.Set("ok", Value::Double(1));
  return reply;
}

// Brings both accepted forms to one shape for RoleGrants: "read" given on kova becomes role "read"
// with db "kova". Role names are not checked here; one that RoleGrants does not know simply grants
// nothing.
Value Roles(const Value* given, const std::string& db) {
  Value roles = Value::Array();
  if (!given) return roles;
  if (!given->IsArray()) Fail(14, "\"roles\" must be an array");
  for (const auto& r : given->doc) {
    Value role = Value::Document();
    if (r.value.type == Type::String) {
      role.Set("role", r.value);
      role.Set("db", Value::Str(db));
    } else if (r.value.IsDoc() && r.value.Get("role") && r.value.Get("db")) {
      role.Set("role", *r.value.Get("role"));
      role.Set("db", *r.value.Get("db"));
    } else {
      Fail(2, "a role must be a name or a document with role and db");
    }
    roles.Push(std::move(role));
  }
  return roles;
}

std::string Password(const Value& cmd) {
  const Value* pwd = cmd.Get("pwd");
  if (!pwd || pwd->type != Type::String || pwd->s.empty()) Fail(2, "a non-empty \"pwd\" is required");
  return pwd->s;
}

}  // namespace

Commands::Commands(Store& store, const Options& options, logger::LoggerPtr log, std::string me)
    : store_(store), options_(options), log_(std::move(log)), me_(std::move(me)) {
  std::int64_t seed = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
  // The mask clears the sign and the top bits, and adding 1 rules out zero, which in a cursor
  // reply means there is nothing more to fetch. The random start makes it unlikely that an id from
  // an earlier run matches a new cursor.
  next_cursor_ = (seed & 0x3FFFFFFFFFFFLL) + 1;
}

Value Commands::Run(Session& session, const Value& cmd, const std::string& db) {
  // The command's name is its first key, so the order of fields in the document matters.
  std::string name = cmd.FirstKey();
  try {
    if (name.empty()) Fail(59, "no such command: ''");
    // The mere presence of these fields is enough, whatever they hold. The test precedes
    // authorization, so a client that has not logged in gets code 20 too.
    if (cmd.Get("startTransaction") || cmd.Get("autocommit") || name == "commitTransaction" ||
        name == "abortTransaction") {
      Fail(20, "Transactions are not supported by this server");
    }
    Authorize(session, name, cmd, db);
    // Comes after Authorize, so a call without rights does not use up a refusal, and before
    // Dispatch, so a refused command has changed nothing.
    if (TakeRefusal(name, cmd, db)) Fail(1, "injected failure of " + name);
    return Dispatch(session, name, cmd, db);
  } catch (const CommandError& e) {
    log_->Debugf("command {} on {} failed: {} {}", name, db, e.code, e.message);
    Value reply = Value::Document();
    reply.Set("ok", Value::Double(0));
    reply.Set("errmsg", Value::Str(e.message));
    reply.Set("code", Value::Int32(e.code));
    reply.Set("codeName", Value::Str(CodeName(e.code)));
    return reply;
  }
}

void Commands::Authorize(const Session& session, const std::string& name, const Value& cmd, const std::string& db) {
  Need need = NeedOf(name);
  if (need == Need::None) return;
  {
    // Held just for this look at the user list. The role check below works on the copy that login
    // placed in the session.
    std::shared_lock lock(store_.mu);
    if (store_.Users().empty()) return;  // no users: access control is off
  }
  if (!session.authenticated) Fail(13, "command " + name + " requires authentication");
  // Users may always change their own password and read their own record.
  if ((name == "updateUser" || name == "usersInfo") && db == session.user_db &&
      Str(cmd, name.c_str()) == session.user && !cmd.Get("roles")) {
    return;
  }
  for (const auto& r : session.roles.doc) {
    if (RoleGrants(Str(r.value, "role"), Str(r.value, "db"), need, db)) return;
  }
  // Shows only the first field, because the rest may hold a password or whole documents. That
  // field exists, as Run has already refused an empty name.
  Value shown = Value::Document();
  shown.doc.push_back(cmd.doc.front());
  Fail(13, "not authorized on " + db + " to execute command " + Show(shown));
}

// Only hello and the two login steps receive the session. The other handlers cannot tell who is
// calling and depend on Authorize having run.
Value Commands::Dispatch(Session& session, const std::string& name, const Value& cmd, const std::string& db) {
  log_->Debugf("conn{} {} on {}", session.connection_id, name, db);
  if (name == "hello") return Hello(session, cmd, false);
  if (name == "isMaster" || name == "ismaster") return Hello(session, cmd, true);
  if (name == "ping" || name == "endSessions" || name == "logout" || name == "refreshSessions" ||
      name == "killSessions") {
    return Ok(Value::Document());
  }
  if (name == "buildInfo" || name == "buildinfo") {
    Value r = Value::Document();
    // The version is given again as numbers in versionArray, and the size limit below is repeated
    // in Hello, so change each pair together.
    r.Set("version", Value::Str("6.0.0"));
    r.Set("gitVersion", Value::Str("devdb"));
    Value arr = Value::Array();
    for (int v : {6, 0, 0, 0}) arr.Push(Value::Int32(v));
    r.Set("versionArray", std::move(arr));
    r.Set("bits", Value::Int32(64));
    r.Set("maxBsonObjectSize", Value::Int32(16 * 1024 * 1024));
    return Ok(std::move(r));
  }
  if (name == "saslStart") return SaslStart(session, cmd, db);
  if (name == "saslContinue") return SaslContinue(session, cmd);
  if (name == "createUser") return CreateUser(cmd, db);
  if (name == "updateUser") return UpdateUser(cmd, db);
  if (name == "dropUser") return DropUser(cmd, db);
  if (name == "usersInfo") return UsersInfo(cmd, db);
  if (name == "insert") return Insert(cmd, db);
  if (name == "update") return Update(cmd, db);
  if (name == "delete") return Delete(cmd, db);
  if (name == "find") return Find(cmd, db);
  if (name == "count") return Count(cmd, db);
  if (name == "aggregate") return Aggregate(cmd, db);
  if (name == "getMore") return GetMore(cmd, db);
  if (name == "killCursors") return KillCursors(cmd);
  if (name == "listDatabases") return ListDatabases(cmd);
  if (name == "listCollections") return ListCollections(cmd, db);
  if (name == "create") return Create(cmd, db);
  if (name == "drop") return Drop(cmd, db);
  if (name == "dropDatabase") return DropDatabase(db);
  if (name == "createIndexes") return CreateIndexes(cmd, db);
  if (name == "listIndexes") return ListIndexes(cmd, db);
  if (name == "dropIndexes" || name == "deleteIndexes") return DropIndexes(cmd, db);
  if (name == "collMod") return CollMod(cmd, db);
  if (name == "devdbDropChangeHistory") return DropChangeHistory();
  if (name == "devdbFailNext") return FailNext(cmd);
  // An unknown name gets here only after passing Authorize, so a caller without rights sees code
  // 13 instead of 59.
  Fail(59, "no such command: '" + name + "'");
}

// The legacy form differs only in the name of the field that says this server takes writes.
Value Commands::Hello(Session& session, const Value& cmd, bool legacy) {
  Value r = Value::Document();
  if (cmd.Get("helloOk")) r.Set("helloOk", Value::Bool(true));
  r.Set(legacy ? "ismaster" : "isWritablePrimary", Value::Bool(true));
  r.Set("secondary", Value::Bool(false));
  // The reply describes a replica set with a single member that is its own primary.
  r.Set("setName", Value::Str(options_.replset));
  r.Set("setVersion", Value::Int32(1));
  Value hosts = Value::Array();
  // The same address goes into hosts, primary and me. Drivers drop a server whose me differs from
  // the address they know it by, so the three must agree.
  hosts.Push(Value::Str(me_));
  r.Set("hosts", std::move(hosts));
  r.Set("primary", Value::Str(me_));
  r.Set("me", Value::Str(me_));
  Value election;
  election.type = Type::ObjectId;
  // The length is given because the bytes contain zeros; without it the string would end at the
  // first one.
  election.s = std::string("\x7f\xff\xff\xff\0\0\0\0\0\0\0\x01", 12);
  r.Set("electionId", std::move(election));
  r.Set("maxBsonObjectSize", Value::Int32(16 * 1024 * 1024));
  r.Set("maxMessageSizeBytes", Value::Int32(48000000));
  r.Set("maxWriteBatchSize", Value::Int32(100000));
  auto now = std::chrono::system_clock::now().time_since_epoch();
  r.Set("localTime", Value::Date(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  r.Set("logicalSessionTimeoutMinutes", Value::Int32(30));
  r.Set("connectionId", Value::Int32(static_cast<std::int32_t>(session.connection_id)));
  r.Set("minWireVersion", Value::Int32(0));
  // Drivers choose features by this number. 17 belongs to server 6.0, so it has to move together
  // with the version in buildInfo.
  r.Set("maxWireVersion", Value::Int32(17));
  r.Set("readOnly", Value::Bool(false));
  std::string mechs_for = Str(cmd, "saslSupportedMechs");
  // Splits at the first dot, so a user name may contain dots itself: "admin.a.b" is user "a.b" in
  // admin. For an unknown user the field is left out of the reply.
  if (auto dot = mechs_for.find('.'); dot != std::string::npos) {
    // This lock has to end with its block, because SaslStart below locks the same mutex and one
    // thread must not lock it twice.
    std::shared_lock lock(store_.mu);
    if (store_.FindUser(mechs_for.substr(0, dot), mechs_for.substr(dot + 1))) {
      Value mechs = Value::Array();
      mechs.Push(Value::Str("SCRAM-SHA-1"));
      mechs.Push(Value::Str("SCRAM-SHA-256"));
      r.Set("saslSupportedMechs", std::move(mechs));
    }
  }
  if (const Value* def = cmd.Get("speculativeAuthenticate"); def && def->IsDoc()) {
    std::string db = Str(*def, "db").empty() ? "admin" : Str(*def, "db");
    try {
      Value started = SaslStart(session, *def, db);
      // The login reply is nested inside this one, which gets an "ok" of its own at the end.
      started.Erase("ok");
      r.Set("speculativeAuthenticate", std::move(started));
    } catch (const CommandError&) {
      session.conversation.reset();  // the client then authenticates the usual way
    }
  }
  return Ok(std::move(r));
}

Value Commands::SaslStart(Session& session, const Value& cmd, const std::string& db) {
  const Value* payload = cmd.Get("payload");
  if (!payload || (payload->type != Type::Binary && payload->type != Type::String))
    Fail(2, "saslStart needs a payload");
  // Replaces a conversation left unfinished, so a client can start over at any time.
  session.conversation.emplace();
  session.conversation_db = db;
  // The lookup copies the credentials while it holds the lock, as the user record may change or
  // vanish once the lock is gone. For an unknown user it passes on an empty optional.
  std::string first = session.conversation->Start(Str(cmd, "mechanism"), payload->s, [&](const std::string& user) {
    std::shared_lock lock(store_.mu);
    const User* u = store_.FindUser(db, user);
    return u ? std::optional<Credentials>(u->creds) : std::nullopt;
  });
  Value r = Value::Document();
  // A session holds one conversation at a time, so the id can be constant.
  r.Set("conversationId", Value::Int32(1));
  r.Set("done", Value::Bool(false));
  r.Set("payload", Value::Binary(first));
  return Ok(std::move(r));
}

Value Commands::SaslContinue(Session& session, const Value& cmd) {
  if (!session.conversation) Fail(17, "No SASL session state found");
  const Value* payload = cmd.Get("payload");
  Value r = Value::Document();
  r.Set("conversationId", Value::Int32(1));
  // Reached when the previous step accepted the proof but answered done: false. The session is
  // authenticated by then, and this exchange only closes the conversation.
  if (session.conversation->done()) {  // the client's empty last step
    session.conversation.reset();
    r.Set("done", Value::Bool(true));
    r.Set("payload", Value::Binary(""));
    return Ok(std::move(r));
  }
  std::string final_msg;
  try {
    final_msg = session.conversation->Continue(payload ? payload->s : std::string());
  } catch (const CommandError&) {
    // Logged before the reset, since the conversation is what holds the user name.
    log_->Infof("authentication failed for user {}@{}", session.conversation->user(), session.conversation_db);
    session.conversation.reset();
    throw;
  }
  {
    std::shared_lock lock(store_.mu);
    // Looked up again because the user may have been dropped since saslStart. The roles are copied
    // under the lock, and the session counts as authenticated only after this succeeds.
    const User* u = store_.FindUser(session.conversation_db, session.conversation->user());
    if (!u) Fail(18, "Authentication failed.");
    session.roles = u->roles;
  }
  session.authenticated = true;
  // Copied now because the conversation may be reset a few lines below.
  session.user = session.conversation->user();
  session.user_db = session.conversation_db;
  bool skip_empty = false;
  if (const Value* o = cmd.Get("options"); o && o->IsDoc()) skip_empty = o->Get("skipEmptyExchange") != nullptr;
  r.Set("done", Value::Bool(skip_empty));
  if (skip_empty) session.conversation.reset();
  r.Set("payload", Value::Binary(final_msg));
  return Ok(std::move(r));
}

Value Commands::CreateUser(const Value& cmd, const std::string& db) {
  std::string name = Str(cmd, "createUser");
  if (name.empty()) Fail(2, "User name must not be empty");
  // Deriving credentials takes thousands of hash rounds, so it is done before the lock is taken
  // and other commands are not held up meanwhile.
  User u{db, name, Roles(cmd.Get("roles"), db), MakeCredentials(name, Password(cmd), options_.scram_iterations)};
  std::unique_lock lock(store_.mu);
  // Tested under the exclusive lock that also covers the insertion, so two clients creating the
  // same user cannot both get through.
  if (store_.FindUser(db, name)) Fail(51003, "User \"" + name + "@" + db + "\" already exists");
  store_.PutUser(std::move(u));
  Commit();
  return Ok(Value::Document());
}

Value Commands::UpdateUser(const Value& cmd, const std::string& db) {
  std::string name = Str(cmd, "updateUser");
  std::optional<Credentials> creds;
  // Derived before locking, as in CreateUser, so the work is spent even if the user then turns out
  // not to exist.
  if (cmd.Get("pwd")) creds = MakeCredentials(name, Password(cmd), options_.scram_iterations);
  std::unique_lock lock(store_.mu);
  const User* old = store_.FindUser(db, name);
  if (!old) Fail(11, "Could not find user \"" + name + "\" for db \"" + db + "\"");
  // Changes a copy of the stored record, so whatever the command leaves out keeps its old value:
  // with only pwd given, the roles stay.
  User u = *old;
  if (creds) u.creds = *creds;
  // An empty array takes all roles away, whereas leaving the field out keeps them.
  if (cmd.Get("roles")) u.roles = Roles(cmd.Get("roles"), db);
  store_.PutUser(std::move(u));
  Commit();
  return Ok(Value::Document());
}

Value Commands::DropUser(const Value& cmd, const std::string& db) {
  std::string name = Str(cmd, "dropUser");
  std::unique_lock lock(store_.mu);
  // The test and the removal share one lock, so no other command can drop the user in between.
  if (!store_.FindUser(db, name)) Fail(11, "User '" + name + "@" + db + "' not found");
  store_.DropUser(db, name);
  Commit();
  return Ok(Value::Document());
}

Value Commands::UsersInfo(const Value& cmd, const std::string& db) {
  // Never null here, because this handler is chosen by the command's first key, which is
  // usersInfo.
  const Value& arg = *cmd.Get("usersInfo");
  std::vector<std::pair<std::string, std::string>> wanted;  // empty: every user of db
  // A name means a user of this database, while a document may point to another one. Other types
  // add nothing, so {usersInfo: 1} lists every user of the database, and so does an empty array.
  auto add = [&](const Value& v) {
    if (v.type == Type::String) wanted.emplace_back(db, v.s);
    if (v.IsDoc()) wanted.emplace_back(Str(v, "db"), Str(v, "user"));
  };
  if (arg.IsArray()) {
    for (const auto& e : arg.doc) add(e.value);
  } else {
    add(arg);
  }
  Value users = Value::Array();
  std::shared_lock lock(store_.mu);
  for (const auto& [key, u] : store_.Users()) {
    bool match = wanted.empty() ? u.db == db : std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) {
      return w.first == u.db && w.second == u.name;
    });
    if (!match) continue;
    // The reply is put together field by field and leaves the stored credentials out.
    Value d = Value::Document();
    d.Set("_id", Value::Str(key));
    d.Set("user", Value::Str(u.name));
    d.Set("db", Value::Str(u.db));
    d.Set("roles", u.roles);
    Value mechs = Value::Array();
    mechs.Push(Value::Str("SCRAM-SHA-1"));
    mechs.Push(Value::Str("SCRAM-SHA-256"));
    d.Set("mechanisms", std::move(mechs));
    users.Push(std::move(d));
  }
  Value r = Value::Document();
  r.Set("users", std::move(users));
  return Ok(std::move(r));
}

// A test control: the change history runs out under open change streams.
Value Commands::DropChangeHistory() {
  // Exclusive, so no other command that takes this lock runs between the drop and its commit.
  std::unique_lock lock(store_.mu);
  store_.DropHistory();
  Commit();
  log_->Infof("change history dropped");
  return Ok(Value::Document());
}

// A test control: {devdbFailNext: "update", on: "coll", db: "kova"} refuses the next "update" of
// "coll" in "kova" once, with code 1; without "on" or "db" any collection or database matches.
Value Commands::FailNext(const Value& cmd) {
  std::string command = Str(cmd, "devdbFailNext");
  if (command.empty()) Fail(2, "\"devdbFailNext\" must name a command");
  // The list has its own mutex, so arming a refusal does not wait for commands that hold the
  // store.
  std::lock_guard lock(refusals_mu_);
  // Entries add up: arming the same refusal twice makes the next two matching calls fail. The
  // command name is not checked, so an entry for a command that is not sent just stays in the
  // list.
  refusals_.push_back({command, Str(cmd, "on"), Str(cmd, "db")});
  log_->Infof("the next {} {} {} will be refused", command, Str(cmd, "db"), Str(cmd, "on"));
  return Ok(Value::Document());
}

// The oldest matching entry strikes and is removed. The collection is read from the command's
// first field, so {"update": "coll"} matches on "coll"; if that field is not a string it reads as
// empty, and only entries without "on" can match.
bool Commands::TakeRefusal(const std::string& name, const Value& cmd, const std::string& db) {
  std::lock_guard lock(refusals_mu_);
  for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
    if (it->command == name && (it->on.empty() || it->on == Str(cmd, name.c_str())) &&
        (it->db.empty() || it->db == db)) {
      // Erasing makes the iterator invalid, so the function has to return right away.
      refusals_.erase(it);
      return true;
    }
  }
  return false;
}

// Turns a failed journal write into a code 1 reply by way of Fail. The callers above still hold
// the exclusive lock here, so changes are committed in the order they were made.
void Commands::Commit() {
  if (errors::error err = store_.Commit()) {
    log_->Errorf("journal write failed: {}", errors::Text(err));
    Fail(1, "journal write failed: " + errors::Text(err));
  }
}

}  // namespace kova::tools::devdb
