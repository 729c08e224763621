/*
 * Builds a MongoDB connection from a db settings object that Option functions fill in beforehand.
 * connectDB turns the settings into a URI, checks that the driver's threads can start, creates a
 * monitored pool and then contacts the server through a separate probe client. The result is a
 * Database around the pool, returned only after the probe's ping succeeds. The pool's monitor is
 * shared between the driver's callbacks, which record whether a writable server is known, and
 * callers of Reachable, which wait on that flag. Options run in the order they are applied, so a
 * later credential replaces an earlier one.
 */
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/background/background.h"
#include "pkg/config/fields.h"
#include "pkg/dal/mgo/storage.h"

namespace kova::dal::mgo {

// The options return these values unwrapped, so a caller can compare an error with them directly.
const errors::error ErrInvalidDBName = errors::New("[STORAGE] Database name is empty");
const errors::error ErrInvalidConnectionString = errors::New("[STORAGE] Connection string is empty");
const errors::error ErrInvalidCredentials = errors::New("[STORAGE] Invalid username or password");
const errors::error ErrInvalidSocketTimeout = errors::New("[STORAGE] Socket timeout must by positive number");
const errors::error ErrInvalidConnectTimeout = errors::New("[STORAGE] Connect timeout must by positive number");
const errors::error ErrInvalidServerSelectionTimeout =
    errors::New("[STORAGE] Server selection timeout must by positive number");
const errors::error ErrInvalidMaxPoolSize = errors::New("[STORAGE] Max pool size must by positive number");
const errors::error ErrInvalidConnectionTimeout = errors::New("[STORAGE] Connection timeout must by positive number");
const errors::error ErrInvalidPingTimeout = errors::New("[STORAGE] Ping timeout must by positive number");
const errors::error ErrProdDatabaseInitialization = errors::New("[STORAGE] Prod database didn't initialize");
const errors::error ErrUnknownDatabaseName = errors::New("[STORAGE] Unknown database name");

std::string db::Upper() const {
  std::string out = name;
  // Taking the character as unsigned char matters: std::toupper is undefined for negative values,
  // which a plain char above 127 may have.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// Until WithRetry replaces it, the retry function logs a warning and returns a successful result
// that holds a null DB, so a caller must check the pointer as well as the error.
std::unique_ptr<db> newDB(const logger::LoggerPtr& logger) {
  auto d = std::make_unique<db>();
  d->logger = logger;
  d->retry = [logger](const Ctx&) -> Result<DB> {
    logger->Warn("the retry function is not initialized");
    return DB();
  };
  return d;
}

namespace {

// Where pool events are logged; lives as long as the pool. Losing the writable server and
// getting it back are always logged; the other events only with pool monitoring on.
struct Monitor {
  std::string name;
  logger::LoggerPtr logger;
  bool verbose = false;
  // Set when a loss has been logged, so that "restored" is logged only after a loss and not when
  // the first server is found at start-up.
  std::atomic<bool> lost{false};
  std::mutex mu;
  std::condition_variable cv;
  // Starts as true so that calls made before the first topology event aren't held up. It is atomic
  // because Await reads it without the lock first.
  std::atomic<bool> writable{true};  // until the pool's monitoring has found otherwise

  void Log(const std::string& event) const {
    // The event is passed as an argument and not as the format, so the braces inside it are
    // printed as they are.
    if (verbose) logger->Debugf("[{} DB MONITORING] {}", name, event);
  }
  // Runs on each topology change. Going from writable to not writable logs a loss; the reverse
  // logs a restoration if a loss came before it. A change that leaves writability as it was logs
  // neither.
  void Changed(const mongoc_topology_description_t* before, const mongoc_topology_description_t* now) {
    bool had = mongoc_topology_description_has_writable_server(const_cast<mongoc_topology_description_t*>(before));
    bool has = mongoc_topology_description_has_writable_server(const_cast<mongoc_topology_description_t*>(now));
    {
      // The flag changes under the mutex so that a waiter can't test it, miss the notification and
      // then sleep for the full limit.
      std::lock_guard lock(mu);
      writable = has;
    }
    cv.notify_all();
    if (had && !has) {
      lost = true;
      logger->Warnf("[{} DB] database connection lost", name);
    } else if (!had && has && lost.exchange(false)) {
      logger->Infof("[{} DB] database connection restored", name);
    }
  }
  // Waits at most `limit` for a writable server.
  errors::error Await(Duration limit) {
    // The usual case returns without locking. Otherwise the wait ends as soon as Changed reports a
    // writable server, or with an error once the limit has passed.
    if (writable) return nullptr;
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, limit, [this] { return writable.load(); })) return nullptr;
    return errors::Wrap(errors::New(fmt::format("[{} DB] the database is not reachable", name)));
  }
};

std::string HostOf(const mongoc_host_list_t* h) { return h ? h->host_and_port : ""; }

// Builds the callback table. Each callback gets its Monitor back from the context pointer
// registered with the pool, so that Monitor must outlive the pool. The lambdas capture nothing,
// which lets them convert to the plain function pointers the C library takes. The caller destroys
// the table.
mongoc_apm_callbacks_t* MonitorCallbacks() {
  mongoc_apm_callbacks_t* cbs = mongoc_apm_callbacks_new();
  mongoc_apm_set_server_opening_cb(cbs, [](const mongoc_apm_server_opening_t* e) {
    static_cast<Monitor*>(mongoc_apm_server_opening_get_context(e))
        ->Log(fmt::format("{{Type:ServerOpening Address:{}}}", HostOf(mongoc_apm_server_opening_get_host(e))));
  });
  mongoc_apm_set_server_closed_cb(cbs, [](const mongoc_apm_server_closed_t* e) {
    static_cast<Monitor*>(mongoc_apm_server_closed_get_context(e))
        ->Log(fmt::format("{{Type:ServerClosed Address:{}}}", HostOf(mongoc_apm_server_closed_get_host(e))));
  });
  mongoc_apm_set_server_changed_cb(cbs, [](const mongoc_apm_server_changed_t* e) {
    const mongoc_server_description_t* now = mongoc_apm_server_changed_get_new_description(e);
    static_cast<Monitor*>(mongoc_apm_server_changed_get_context(e))
        ->Log(fmt::format("{{Type:ServerDescriptionChanged Address:{} NewType:{}}}",
                          HostOf(mongoc_apm_server_changed_get_host(e)), mongoc_server_description_type(now)));
  });
  mongoc_apm_set_server_heartbeat_failed_cb(cbs, [](const mongoc_apm_server_heartbeat_failed_t* e) {
    bson_error_t err;
    mongoc_apm_server_heartbeat_failed_get_error(e, &err);
    static_cast<Monitor*>(mongoc_apm_server_heartbeat_failed_get_context(e))
        ->Log(fmt::format("{{Type:ServerHeartbeatFailed Address:{} Reason:{}}}",
                          HostOf(mongoc_apm_server_heartbeat_failed_get_host(e)), err.message));
  });
  mongoc_apm_set_topology_opening_cb(cbs, [](const mongoc_apm_topology_opening_t* e) {
    static_cast<Monitor*>(mongoc_apm_topology_opening_get_context(e))->Log("{Type:TopologyOpening}");
  });
  mongoc_apm_set_topology_closed_cb(cbs, [](const mongoc_apm_topology_closed_t* e) {
    static_cast<Monitor*>(mongoc_apm_topology_closed_get_context(e))->Log("{Type:TopologyClosed}");
  });
  mongoc_apm_set_topology_changed_cb(cbs, [](const mongoc_apm_topology_changed_t* e) {
    const mongoc_topology_description_t* now = mongoc_apm_topology_changed_get_new_description(e);
    auto* monitor = static_cast<Monitor*>(mongoc_apm_topology_changed_get_context(e));
    monitor->Log(fmt::format("{{Type:TopologyDescriptionChanged NewType:{}}}", mongoc_topology_description_type(now)));
    // Runs whether or not verbose logging is on, because Reachable depends on the flag that
    // Changed maintains.
    monitor->Changed(mongoc_apm_topology_changed_get_previous_description(e), now);
  });
  return cbs;
}

// Cuts a limit down to the time the context has left, but never below 1. With a limit of 5000 and
// 1200 left it gives 1200; with nothing left it gives 1. A context without a deadline leaves the
// limit as it is, apart from that minimum.
Duration Within(const Ctx& ctx, Duration limit) {
  if (auto left = ctx.Remaining()) limit = std::min(limit, std::chrono::duration_cast<Duration>(*left));
  return std::max(limit, Duration(1));
}

// A pool that keeps its monitor alive after the libmongoc pool is gone. While the monitor knows
// of no writable server, a call waits for one at most `patience` (the connection time-out).
class MonitoredPool final : public Pool {
 public:
  MonitoredPool(std::unique_ptr<Monitor> monitor, mongoc_client_pool_t* pool, Duration patience)
      : Pool(pool), monitor_(std::move(monitor)), patience_(patience) {}
  // The pool must be destroyed here and not in the base destructor: monitor_ is a member of this
  // class and would already be gone by then, while closing the pool still sends events to it.
  ~MonitoredPool() { DestroyNow(); }
  errors::error Reachable(const Ctx& ctx) const override {
    // A context that has already ended is refused before any waiting, even when the server is
    // reachable.
    if (auto err = ctx.Error()) return err;
    return monitor_->Await(Within(ctx, patience_));
  }

