/*
 * Opens the production database, creates its indexes, builds the repositories over it and, on
 * request, mirrors it into a replica through a change stream. NewPersistent finishes Init before
 * it hands the storage out, so a caller gets either a connected storage or an error. Accessors
 * look repositories up in one map, and a mutex covers that map, the connections and the stream. A
 * reconnect asked for through the commander first swaps one connection, then passes the new one to
 * the repositories and the stream. WithReplica needs the production connection, so it comes after
 * Init.
 */
#include "pkg/dal/mgo/storage.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "pkg/dal/mgo/indexes.h"

namespace kova::dal::mgo {

namespace {

// These names become the keys of the repository map; an accessor asking for a name not listed here
// would get null.
const char* const kRegistered[] = {
    kUsers,     kSessions,        kSystemSettings, kDevices,          kDeviceConfigTemplates,
    kAuditLogs, kTransactionLogs, kEventLog,       kWiegandInSettings};
// The collections mirrored to the replica, one stream target each. They are the same nine as above
// in another order; a name added only above would get a repository but no mirroring.
const char* const kWatched[] = {kSystemSettings, kUsers,           kSessions, kDevices,          kDeviceConfigTemplates,
                                kAuditLogs,      kTransactionLogs, kEventLog, kWiegandInSettings};

// For a database named "kova" and the step "apply options error" the text starts with "[KOVA DB]
// apply options error: ". While the name is still unset the prefix is "[ DB]". The cause is
// carried on as text.
errors::error Wrapped(const db& d, const char* what, const errors::error& err) {
  return errors::New(fmt::format("[{} DB] {}: {}", d.Upper(), what, errors::Text(err)));
}

// Declared ahead because the commander holds a pointer to the storage, while the storage creates
// commanders.
class storage;

// Keeps no connection of its own: it asks the storage for the production one at each command, so
// it follows a reconnect.
class commanderRepository final : public CommanderRepository {
 public:
  explicit commanderRepository(std::shared_ptr<storage> s) : s_(std::move(s)) {}
  errors::error ChangePassword(const Ctx& ctx, const std::string& user, const std::string& password) override;
  errors::error CreateUser(const Ctx& ctx, const std::string& user, const std::string& password,
                           const std::string& database, const std::string& role) override;
  errors::error Reconnect(const Ctx& ctx, const std::string& database, const std::string& user,
                          const std::string& password) override;

 private:
  // Shared ownership keeps the storage alive as long as the commander. It makes no cycle, since
  // the storage does not keep the commanders it creates.
  std::shared_ptr<storage> s_;
};

// Must be owned by a shared_ptr before Commander() is called, because shared_from_this throws
// otherwise.
class storage final : public Persistent, public std::enable_shared_from_this<storage> {
 public:
  // The order of the members matters here: prod_ is declared before logger_, so newDB reads the
  // logger before it is moved from.
  explicit storage(logger::LoggerPtr logger) : prod_(newDB(logger)), logger_(std::move(logger)) {}

  std::shared_ptr<AuditLogsRepository> AuditLogs() override { return Get<AuditLogsRepository>(kAuditLogs); }
  std::shared_ptr<CommanderRepository> Commander() override {
    return std::make_shared<commanderRepository>(shared_from_this());
  }
  std::shared_ptr<DeviceConfigTemplateRepository> DeviceConfigTemplate() override {
    return Get<DeviceConfigTemplateRepository>(kDeviceConfigTemplates);
  }
  std::shared_ptr<DevicesRepository> Devices() override { return Get<DevicesRepository>(kDevices); }
  std::shared_ptr<EventLogsRepository> EventLogs() override { return Get<EventLogsRepository>(kEventLog); }
  // Returns a handle copied under the lock, so a reconnect running meanwhile cannot change it
  // halfway. It is null after Shutdown.
  DB ProdDB() override {
    std::lock_guard lock(mu_);
    return prod_->conn;
  }
  DB ReplicaDB() override {
    std::lock_guard lock(mu_);
    return replica_ ? replica_->conn : DB();
  }
  std::shared_ptr<SessionsRepository> Sessions() override { return Get<SessionsRepository>(kSessions); }
  errors::error Shutdown(const Ctx& ctx) override;
  std::shared_ptr<SystemSettingsRepository> SystemSettings() override {
    return Get<SystemSettingsRepository>(kSystemSettings);
  }
  std::shared_ptr<TransactionLogsRepository> TransactionLogs() override {
    return Get<TransactionLogsRepository>(kTransactionLogs);
  }
  std::shared_ptr<UsersRepository> Users() override { return Get<UsersRepository>(kUsers); }
  std::shared_ptr<WiegandInSettingsRepository> WiegandInSettings() override {
    return Get<WiegandInSettingsRepository>(kWiegandInSettings);
  }
  errors::error WithReplica(const Ctx& ctx, logger::LoggerPtr logger, const std::vector<Option>& options) override;

