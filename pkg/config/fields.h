/*
 * Describes the configuration records as compile-time tables that other code walks with
 * std::apply. Each FieldTable specialisation holds a tuple of Field or CredentialsField entries
 * that tie a name to a member pointer; an entry whose member is itself a record leads on to that
 * record's table. The loader builds environment keys from the names on its way down, and the
 * printer reuses the same names, order and secrecy. A new field therefore needs an entry here to
 * be loaded or printed.
 */
#pragma once
// The declared fields of the configuration records: environment key, default, JSON name and
// secrecy of each. Loading, printing and redaction are all derived from these tables.
#include <array>
#include <string>
#include <string_view>
#include <tuple>

#include "pkg/config/config.h"
#include "pkg/redact/redact.h"
#include "security/kdf.h"

namespace kova::config {

// Whole puts the field name on the redactor's first list and UserInfo on its second, used here for
// the connection string; None leaves it off both.
enum class Secret { None, Whole, UserInfo };

// An aggregate, so that a table entry names just the settings it changes. For an entry that is a
// nested record the loader looks at whole and ignores the default and the checks.
struct Options {
  std::string_view json;  // JSON name; the field name when empty
  bool whole = false;     // the key is the field name as it is, not cut into words
  Secret secret = Secret::None;
  bool non_empty = false;  // an empty value is refused
  // A default worked out at load time.
  std::string (*computed)(const Environment&) = nullptr;
  // What a value must be, as a check and its wording; the refusal never shows the value.
  bool (*valid)(std::string_view) = nullptr;
  // Completes "the value must be ..." in the refusal, so set it together with valid.
  std::string_view must_be;
};

// M is the member's type and picks the conversion of the text at load time.
template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  // Goes through the same checks and conversion as a variable that is set, which is why numbers
  // are written as text. When it is empty and computed is null, an unset variable leaves the
  // member as the record was constructed.
  std::string_view fallback;  // default in its environment form; empty for none
  Options opt;
};

// Deduces R and M from the member pointer, so an entry spells out neither, and lets the last
// argument be written as bare braces.
template <class R, class M>
constexpr Field<R, M> F(std::string_view name, M R::*member, std::string_view fallback = {}, Options opt = {}) {
  return {name, member, fallback, opt};
}

// The credential store file: system-wide for root, else under the user's data directory.
std::string DefaultKeyringFile(const Environment& env);

// The two passwords are shared by the tables of DB and TestDB, whose sections differ in the
// database name alone.
inline constexpr std::string_view kProdPassword = "Rk8Bn8XoW8vZx5Fo0LkC";
inline constexpr std::string_view kReplicaPassword = "Jd7Oi4HyZ6cJc3Uq4MyU";
// For secrets with no further rule; TerminalKDFSecret writes out its own options because it adds a
// check.
inline constexpr Options kSecret{.secret = Secret::Whole};

// 64 hexadecimal characters: the 32 bytes of the terminals' key-derivation secret.
bool IsKDFSecret(std::string_view value);

}  // namespace kova::config

template <>
struct kova::redact::FieldTable<kova::config::Credentials> {
  using R = kova::config::Credentials;
  static constexpr std::string_view kType = "config.Credentials";
  // Defaults differ per section; the sections' entries give them, in this order.
  static constexpr auto kFields =
      std::tuple(config::F("Username", &R::Username, {}, {.json = "username", .secret = config::Secret::Whole}),
                 config::F("Password", &R::Password, {}, {.json = "password", .secret = config::Secret::Whole}),
                 config::F("Name", &R::Name, {}, {.json = "name"}));
};

namespace kova::config {

// A credentials section with the defaults of its user name, password and database name.
template <class R>
struct CredentialsField {
  // There is no opt here, so the key part is the upper-cased name and the JSON name is the name
  // itself: "Prod" gives PROD and "Prod".
  std::string_view name;
  Credentials R::*member;
  // Matched by index to the Credentials table: the loader hands entry i to field i. Moving a field
  // there without moving it here would give, say, the password default to the user name.
  std::array<std::string_view, 3> defaults;
};

}  // namespace kova::config

