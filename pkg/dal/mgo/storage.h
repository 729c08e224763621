#pragma once
// The storage object: the production and replica connections, the repositories over production,
// the indexes, the replica mirror and the database commander.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/dal/mgo/repositories.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/dal/mgo/stream.h"
#include "pkg/logger/logger.h"
#include "pkg/security/encryption/encryption.h"
#include "pkg/security/keyring/keyring.h"

namespace kova::dal::mgo {

using Duration = std::chrono::milliseconds;

extern const errors::error ErrInvalidDBName;
extern const errors::error ErrInvalidConnectionString;
extern const errors::error ErrInvalidCredentials;
extern const errors::error ErrInvalidSocketTimeout;
extern const errors::error ErrInvalidConnectTimeout;
extern const errors::error ErrInvalidServerSelectionTimeout;
extern const errors::error ErrInvalidMaxPoolSize;
extern const errors::error ErrInvalidConnectionTimeout;
extern const errors::error ErrInvalidPingTimeout;
extern const errors::error ErrProdDatabaseInitialization;
extern const errors::error ErrUnknownDatabaseName;

inline constexpr std::int32_t kDefaultSessionTTL = 2592000;
inline constexpr Duration kDefaultConnectionTimeout = std::chrono::seconds(10);
inline constexpr Duration kDefaultPingTimeout = std::chrono::seconds(2);

struct Credential {
  std::string Username;
  std::string Password;
  std::string AuthSource = "admin";
  bool Configured = false;  // taken from the configuration, not from the credential store
};

// One database connection and the client settings the options fill in.
struct db {
  std::string name;
  struct Settings {
    std::string uri;
    std::optional<Credential> credential;
    std::optional<Duration> socketTimeout;
    std::optional<Duration> connectTimeout;
    std::optional<Duration> serverSelectionTimeout;
    std::optional<std::int32_t> maxPoolSize;
    bool monitor = false;
  } ops;
  DB conn;
  std::function<Result<DB>(const Ctx&)> retry;
  logger::LoggerPtr logger;
  // Bounds of connecting and pinging, and the expiry of sessions (production only).
  Duration connectionTimeout = kDefaultConnectionTimeout;
  Duration pingTimeout = kDefaultPingTimeout;
  std::int32_t sessionTTL = kDefaultSessionTTL;
  // The credential store entry the production password comes from, for the legacy passphrase.
  security::keyring::KeyringPtr keychain;
  std::string keychainService;
  std::string configuredUser;

  // "[NAME DB" prefixes use the upper-cased name.
  std::string Upper() const;
};

std::unique_ptr<db> newDB(const logger::LoggerPtr& logger);
// Connects: a client pool from the settings, then a ping within the ping time-out.
Result<DB> newConnection(const Ctx& ctx, db& d);
// The same, with the client's own error texts.
Result<DB> connectDB(const Ctx& ctx, db& d, bool wrap);

class Options {
 public:
  virtual ~Options() = default;
  virtual errors::error apply(db& d) const = 0;
};
using Option = std::shared_ptr<const Options>;

class dbOption final : public Options {
 public:
  explicit dbOption(std::function<errors::error(db&)> fn) : fn_(std::move(fn)) {}
  errors::error apply(db& d) const override { return fn_(d); }

 private:
  std::function<errors::error(db&)> fn_;
};

Option DBName(const std::string& name);
Option ConnectionString(const std::string& uri);
Option WithCredential(const std::string& user, const std::string& password);
Option WithKeychain(const security::keyring::KeyringPtr& keychain, const security::encryption::EncrypterPtr& hash,
                    const std::string& service);
Option WithSocketTimeout(Duration d);
Option WithConnectTimeout(Duration d);
Option WithServerSelectionTimeout(Duration d);
Option SetMaxPoolSize(std::int64_t size);
Option WithPoolMonitoring();
Option WithPassword(const security::keyring::KeyringPtr& keychain, const security::encryption::EncrypterPtr& encrypter,
                    const std::string& storedPassword, const std::string& prodService);
Option WithRetry(const std::string& user, const std::string& password);
// Bounds of the connection step, reaching the server (ConnectionTimeoutSec), and of the ping
// after it (PingTimeoutSec); each refused when not positive with an error naming it.
Option WithConnectionTimeout(Duration d);
Option WithPingTimeout(Duration d);
// The expiry of signed-in sessions in seconds (SessionTTL); a negative one makes the index
// creation fail.
Option WithSessionTTL(std::int32_t seconds);

class CommanderRepository {
 public:
  virtual ~CommanderRepository() = default;
  virtual errors::error ChangePassword(const Ctx& ctx, const std::string& user, const std::string& password) = 0;
  virtual errors::error CreateUser(const Ctx& ctx, const std::string& user, const std::string& password,
                                   const std::string& database, const std::string& role) = 0;
  virtual errors::error Reconnect(const Ctx& ctx, const std::string& database, const std::string& user,
                                  const std::string& password) = 0;
};

inline constexpr std::uint32_t userExistErrCode = 51003;
// True only for a server command error with this code.
bool checkCommandError(const errors::error& err, std::uint32_t code);

class Persistent {
 public:
  virtual ~Persistent() = default;
  virtual std::shared_ptr<AuditLogsRepository> AuditLogs() = 0;
  virtual std::shared_ptr<CommanderRepository> Commander() = 0;
  virtual std::shared_ptr<DeviceConfigTemplateRepository> DeviceConfigTemplate() = 0;
  virtual std::shared_ptr<DevicesRepository> Devices() = 0;
  virtual std::shared_ptr<EventLogsRepository> EventLogs() = 0;
  virtual DB ProdDB() = 0;
  virtual DB ReplicaDB() = 0;
  virtual std::shared_ptr<SessionsRepository> Sessions() = 0;
  virtual errors::error Shutdown(const Ctx& ctx) = 0;
  virtual std::shared_ptr<SystemSettingsRepository> SystemSettings() = 0;
  virtual std::shared_ptr<TransactionLogsRepository> TransactionLogs() = 0;
  virtual std::shared_ptr<UsersRepository> Users() = 0;
  virtual std::shared_ptr<WiegandInSettingsRepository> WiegandInSettings() = 0;
  virtual errors::error WithReplica(const Ctx& ctx, logger::LoggerPtr logger, const std::vector<Option>& options) = 0;
};

Result<PersistentPtr> NewPersistent(const Ctx& ctx, logger::LoggerPtr logger, const std::vector<Option>& options);

}  // namespace kova::dal::mgo