 private:
  std::unique_ptr<Monitor> monitor_;
  Duration patience_;
};

constexpr std::int32_t kHeartbeatMs = 1000;

// Clamps to the largest 32-bit value, because the URI options take an int32 and a longer duration
// would otherwise be cut to an unrelated number.
std::int32_t Ms(Duration d) { return static_cast<std::int32_t>(std::min<std::int64_t>(d.count(), INT32_MAX)); }

// The URI with credential and time-outs applied.
Result<UriPtr> BuildUri(const db::Settings& s) {
  bson_error_t err;
  UriPtr uri(mongoc_uri_new_with_error(s.uri.c_str(), &err));
  if (!uri) return FromBsonError(err);
  // A credential in the settings replaces the user, password and authentication source that the
  // connection string may carry. The time-outs and the pool size below work the same way: an unset
  // one leaves the string's own value alone.
  if (s.credential) {
    mongoc_uri_set_username(uri.get(), s.credential->Username.c_str());
    mongoc_uri_set_password(uri.get(), s.credential->Password.c_str());
    mongoc_uri_set_auth_source(uri.get(), s.credential->AuthSource.c_str());
  }
  if (s.socketTimeout) mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, Ms(*s.socketTimeout));
  if (s.connectTimeout) mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, Ms(*s.connectTimeout));
  if (s.serverSelectionTimeout) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, Ms(*s.serverSelectionTimeout));
  }
  if (s.maxPoolSize) mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, *s.maxPoolSize);
  // The server is checked every second, so that losing it and getting it back are noticed when
  // they happen; a connection string may say otherwise.
  if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_HEARTBEATFREQUENCYMS)) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_HEARTBEATFREQUENCYMS, kHeartbeatMs);
  }
  return uri;
}