// Nested under the Test entry of DB, so the user name of Prod is read from
// KVA_DB_TEST_PROD_USERNAME and falls back to "admin".
template <>
struct kova::redact::FieldTable<kova::config::TestDB> {
  using R = kova::config::TestDB;
  static constexpr std::string_view kType = "config.TestDB";
  static constexpr auto kFields =
      std::tuple(config::CredentialsField<R>{"Prod", &R::Prod, {{"admin", config::kProdPassword, "kva_test"}}},
                 config::CredentialsField<R>{
                     "Replica", &R::Replica, {{"admin_replica", config::kReplicaPassword, "kva_replica_test"}}});
};

// Read under the prefix KVA_DB, so PingTimeoutSec comes from KVA_DB_PING_TIMEOUT_SEC.
template <>
struct kova::redact::FieldTable<kova::config::DB> {
  using R = kova::config::DB;
  static constexpr std::string_view kType = "config.DB";
  static constexpr auto kFields = std::tuple(
      config::F("ConnectionString", &R::ConnectionString, "mongodb://localhost:27017",
                {.json = "connectionString", .secret = config::Secret::UserInfo}),
      config::F("PingTimeoutSec", &R::PingTimeoutSec, "2", {.json = "pingTimeoutSec"}),
      config::F("ConnectionTimeoutSec", &R::ConnectionTimeoutSec, "10", {.json = "connectionTimeoutSec"}),
      config::F("ServerSelectionTimeoutSec", &R::ServerSelectionTimeoutSec, "40",
                {.json = "serverSelectionTimeoutSec"}),
      config::F("ConnectTimeoutSec", &R::ConnectTimeoutSec, "30", {.json = "connectTimeoutSec"}),
      config::F("SocketTimeoutSec", &R::SocketTimeoutSec, "30", {.json = "socketTimeoutSec"}),
      config::F("MaxPoolSize", &R::MaxPoolSize, "100", {.json = "maxPoolSize"}),
      config::CredentialsField<R>{"Prod", &R::Prod, {{"admin", config::kProdPassword, "kva"}}},
      config::CredentialsField<R>{"Replica", &R::Replica, {{"admin_replica", config::kReplicaPassword, "kva_replica"}}},
      config::F("Test", &R::Test));
};

// Read under KVA_POOL, with QueueSize coming from KVA_POOL_QUEUE_SIZE.
template <>
struct kova::redact::FieldTable<kova::config::Pool> {
  using R = kova::config::Pool;
  static constexpr std::string_view kType = "config.Pool";
  static constexpr auto kFields =
      std::tuple(config::F("Size", &R::Size, "100", {.json = "size"}),
                 config::F("QueueSize", &R::QueueSize, "1", {.json = "queueSize"}),
                 config::F("WorkersCount", &R::WorkersCount, "10", {.json = "workersCount"}),
                 config::F("TaskTimeoutSec", &R::TaskTimeoutSec, "10", {.json = "taskTimeoutSec"}),
                 config::F("WorkerIdleTimeoutSec", &R::WorkerIdleTimeoutSec, "60", {.json = "workerIdleTimeoutSec"}));
};

// These keys stay in one piece: MaxSize is read from KVA_LOGGER_MAXSIZE, not KVA_LOGGER_MAX_SIZE.
// Filename has no default and is left alone when unset.
template <>
struct kova::redact::FieldTable<kova::logger::Settings> {
  using R = kova::logger::Settings;
  static constexpr std::string_view kType = "logger.Settings";
  static constexpr auto kFields =
      std::tuple(config::F("Level", &R::Level, "info", {.json = "level", .whole = true}),
                 config::F("Filename", &R::Filename, {}, {.json = "filename", .whole = true}),
                 config::F("MaxSize", &R::MaxSize, "50", {.json = "maxSize", .whole = true}),
                 config::F("MaxBackups", &R::MaxBackups, "10", {.json = "maxBackups", .whole = true}),
                 config::F("MaxAge", &R::MaxAge, "30", {.json = "maxAge", .whole = true}),
                 config::F("Compress", &R::Compress, "true", {.json = "compress", .whole = true}));
};