  errors::error Init(const Ctx& ctx, const std::vector<Option>& options);
  errors::error Reconnect(const Ctx& ctx, const std::string& database, const Credential& cred);

 private:
  // Gives null both for an unknown name and for a repository that does not implement R. The cast
  // shares ownership with the map, so repeated calls return the same object.
  template <class R>
  std::shared_ptr<R> Get(const char* name) {
    std::lock_guard lock(mu_);
    auto it = repos_.find(name);
    return it == repos_.end() ? nullptr : std::dynamic_pointer_cast<R>(it->second);
  }
  void registerRepositories();
  void MoveLegacyPassphrase(const Ctx& ctx);
  void RemoveReplicaPassphrase(const Ctx& ctx, const db& replica);

  // Not recursive: code that holds it must not call ProdDB, ReplicaDB or a repository accessor,
  // which lock it again.
  std::mutex mu_;
  std::unique_ptr<db> prod_;
  // Null until WithReplica has built its stream; the same holds for stream_.
  std::unique_ptr<db> replica_;
  std::map<std::string, std::shared_ptr<Collection>> repos_;
  StreamerPtr stream_;
  logger::LoggerPtr logger_;
};

// Works on prod_ without the lock, as NewPersistent has not yet given the storage to anyone else.
errors::error storage::Init(const Ctx& ctx, const std::vector<Option>& options) {
  // Applied in the given order up to the first failure. The order shows in the error text, whose
  // prefix has the name only once the name option has been applied.
  for (const auto& o : options) {
    if (auto err = o->apply(*prod_)) return Wrapped(*prod_, "apply options error", err);
  }
  auto conn = newConnection(ctx, *prod_);
  if (!conn.ok()) {
    logger_->Warn(errors::Text(conn.err()));
    // The retry has three outcomes: its own error replaces the first one, an empty connection
    // brings the first error back, and a real connection is used as if the first attempt had
    // succeeded.
    auto retried = prod_->retry(ctx);
    if (!retried.ok()) return retried.err();
    if (!*retried) return conn.err();
    conn = std::move(retried);
  }
  prod_->conn = *conn;
  if (auto err = initIndexes(ctx, prod_->conn, prod_->sessionTTL)) {
    return Wrapped(*prod_, "indexes creation error", err);
  }
  registerRepositories();
  // Failures in this step are logged and do not stop the start.
  MoveLegacyPassphrase(ctx);
  return nullptr;
}

void storage::registerRepositories() {
  std::lock_guard lock(mu_);
  for (const char* name : kRegistered) repos_[name] = NewRepository(name, prod_->conn);
}

// A clear-text passphrase left in the settings document by older versions goes to the
// credential store and out of the document.
void storage::MoveLegacyPassphrase(const Ctx& ctx) {
  if (!prod_->keychain) return;
  CollectionHandle coll(prod_->conn, kSystemSettings);
  auto use = coll.Open();
  // "$gt" with a string operand matches string values only, so bson_iter_utf8 below does not meet
  // another type, for which it would return null.
  Doc filter = Doc::Adopt(BCON_NEW("passphrase", "{", "$gt", BCON_UTF8(""), "}"));
  Doc opts;
  if (Bound(ctx, opts)) return;
  CursorPtr cursor(mongoc_collection_find_with_opts(use.get(), filter.get(), opts.get(), nullptr));
  // The document belongs to the cursor and is valid until the next step, so the passphrase is
  // copied into a string of its own.
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    bson_iter_t id;
    if (!bson_iter_init_find(&it, doc, "passphrase") || !bson_iter_init_find(&id, doc, "_id")) continue;
    std::string passphrase = bson_iter_utf8(&it, nullptr);
    // Read anew for each document, because a secret already in the store wins. With two matching
    // documents and an empty store, the first fills the store and the second just loses its field.
    auto entry = prod_->keychain->Get(prod_->keychainService);
    if (!entry.ok()) {
      logger_->Warnf("[{} DB SECURITY] get passphrase from keychain error: {}", prod_->Upper(),
                     errors::Text(entry.err()));
      return;
    }
    if (entry->secret.empty()) {
      std::string user = entry->user.empty() ? prod_->configuredUser : entry->user;
      if (auto err = prod_->keychain->Set(prod_->keychainService, user, passphrase)) {
        logger_->Warnf("[{} DB SECURITY] store passphrase in keychain error: {}", prod_->Upper(), errors::Text(err));
        return;
      }
    }
    // Reached only when the store holds a secret, so a failed Set leaves the document's copy for
    // the next start. Appending through the iterator keeps the type of "_id", whatever it is; 3 is
    // the length of that key.
    Doc selector;
    bson_append_iter(selector.get(), "_id", 3, &id);
    Doc unset = Doc::Adopt(BCON_NEW("$unset", "{", "passphrase", BCON_UTF8(""), "}"));
    bson_error_t err;
    if (!mongoc_collection_update_one(use.get(), selector.get(), unset.get(), nullptr, nullptr, &err)) {
      logger_->Warnf("[{} DB SECURITY] remove stored passphrase error: {}", prod_->Upper(), err.message);
      return;
    }
    logger_->Infof("[{} DB SECURITY] stored passphrase moved to native storage", prod_->Upper());
  }
}

// The replica may still hold a clear-text passphrase copied there before it was moved out of
// production; the mirror never sees that move, so it is removed here at every start.
void storage::RemoveReplicaPassphrase(const Ctx& ctx, const db& replica) {
  CollectionHandle coll(replica.conn, kSystemSettings);
  auto use = coll.Open();
  // Wider than the filter used on production: a field of any type or content goes, as nothing is
  // read from it here.
  Doc filter = Doc::Adopt(BCON_NEW("passphrase", "{", "$exists", BCON_BOOL(true), "}"));
  Doc unset = Doc::Adopt(BCON_NEW("$unset", "{", "passphrase", BCON_UTF8(""), "}"));
  Doc opts;
  if (Bound(ctx, opts)) return;
  bson_error_t err;
  bson_t reply;
  bool ok = mongoc_collection_update_many(use.get(), filter.get(), unset.get(), opts.get(), &reply, &err);
  std::int64_t modified = 0;
  bson_iter_t it;
  if (ok && bson_iter_init_find(&it, &reply, "modifiedCount")) modified = bson_iter_as_int64(&it);
  // The driver sets the reply on failure as well, so it is released on both paths, after the count
  // has been read from it.
  bson_destroy(&reply);
  if (!ok) {
    logger_->Warnf("[{} DB SECURITY] remove stored passphrase error: {}", replica.Upper(), err.message);
  } else if (modified > 0) {
    logger_->Infof("[{} DB SECURITY] stored passphrase removed", replica.Upper());
  }
}

// The replica stays a local object until the stream exists, so a failure up to that point leaves
// the storage without a replica.
errors::error storage::WithReplica(const Ctx& ctx, logger::LoggerPtr logger, const std::vector<Option>& options) {
  if (!ProdDB()) return ErrProdDatabaseInitialization;
  auto replica = newDB(logger);
  for (const auto& o : options) {
    if (auto err = o->apply(*replica)) return Wrapped(*replica, "apply options error", err);
  }
  auto conn = newConnection(ctx, *replica);
  if (!conn.ok()) return conn.err();
  replica->conn = *conn;
  // Done before the stream is created, while the mirror is not yet writing to the replica.
  RemoveReplicaPassphrase(ctx, *replica);
  std::vector<TargetRef> targets{WithProducer(ProdDB()), WithConsumer(replica->conn)};
  for (const char* name : kWatched) targets.push_back(WithTarget(ctx, name));
  auto stream = NewChangeStream(logger_, targets);
  if (!stream.ok()) return Wrapped(*replica, "init change stream error", stream.err());
  {
    std::lock_guard lock(mu_);
    replica_ = std::move(replica);
    stream_ = *stream;
  }
  // Runs outside the lock, on the local copy of the stream. An error from here is returned with
  // the replica and the stream already stored.
  return (*stream)->Run(ctx);
}

errors::error storage::Shutdown(const Ctx&) {
  std::lock_guard lock(mu_);
  // Releasing the handles closes each client once no repository or watcher uses it.
  stream_.reset();
  if (replica_) replica_->conn.reset();
  prod_->conn.reset();
  return nullptr;
}

// Works in two steps: connect and store the new connection under the lock, then hand it to its
// users without the lock.
errors::error storage::Reconnect(const Ctx& ctx, const std::string& database, const Credential& cred) {
  DB fresh;
  bool isReplica = false;
  {
    std::lock_guard lock(mu_);
    db* target = nullptr;
    if (replica_ && database == replica_->name) {
      target = replica_.get();
      isReplica = true;
    } else if (database == prod_->name) {
      target = prod_.get();
    } else {
      return ErrUnknownDatabaseName;
    }
    logger_->Infof("[Commander] reconnect to {{ {} }}", database);
    // The attempt uses a copy, so a refused credential leaves the stored credential and the
    // working connection as they were. The lock spans the connecting, which keeps two reconnects
    // from mixing their results.
    db attempt = *target;
    attempt.ops.credential = cred;
    auto conn = connectDB(ctx, attempt, false);
    if (!conn.ok()) return conn.err();
    target->ops.credential = cred;
    target->conn = *conn;
    fresh = *conn;
  }
  // Copied under the lock and used after it, so the calls into repositories and the stream do not
  // run while mu_ is held.
  StreamerPtr stream;
  std::vector<std::shared_ptr<Collection>> repos;
  {
    std::lock_guard lock(mu_);
    stream = stream_;
    for (auto& [name, r] : repos_) repos.push_back(r);
  }
  // The repositories work over production, so a new replica connection concerns just the stream's
  // consumer side. For production, the repositories change over first and the stream's producer
  // side last.
  if (isReplica) return stream ? stream->SetConsumer(fresh) : nullptr;
  for (auto& r : repos) r->UpdateRepository(fresh);
  return stream ? stream->SetProducer(fresh) : nullptr;
}

errors::error commanderRepository::ChangePassword(const Ctx& ctx, const std::string& user,
                                                  const std::string& password) {
  Doc cmd = Doc::Adopt(BCON_NEW("updateUser", BCON_UTF8(user.c_str()), "pwd", BCON_UTF8(password.c_str())));
  return RunCommand(ctx, s_->ProdDB(), "admin", cmd);
}

// The user is created in the production database, while the role applies to `database`. With
// production "kova" and `database` "kova_replica", the user lives in "kova" and has its role on
// "kova_replica".
errors::error commanderRepository::CreateUser(const Ctx& ctx, const std::string& user, const std::string& password,
                                              const std::string& database, const std::string& role) {
  Doc cmd = Doc::Adopt(BCON_NEW("createUser", BCON_UTF8(user.c_str()), "pwd", BCON_UTF8(password.c_str()), "roles", "[",
                                "{", "role", BCON_UTF8(role.c_str()), "db", BCON_UTF8(database.c_str()), "}", "]"));
  // May be null after Shutdown; the name is then left empty and RunCommand returns the error.
  DB prod = s_->ProdDB();
  auto err = RunCommand(ctx, prod, prod ? prod->name() : "", cmd);
  // An existing user counts as success, but its password and roles stay as they were.
  if (checkCommandError(err, userExistErrCode)) return nullptr;
  return err;
}

errors::error commanderRepository::Reconnect(const Ctx& ctx, const std::string& database, const std::string& user,
                                             const std::string& password) {
  return s_->Reconnect(ctx, database, Credential{user, password, "admin", false});
}

}  // namespace