// A client of its own for the first contact: the connection step reaches the server within
// `connect` (ConnectionTimeoutSec) and the ping then answers within `ping` (PingTimeoutSec).
struct Probe {
  ClientPtr client;
  errors::error Connect(const Ctx& ctx, const mongoc_uri_t* base, Duration connect, Duration ping) {
    if (auto err = ctx.Error()) return err;
    // Works on a copy, since the short limits set below are meant for this first contact and must
    // not reach the pool's URI.
    UriPtr uri(mongoc_uri_copy(base));
    std::int32_t ms = Ms(Within(ctx, connect));
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ms);
    // Takes the smaller of the connection limit and the URI's own connect time-out. With a limit
    // of 10000 and 3000 in the URI it stays 3000; when the URI has none, the fallback makes it
    // 10000.
    mongoc_uri_set_option_as_int32(
        uri.get(), MONGOC_URI_CONNECTTIMEOUTMS,
        std::min(ms, mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, ms)));
    // The ping's limit is fixed here, before the client exists, because Ping itself sets no
    // time-out. It applies to the socket, and so also to the other exchanges of this client.
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, Ms(Within(ctx, ping)));
    // A single client by default gives up after one failed scan of the servers. With this off it
    // keeps trying until the selection time-out.
    mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_SERVERSELECTIONTRYONCE, false);
    client.reset(mongoc_client_new_from_uri(uri.get()));
    if (!client) return errors::New("invalid client settings");
    mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
    bson_error_t err;
    // Asks for a server that takes writes, so a replica set without a primary fails here once the
    // limit is reached. The description only proves that one was found and is freed at once.
    mongoc_server_description_t* sd = mongoc_client_select_server(client.get(), true, nullptr, &err);
    if (!sd) return FromBsonError(err);
    mongoc_server_description_destroy(sd);
    return nullptr;
  }
  // Needs a successful Connect first, as it uses the client made there.
  errors::error Ping(const Ctx& ctx) {
    if (auto err = ctx.Error()) return err;
    Doc cmd = Doc::Adopt(BCON_NEW("ping", BCON_INT32(1)));
    bson_error_t err;
    bson_t reply;
    bool ok = mongoc_client_command_simple(client.get(), "admin", cmd.get(), nullptr, &reply, &err);
    // The driver initialises the reply on failure too, so it is destroyed in both cases.
    bson_destroy(&reply);
    return ok ? nullptr : FromBsonError(err);
  }
};