// The root table, loaded with the prefix KVA. Its order is the order of loading and of printing,
// so with two bad values the error names the earlier entry. Logger, Pool and DB carry no default
// because their own tables supply them. PortSecure is marked whole and read from KVA_PORTSECURE,
// while TrustedCACertFile is cut into KVA_TRUSTED_CA_CERT_FILE. KeyringFile has its default
// computed, as the path depends on the user and the environment.
template <>
struct kova::redact::FieldTable<kova::config::Configuration> {
  using R = kova::config::Configuration;
  static constexpr std::string_view kType = "config.Configuration";
  static constexpr auto kFields = std::tuple(
      config::F("Host", &R::Host, "localhost", {.whole = true}), config::F("Port", &R::Port, "5000", {.whole = true}),
      config::F("PortSecure", &R::PortSecure, "5001", {.whole = true}),
      config::F("OpenBrowserOnStart", &R::OpenBrowserOnStart, "true"),
      config::F("SessionTTL", &R::SessionTTL, "2592000"), config::F("BcryptRounds", &R::BcryptRounds, "10"),
      config::F("DeviceRequestTimeoutSec", &R::DeviceRequestTimeoutSec, "50"),
      config::F("LogsRequestTimeoutSec", &R::LogsRequestTimeoutSec, "5"),
      config::F("Env", &R::Env, "prod", {.whole = true}), config::F("DeviceURLPrefix", &R::DeviceURLPrefix, "https://"),
      config::F("DeviceURLSuffix", &R::DeviceURLSuffix),
      config::F("DevicesSyncInterval", &R::DevicesSyncInterval, "10"), config::F("CallbackHost", &R::CallbackHost),
      config::F("CsvDelimiter", &R::CsvDelimiter, ",", {.non_empty = true}),
      config::F("FileMaxSizeMB", &R::FileMaxSizeMB, "30"), config::F("ImportMaxRows", &R::ImportMaxRows, "100000"),
      config::F("Logger", &R::Logger), config::F("FirmwareMaxSizeMB", &R::FirmwareMaxSizeMB, "30"),
      config::F("FirmwareMaxFiles", &R::FirmwareMaxFiles, "3"),
      config::F("FirmwareSpaceMB", &R::FirmwareSpaceMB, "2048"),
      config::F("UploadStallTimeoutSec", &R::UploadStallTimeoutSec, "60"),
      config::F("WebsocketMaxSockets", &R::WebsocketMaxSockets, "500"),
      config::F("WebsocketMaxPerSession", &R::WebsocketMaxPerSession, "4"),
      config::F("WebsocketHandlerThreads", &R::WebsocketHandlerThreads, "4"),
      config::F("CheckInPerAddress", &R::CheckInPerAddress, "2"),
      config::F("CheckInUnprovenPerAddress", &R::CheckInUnprovenPerAddress, "8"),
      config::F("CronIntervalSec", &R::CronIntervalSec, "300"),
      config::F("CronWatcherIntervalSec", &R::CronWatcherIntervalSec, "30"), config::F("Pool", &R::Pool),
      config::F("SemVer", &R::SemVer, "v1.18.0"), config::F("DB", &R::DB),
      config::F("StoredSecretKey", &R::StoredSecretKey, "Pz0dDf0CnQo9Jb3UpJq9", config::kSecret),
      config::F("AdminInitialPassword", &R::AdminInitialPassword, "qelvo", config::kSecret),
      config::F(
          "TerminalKDFSecret", &R::TerminalKDFSecret, security::kDefaultKDFSecret,
          {.secret = config::Secret::Whole, .valid = config::IsKDFSecret, .must_be = "64 hexadecimal characters"}),
      config::F("TrustedCACertFile", &R::TrustedCACertFile),
      config::F("KeyringFile", &R::KeyringFile, {}, {.computed = config::DefaultKeyringFile}));
};