bool checkCommandError(const errors::error& err, std::uint32_t code) { return HasServerCode(err, code); }

// The database is given by name, apart from the connection, so that a command can go to "admin"
// over the production pool.
errors::error RunCommand(const Ctx& ctx, const DB& db, const std::string& database, const Doc& cmd) {
  if (!db) return ErrProdDatabaseInitialization;
  Doc opts;
  if (auto err = Bound(ctx, opts)) return err;
  // Checked before a client is taken from the pool, so an unreachable server ends the call here.
  if (auto err = db->pool()->Reachable(ctx)) return err;
  Lease lease = db->pool()->Pop();
  bson_error_t err;
  bson_t reply;
  bool ok =
      mongoc_client_command_with_opts(lease.get(), database.c_str(), cmd.get(), nullptr, opts.get(), &reply, &err);
  // The copy outlives the reply and goes to FromBsonError along with the driver's error.
  Doc r = Doc::Adopt(bson_copy(&reply));
  bson_destroy(&reply);
  return ok ? nullptr : FromBsonError(err, r.get());
}

Result<PersistentPtr> NewPersistent(const Ctx& ctx, logger::LoggerPtr logger, const std::vector<Option>& options) {
  // Set up before Init creates the first client, so that driver messages from connecting already
  // reach the logger.
  InitDriver(logger);
  auto s = std::make_shared<storage>(std::move(logger));
  if (auto err = s->Init(ctx, options)) return err;
  return PersistentPtr(s);
}

}  // namespace kova::dal::mgo