// The driver starts a monitor thread and a round-trip thread per server and cannot recover from one
// that fails to start (destroying the pool then crashes), so as many threads must be startable
// first: they start together, then end.
errors::error MonitorThreadsStartable(const mongoc_uri_t* uri) {
  // One thread plus two for each host in the URI: three hosts need seven.
  std::size_t wanted = 1;
  for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(uri); h; h = h->next) wanted += 2;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> started;
  errors::error failed;
  for (std::size_t i = 0; i < wanted && !failed; ++i) {
    auto t = background::NewThread("the database driver's monitors", [&] {
      std::unique_lock lock(mu);
      // Each thread stays blocked until the release, so that all of them exist at the same time.
      // Threads that ended at once would not show that the full number can run together.
      cv.wait(lock, [&] { return release; });
    });
    if (t) {
      started.push_back(std::move(*t));
    } else {
      // The first failure ends the loop, but the threads already started still have to be released
      // and joined below, because they refer to this function's locals.
      failed = t.err();
    }
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : started) t.join();
  return failed;
}

bool IsBuiltInPassword(const std::string& password) {
  return password == config::kProdPassword || password == config::kReplicaPassword;
}

}  // namespace

// Connects with the settings; `wrap` adds the storage's own texts to the failures.
Result<DB> connectDB(const Ctx& ctx, db& d, bool wrap) {
  InitDriver();
  // Wrapped, a failed ping of a database named kova reads "[KOVA DB] send ping error: ..." and is
  // a new error built from text only. Without wrapping, the caller gets the original error and can
  // still examine its type.
  auto fail = [&](const char* what, const errors::error& err) -> errors::error {
    if (!wrap) return err;
    return errors::New(fmt::format("[{} DB] {}: {}", d.Upper(), what, errors::Text(err)));
  };
  // Only a credential from WithCredential has Configured set, so one taken from the keychain or
  // decrypted from a stored password doesn't cause this warning.
  if (d.ops.credential && d.ops.credential->Configured && IsBuiltInPassword(d.ops.credential->Password)) {
    d.logger->Warnf("[{} DB SECURITY] connecting with the built-in default credential: set the database password",
                    d.Upper());
  }
  auto uri = BuildUri(d.ops);
  if (!uri.ok()) return fail("connection initializetion error", uri.err());
  if (auto err = ctx.Error()) return fail("connection initializetion error", err);
  // Has to come before the pool is created, as a thread that fails to start later can't be
  // handled.
  if (auto err = MonitorThreadsStartable(uri->get())) return fail("connection initializetion error", err);
  mongoc_client_pool_t* raw = mongoc_client_pool_new(uri->get());
  if (!raw) return fail("connection initializetion error", errors::New("invalid client settings"));
  mongoc_client_pool_set_error_api(raw, MONGOC_ERROR_API_VERSION_2);
  auto monitor = std::make_unique<Monitor>();
  monitor->name = d.Upper();
  monitor->logger = d.logger;
  monitor->verbose = d.ops.monitor;
  mongoc_apm_callbacks_t* cbs = MonitorCallbacks();
  // The pool keeps the raw monitor pointer but copies the callback table, which is why the table
  // can be destroyed on the next line while the monitor must stay.
  mongoc_client_pool_set_apm_callbacks(raw, cbs, monitor.get());
  mongoc_apm_callbacks_destroy(cbs);
  // From here the shared pool owns both the raw pool and the monitor, so the failure returns below
  // release them.
  auto pool = std::make_shared<MonitoredPool>(std::move(monitor), raw, d.connectionTimeout);
  Probe probe;
  if (auto err = probe.Connect(ctx, uri->get(), d.connectionTimeout, d.pingTimeout)) {
    return fail("connection initializetion error", err);
  }
  if (auto err = probe.Ping(ctx)) return fail("send ping error", err);
  return DB(std::make_shared<Database>(pool, d.name));
}

Result<DB> newConnection(const Ctx& ctx, db& d) { return connectDB(ctx, d, true); }

namespace {
Option Make(std::function<errors::error(db&)> fn) { return std::make_shared<dbOption>(std::move(fn)); }

// Makes an option that refuses zero and negative durations with the given error and leaves the
// settings untouched in that case.
Option Positive(Duration v, const errors::error& refusal, const std::function<void(db&)>& set) {
  return Make([v, refusal, set](db& d) -> errors::error {
    if (v.count() <= 0) return refusal;
    set(d);
    return nullptr;
  });
}

errors::error SecurityError(const db& d, const char* what, const errors::error& err) {
  return errors::New(fmt::format("[{} DB SECURITY] {}: {}", d.Upper(), what, errors::Text(err)));
}
}  // namespace

Option DBName(const std::string& name) {
  return Make([name](db& d) -> errors::error {
    if (name.empty()) return ErrInvalidDBName;
    d.name = name;
    return nullptr;
  });
}

Option ConnectionString(const std::string& uri) {
  return Make([uri](db& d) -> errors::error {
    if (uri.empty()) return ErrInvalidConnectionString;
    d.ops.uri = uri;
    return nullptr;
  });
}

Option WithCredential(const std::string& user, const std::string& password) {
  return Make([user, password](db& d) -> errors::error {
    if (user.empty() || password.empty()) return ErrInvalidCredentials;
    // The last value marks the credential as configured, which connectDB's warning relies on. The
    // user name is also kept on its own for WithPassword, which has a password to replace but no
    // name.
    d.ops.credential = Credential{user, password, "admin", true};
    d.configuredUser = user;
    d.logger->Infof("[{} DB SECURITY] apply default credential", d.Upper());
    return nullptr;
  });
}

Option WithKeychain(const security::keyring::KeyringPtr& keychain, const security::encryption::EncrypterPtr& hash,
                    const std::string& service) {
  return Make([keychain, hash, service](db& d) -> errors::error {
    // Without a keychain or a hash the option succeeds and changes nothing, so an earlier
    // credential remains in force.
    if (!keychain || !hash) return nullptr;
    // Stored before the lookup, so the settings keep the keychain and service even when the entry
    // turns out to be empty or unreadable.
    d.keychain = keychain;
    d.keychainService = service;
    auto entry = keychain->Get(service);
    if (!entry.ok()) return SecurityError(d, "get passphrase from keychain error", entry.err());
    // An entry lacking either part counts as not set up and isn't an error. A failed lookup, by
    // contrast, stops with one.
    if (entry->user.empty() || entry->secret.empty()) {
      d.logger->Infof("[{} DB SECURITY] use default credential", d.Upper());
      return nullptr;
    }
    // The database password is the checksum of the keychain secret, not the secret itself.
    auto password = hash->Checksum(entry->secret);
    if (!password.ok()) return SecurityError(d, "generate password error", password.err());
    d.ops.credential = Credential{entry->user, *password, "admin", false};
    d.logger->Infof("[{} DB SECURITY] override default credential by native storage", d.Upper());
    return nullptr;
  });
}

Option WithSocketTimeout(Duration v) {
  return Positive(v, ErrInvalidSocketTimeout, [v](db& d) { d.ops.socketTimeout = v; });
}
Option WithConnectTimeout(Duration v) {
  return Positive(v, ErrInvalidConnectTimeout, [v](db& d) { d.ops.connectTimeout = v; });
}
Option WithServerSelectionTimeout(Duration v) {
  return Positive(v, ErrInvalidServerSelectionTimeout, [v](db& d) { d.ops.serverSelectionTimeout = v; });
}
Option WithConnectionTimeout(Duration v) {
  return Positive(v, ErrInvalidConnectionTimeout, [v](db& d) { d.connectionTimeout = v; });
}
Option WithPingTimeout(Duration v) {
  return Positive(v, ErrInvalidPingTimeout, [v](db& d) { d.pingTimeout = v; });
}

// The store itself refuses an expiry it cannot keep (a negative one) when the index is made.
Option WithSessionTTL(std::int32_t seconds) {
  return Make([seconds](db& d) -> errors::error {
    d.sessionTTL = seconds;
    return nullptr;
  });
}

Option SetMaxPoolSize(std::int64_t size) {
  return Make([size](db& d) -> errors::error {
    if (size < 1) return ErrInvalidMaxPoolSize;
    // Sizes beyond the int32 range of the URI option are clamped: 3000000000 becomes 2147483647.
    d.ops.maxPoolSize = static_cast<std::int32_t>(std::min<std::int64_t>(size, INT32_MAX));
    return nullptr;
  });
}

Option WithPoolMonitoring() {
  return Make([](db& d) -> errors::error {
    d.ops.monitor = true;
    return nullptr;
  });
}

Option WithPassword(const security::keyring::KeyringPtr& keychain, const security::encryption::EncrypterPtr& encrypter,
                    const std::string& stored, const std::string& service) {
  return Make([keychain, encrypter, stored, service](db& d) -> errors::error {
    // An empty stored password means that none was saved, and the credential set earlier stays.
    if (stored.empty() || !keychain || !encrypter) {
      d.logger->Infof("[{} DB SECURITY] use default credential", d.Upper());
      return nullptr;
    }
    auto entry = keychain->Get(service);
    if (!entry.ok()) return SecurityError(d, "get passphrase from keychain error", entry.err());
    // The keychain entry supplies the key and the stored text supplies the ciphertext, so both
    // must belong together for the decryption to give the password.
    auto password = encrypter->Decrypt(stored, entry->secret);
    if (!password.ok()) return SecurityError(d, "decrypt passphrase error", password.err());
    // Uses the name left by WithCredential, so that option has to be applied before this one.
    d.ops.credential = Credential{d.configuredUser, *password, "admin", false};
    d.logger->Infof("[{} DB SECURITY] override default password by systemSettings", d.Upper());
    return nullptr;
  });
}

Option WithRetry(const std::string& user, const std::string& password) {
  return Make([user, password](db& d) -> errors::error {
    // The retry function keeps a plain pointer to the settings that own it, so the db object must
    // stay at its address for as long as the function may be called.
    db* self = &d;
    d.retry = [self, user, password](const Ctx& ctx) -> Result<DB> {
      self->logger->Infof("[{} DB SECURITY] retry connection attempt", self->Upper());
      // Puts the given credential in place of the current one and then connects with all other
      // settings unchanged. The replacement stays in the settings even if the connection fails.
      if (auto err = WithCredential(user, password)->apply(*self)) return err;
      return newConnection(ctx, *self);
    };
    return nullptr;
  });
}

}  // namespace kova::dal::mgo
