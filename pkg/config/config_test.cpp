/*
 * Checks how environment variables become a Configuration, how bad values are reported, and how
 * the result is printed without its secrets. The Settings() table drives the tests for defaults
 * and overrides, while the other tests give Parse small environments of their own. Tests that go
 * through LoadFrom or Load change the configuration behind Env(), which the whole process shares,
 * so they put the defaults back at the end. The ProcessEnv fixture adds real process variables and
 * temporary .env files for the tests of Load, and removes both afterwards.
 */
#include "pkg/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "security/kdf.h"

namespace kova::config {
namespace {

using Getter = std::function<std::string(const Configuration&)>;

// Gives numbers and flags the text form used in the tables, so that fields of different types can
// be compared as strings. Flags need their own branch because std::to_string(true) gives "1", not
// "true".
template <class T>
std::string Str(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    return std::to_string(v);
  }
}

// A refused environment is recorded as a test failure and an empty configuration is returned, so
// the caller can go on without dereferencing a result that holds no value.
Configuration Parsed(const Environment& env) {
  auto got = Parse(env);
  EXPECT_TRUE(got.ok()) << errors::Text(got.err());
  return got.ok() ? *got : Configuration{};
}

// The default path depends on the effective user: root gets a fixed system path, others a path
// under the data directory. The second result holds only for environments that set XDG_DATA_HOME
// to "/data".
std::string ExpectedKeyring() {
  if (geteuid() == 0) return "/var/lib/kova/credentials.json";
  return "/data/kova/credentials.json";
}

// Every setting: its variable, its default and a value that the variable may carry.
struct Setting {
  const char* variable;
  // Null when the default depends on the user and environment, as for the keyring file; the test
  // then computes it.
  const char* fallback;
  // Must differ from the fallback, or the override test would pass without the variable being
  // read. It must also be written as the getter prints it: "0x33" would be parsed but come back as
  // "51".
  const char* value;
  Getter get;
};

// One row per variable, shared by the two tests below; a new setting added here is covered by
// both. The table is built on the first call and then reused.
const std::vector<Setting>& Settings() {
  // Text fields are read directly and the others pass through Str. The default of the key
  // derivation secret comes from the security library's constant, so the two cannot drift apart.
  static const std::vector<Setting> all = {
      {"KVA_HOST", "localhost", "h.example", [](const auto& c) { return c.Host; }},
      {"KVA_PORT", "5000", "5100", [](const auto& c) { return c.Port; }},
      {"KVA_PORTSECURE", "5001", "5101", [](const auto& c) { return c.PortSecure; }},
      {"KVA_OPEN_BROWSER_ON_START", "true", "false", [](const auto& c) { return Str(c.OpenBrowserOnStart); }},
      {"KVA_SESSION_TTL", "2592000", "60", [](const auto& c) { return Str(c.SessionTTL); }},
      {"KVA_BCRYPT_ROUNDS", "10", "12", [](const auto& c) { return Str(c.BcryptRounds); }},
      {"KVA_DEVICE_REQUEST_TIMEOUT_SEC", "50", "51", [](const auto& c) { return Str(c.DeviceRequestTimeoutSec); }},
      {"KVA_LOGS_REQUEST_TIMEOUT_SEC", "5", "6", [](const auto& c) { return Str(c.LogsRequestTimeoutSec); }},
      {"KVA_ENV", "prod", "local", [](const auto& c) { return c.Env; }},
      {"KVA_DEVICE_URL_PREFIX", "https://", "http://", [](const auto& c) { return c.DeviceURLPrefix; }},
      {"KVA_DEVICE_URL_SUFFIX", "", ":8443", [](const auto& c) { return c.DeviceURLSuffix; }},
      {"KVA_DEVICES_SYNC_INTERVAL", "10", "11", [](const auto& c) { return Str(c.DevicesSyncInterval); }},
      {"KVA_CALLBACK_HOST", "", "cb.example:9", [](const auto& c) { return c.CallbackHost; }},
      {"KVA_CSV_DELIMITER", ",", ";", [](const auto& c) { return c.CsvDelimiter; }},
      {"KVA_FILE_MAX_SIZE_MB", "30", "31", [](const auto& c) { return Str(c.FileMaxSizeMB); }},
      {"KVA_IMPORT_MAX_ROWS", "100000", "500", [](const auto& c) { return Str(c.ImportMaxRows); }},
      {"KVA_LOGGER_LEVEL", "info", "debug", [](const auto& c) { return c.Logger.Level; }},
      {"KVA_LOGGER_FILENAME", "", "/tmp/k.log", [](const auto& c) { return c.Logger.Filename; }},
      {"KVA_LOGGER_MAXSIZE", "50", "5", [](const auto& c) { return Str(c.Logger.MaxSize); }},
      {"KVA_LOGGER_MAXBACKUPS", "10", "2", [](const auto& c) { return Str(c.Logger.MaxBackups); }},
      {"KVA_LOGGER_MAXAGE", "30", "3", [](const auto& c) { return Str(c.Logger.MaxAge); }},
      {"KVA_LOGGER_COMPRESS", "true", "false", [](const auto& c) { return Str(c.Logger.Compress); }},
      {"KVA_FIRMWARE_MAX_SIZE_MB", "30", "32", [](const auto& c) { return Str(c.FirmwareMaxSizeMB); }},
      {"KVA_FIRMWARE_MAX_FILES", "3", "4", [](const auto& c) { return Str(c.FirmwareMaxFiles); }},
      {"KVA_FIRMWARE_SPACE_MB", "2048", "512", [](const auto& c) { return Str(c.FirmwareSpaceMB); }},
      {"KVA_UPLOAD_STALL_TIMEOUT_SEC", "60", "5", [](const auto& c) { return Str(c.UploadStallTimeoutSec); }},
      {"KVA_WEBSOCKET_MAX_SOCKETS", "500", "50", [](const auto& c) { return Str(c.WebsocketMaxSockets); }},
      {"KVA_WEBSOCKET_MAX_PER_SESSION", "4", "1", [](const auto& c) { return Str(c.WebsocketMaxPerSession); }},
      {"KVA_WEBSOCKET_HANDLER_THREADS", "4", "2", [](const auto& c) { return Str(c.WebsocketHandlerThreads); }},
      {"KVA_CHECK_IN_PER_ADDRESS", "2", "3", [](const auto& c) { return Str(c.CheckInPerAddress); }},
      {"KVA_CHECK_IN_UNPROVEN_PER_ADDRESS", "8", "9", [](const auto& c) { return Str(c.CheckInUnprovenPerAddress); }},
      {"KVA_CRON_INTERVAL_SEC", "300", "301", [](const auto& c) { return Str(c.CronIntervalSec); }},
      {"KVA_CRON_WATCHER_INTERVAL_SEC", "30", "33", [](const auto& c) { return Str(c.CronWatcherIntervalSec); }},
      {"KVA_POOL_SIZE", "100", "101", [](const auto& c) { return Str(c.Pool.Size); }},
      {"KVA_POOL_QUEUE_SIZE", "1", "2", [](const auto& c) { return Str(c.Pool.QueueSize); }},
      {"KVA_POOL_WORKERS_COUNT", "10", "9", [](const auto& c) { return Str(c.Pool.WorkersCount); }},
      {"KVA_POOL_TASK_TIMEOUT_SEC", "10", "8", [](const auto& c) { return Str(c.Pool.TaskTimeoutSec); }},
      {"KVA_POOL_WORKER_IDLE_TIMEOUT_SEC", "60", "61", [](const auto& c) { return Str(c.Pool.WorkerIdleTimeoutSec); }},
      {"KVA_SEM_VER", "v1.18.0", "v2.0.0", [](const auto& c) { return c.SemVer; }},
      {"KVA_DB_CONNECTION_STRING", "mongodb://localhost:27017", "mongodb://db:1",
       [](const auto& c) { return c.DB.ConnectionString; }},
      {"KVA_DB_PING_TIMEOUT_SEC", "2", "3", [](const auto& c) { return Str(c.DB.PingTimeoutSec); }},
      {"KVA_DB_CONNECTION_TIMEOUT_SEC", "10", "11", [](const auto& c) { return Str(c.DB.ConnectionTimeoutSec); }},
      {"KVA_DB_SERVER_SELECTION_TIMEOUT_SEC", "40", "41",
       [](const auto& c) { return Str(c.DB.ServerSelectionTimeoutSec); }},
      {"KVA_DB_CONNECT_TIMEOUT_SEC", "30", "31", [](const auto& c) { return Str(c.DB.ConnectTimeoutSec); }},
      {"KVA_DB_SOCKET_TIMEOUT_SEC", "30", "32", [](const auto& c) { return Str(c.DB.SocketTimeoutSec); }},
      {"KVA_DB_MAX_POOL_SIZE", "100", "7", [](const auto& c) { return Str(c.DB.MaxPoolSize); }},
      {"KVA_DB_PROD_USERNAME", "admin", "pu", [](const auto& c) { return c.DB.Prod.Username; }},
      {"KVA_DB_PROD_PASSWORD", "Rk8Bn8XoW8vZx5Fo0LkC", "pp", [](const auto& c) { return c.DB.Prod.Password; }},
      {"KVA_DB_PROD_NAME", "kva", "pn", [](const auto& c) { return c.DB.Prod.Name; }},
      {"KVA_DB_REPLICA_USERNAME", "admin_replica", "ru", [](const auto& c) { return c.DB.Replica.Username; }},
      {"KVA_DB_REPLICA_PASSWORD", "Jd7Oi4HyZ6cJc3Uq4MyU", "rp", [](const auto& c) { return c.DB.Replica.Password; }},
      {"KVA_DB_REPLICA_NAME", "kva_replica", "rn", [](const auto& c) { return c.DB.Replica.Name; }},
      {"KVA_DB_TEST_PROD_USERNAME", "admin", "tpu", [](const auto& c) { return c.DB.Test.Prod.Username; }},
      {"KVA_DB_TEST_PROD_PASSWORD", "Rk8Bn8XoW8vZx5Fo0LkC", "tpp",
       [](const auto& c) { return c.DB.Test.Prod.Password; }},
      {"KVA_DB_TEST_PROD_NAME", "kva_test", "tpn", [](const auto& c) { return c.DB.Test.Prod.Name; }},
      {"KVA_DB_TEST_REPLICA_USERNAME", "admin_replica", "tru",
       [](const auto& c) { return c.DB.Test.Replica.Username; }},
      {"KVA_DB_TEST_REPLICA_PASSWORD", "Jd7Oi4HyZ6cJc3Uq4MyU", "trp",
       [](const auto& c) { return c.DB.Test.Replica.Password; }},
      {"KVA_DB_TEST_REPLICA_NAME", "kva_replica_test", "trn", [](const auto& c) { return c.DB.Test.Replica.Name; }},
      {"KVA_STORED_SECRET_KEY", "Pz0dDf0CnQo9Jb3UpJq9", "sk", [](const auto& c) { return c.StoredSecretKey; }},
      {"KVA_ADMIN_INITIAL_PASSWORD", "qelvo", "aip", [](const auto& c) { return c.AdminInitialPassword; }},
      {"KVA_TERMINAL_KDF_SECRET", security::kDefaultKDFSecret.data(),
       "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100",
       [](const auto& c) { return c.TerminalKDFSecret; }},
      {"KVA_TRUSTED_CA_CERT_FILE", "", "/etc/ca.pem", [](const auto& c) { return c.TrustedCACertFile; }},
      {"KVA_KEYRING_FILE", nullptr, "/k.json", [](const auto& c) { return c.KeyringFile; }},
  };
  return all;
}

TEST(Config, DefaultsWithoutVariables) {
  // Parse sees only this environment, so the fixed data directory makes the keyring default the
  // same on any machine.
  auto c = Parsed({{"XDG_DATA_HOME", "/data"}});
  for (const auto& s : Settings()) {
    // A null fallback selects the computed keyring path; the variable name in the message tells
    // which row failed.
    EXPECT_EQ(s.get(c), s.fallback ? s.fallback : ExpectedKeyring()) << s.variable;
  }
}

TEST(Config, EveryVariableSetsItsField) {
  Environment env;
  // Setting the whole table in one environment also shows that the variables do not disturb one
  // another.
  for (const auto& s : Settings()) env[s.variable] = s.value;
  auto c = Parsed(env);
  // The key derivation secret in the table mixes lower and upper case digits, so this comparison
  // also shows that its case is kept as given.
  for (const auto& s : Settings()) EXPECT_EQ(s.get(c), s.value) << s.variable;
}

TEST(Config, NamesOutsideTheRulesAreIgnored) {
  // Each name is close to a real one but splits its words differently or changes case:
  // KVA_PORTSECURE is read, KVA_PORT_SECURE is not, while KVA_OPEN_BROWSER_ON_START needs its
  // underscores.
  auto c = Parsed({{"KVA_PORT_SECURE", "1"},
                   {"KVA_LOGGER_MAX_SIZE", "1"},
                   {"KVA_LOGGER_MAX_BACKUPS", "1"},
                   {"KVA_OPENBROWSERONSTART", "false"},
                   {"KVA_SESSIONTTL", "1"},
                   {"kva_host", "lower"},
                   {"KVA_DB_PROD_USER_NAME", "x"}});
  // Defaults are expected throughout: an unknown name neither sets a field nor makes parsing fail.
  EXPECT_EQ(c.PortSecure, "5001");
  EXPECT_EQ(c.Logger.MaxSize, 50);
  EXPECT_EQ(c.Logger.MaxBackups, 10);
  EXPECT_TRUE(c.OpenBrowserOnStart);
  EXPECT_EQ(c.SessionTTL, 2592000);
  EXPECT_EQ(c.Host, "localhost");
  EXPECT_EQ(c.DB.Prod.Username, "admin");
}

TEST(Config, KeyringFileDefault) {
  // For root the path stays the same although XDG_DATA_HOME is set, so the cases below do not
  // apply and the test ends here.
  if (geteuid() == 0) {
    EXPECT_EQ(Parsed({{"XDG_DATA_HOME", "/data"}}).KeyringFile, "/var/lib/kova/credentials.json");
    return;
  }
  EXPECT_EQ(Parsed({{"XDG_DATA_HOME", "/data"}}).KeyringFile, "/data/kova/credentials.json");
  // Without XDG_DATA_HOME the path is built from HOME and its ".local/share" directory.
  EXPECT_EQ(Parsed({{"HOME", "/home/u"}}).KeyringFile, "/home/u/.local/share/kova/credentials.json");
  // A relative XDG_DATA_HOME is passed over in favour of HOME, so the file's place does not depend
  // on the working directory.
  EXPECT_EQ(Parsed({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}}).KeyringFile,
            "/home/u/.local/share/kova/credentials.json");
}

// Each case is parsed alone, so a refusal can come only from the one value it sets.
TEST(Config, ValueForms) {
  struct Case {
    const char* variable;
    const char* value;
    const char* want;  // nullptr: refused
    Getter get;
  };
  // Integer forms: the prefix picks the base, so "0x10" is 16, "0b101" is 5, and both "0o17" and
  // "017" are 1*8+7 = 15. "08" is refused because the leading zero means octal and 8 is not an
  // octal digit. One sign is allowed, but empty text, spaces and fractions are not.
  auto pool = [](const Configuration& c) { return Str(c.Pool.Size); };
  // A 32-bit field: 2147483647 and -2147483648 are the last values accepted, and 2147483648 is
  // already refused instead of wrapping around.
  auto ttl = [](const Configuration& c) { return Str(c.SessionTTL); };
  // A 64-bit field, tested at both of its ends and just above the upper one; the long hexadecimal
  // value is refused for its size as well.
  auto rounds = [](const Configuration& c) { return Str(c.BcryptRounds); };
  // 4294967296 is 2^32, which a 32-bit field could not hold.
  auto max_size = [](const Configuration& c) { return Str(c.Logger.MaxSize); };
  // Flags accept a fixed set of spellings: 1, t, T, TRUE, True, true and their counterparts for
  // false. Mixed case such as "tRuE", words such as "yes" and empty text are refused.
  auto open = [](const Configuration& c) { return Str(c.OpenBrowserOnStart); };
  // Text is kept exactly as given, with its spaces, and may be empty. The delimiter is the
  // exception in this table: set to empty it is refused, and does not fall back to its default.
  auto host = [](const Configuration& c) { return c.Host; };
  const Case cases[] = {
      {"KVA_POOL_SIZE", "0x10", "16", pool},
      {"KVA_POOL_SIZE", "0X1f", "31", pool},
      {"KVA_POOL_SIZE", "0o17", "15", pool},
      {"KVA_POOL_SIZE", "017", "15", pool},
      {"KVA_POOL_SIZE", "0b101", "5", pool},
      {"KVA_POOL_SIZE", "0", "0", pool},
      {"KVA_POOL_SIZE", "-5", "-5", pool},
      {"KVA_POOL_SIZE", "+7", "7", pool},
      {"KVA_POOL_SIZE", "", nullptr, pool},
      {"KVA_POOL_SIZE", "abc", nullptr, pool},
      {"KVA_POOL_SIZE", "12 ", nullptr, pool},
      {"KVA_POOL_SIZE", "0x", nullptr, pool},
      {"KVA_POOL_SIZE", "08", nullptr, pool},
      {"KVA_POOL_SIZE", "--1", nullptr, pool},
      {"KVA_POOL_SIZE", "1.5", nullptr, pool},
      {"KVA_SESSION_TTL", "2147483647", "2147483647", ttl},
      {"KVA_SESSION_TTL", "-2147483648", "-2147483648", ttl},
      {"KVA_SESSION_TTL", "3000000000", nullptr, ttl},
      {"KVA_SESSION_TTL", "2147483648", nullptr, ttl},
      {"KVA_BCRYPT_ROUNDS", "9223372036854775807", "9223372036854775807", rounds},
      {"KVA_BCRYPT_ROUNDS", "-9223372036854775808", "-9223372036854775808", rounds},
      {"KVA_BCRYPT_ROUNDS", "9223372036854775808", nullptr, rounds},
      {"KVA_BCRYPT_ROUNDS", "0x1ffffffffffffffff", nullptr, rounds},
      {"KVA_LOGGER_MAXSIZE", "4294967296", "4294967296", max_size},
      {"KVA_OPEN_BROWSER_ON_START", "0", "false", open},
      {"KVA_OPEN_BROWSER_ON_START", "f", "false", open},
      {"KVA_OPEN_BROWSER_ON_START", "F", "false", open},
      {"KVA_OPEN_BROWSER_ON_START", "FALSE", "false", open},
      {"KVA_OPEN_BROWSER_ON_START", "False", "false", open},
      {"KVA_OPEN_BROWSER_ON_START", "false", "false", open},
      {"KVA_LOGGER_COMPRESS", "1", "true", [](const auto& c) { return Str(c.Logger.Compress); }},
      {"KVA_OPEN_BROWSER_ON_START", "t", "true", open},
      {"KVA_OPEN_BROWSER_ON_START", "T", "true", open},
      {"KVA_OPEN_BROWSER_ON_START", "TRUE", "true", open},
      {"KVA_OPEN_BROWSER_ON_START", "True", "true", open},
      {"KVA_OPEN_BROWSER_ON_START", "tRuE", nullptr, open},
      {"KVA_OPEN_BROWSER_ON_START", "yes", nullptr, open},
      {"KVA_OPEN_BROWSER_ON_START", "", nullptr, open},
      {"KVA_HOST", "", "", host},
      {"KVA_HOST", " spaced ", " spaced ", host},
      {"KVA_CSV_DELIMITER", "", nullptr, [](const auto& c) { return c.CsvDelimiter; }},
  };
  for (const auto& c : cases) {
    auto got = Parse({{c.variable, c.value}});
    // A refused value leaves no configuration to read, so the case ends before the getter is used.
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << c.variable << "=" << c.value;
      continue;
    }
    // ASSERT ends the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.variable << "=" << c.value << ": " << errors::Text(got.err());
    EXPECT_EQ(c.get(*got), c.want) << c.variable << "=" << c.value;
  }
}

TEST(Config, LoggerSizesAreSixtyFourBits) {
  // Each value is above 2147483647, the largest 32-bit integer, so a narrower field or conversion
  // would refuse or change it.
  auto got = Parse({{"KVA_LOGGER_MAXSIZE", "4294967296"},
                    {"KVA_LOGGER_MAXBACKUPS", "2147483648"},
                    {"KVA_LOGGER_MAXAGE", "9223372036854775807"}});
  ASSERT_TRUE(got.ok()) << errors::Text(got.err());
  // The shift starts from a 64-bit one, since shifting a plain int by 32 places is undefined.
  EXPECT_EQ(got->Logger.MaxSize, std::int64_t{1} << 32);
  EXPECT_EQ(got->Logger.MaxBackups, std::int64_t{1} << 31);
  EXPECT_EQ(got->Logger.MaxAge, INT64_MAX);
}

// Compares whole messages, so any change of wording in the parser shows up here.
TEST(Config, ErrorNamesVariableFieldValueAndType) {
  struct Case {
    const char* variable;
    const char* value;
    const char* want;
  };
  // The field is given by its own name without its parent, as in MaxSize for the logger. A bad
  // number or flag is quoted in the message, but a bad key derivation secret is left out of it.
  // The second secret has valid digits but is 63 characters long, one short, which shows that the
  // length is checked too.
  const Case cases[] = {
      {"KVA_SESSION_TTL", "3000000000",
       "assigning KVA_SESSION_TTL to SessionTTL: converting '3000000000' to type int32. details: parsing "
       "\"3000000000\": value out of range"},
      {"KVA_LOGGER_MAXSIZE", "big",
       "assigning KVA_LOGGER_MAXSIZE to MaxSize: converting 'big' to type int64. details: parsing \"big\": invalid "
       "syntax"},
      {"KVA_TERMINAL_KDF_SECRET", "not-hex-but-secret",
       "assigning KVA_TERMINAL_KDF_SECRET to TerminalKDFSecret: the value must be 64 hexadecimal characters"},
      {"KVA_TERMINAL_KDF_SECRET", "8625dde9c579a49001e0f2fb33901ada9e1eb186a05c78a661cbe6cea1f10ba",
       "assigning KVA_TERMINAL_KDF_SECRET to TerminalKDFSecret: the value must be 64 hexadecimal characters"},
      {"KVA_DB_PING_TIMEOUT_SEC", "",
       "assigning KVA_DB_PING_TIMEOUT_SEC to PingTimeoutSec: converting '' to type int64. details: parsing \"\": "
       "invalid syntax"},
      {"KVA_OPEN_BROWSER_ON_START", "yes",
       "assigning KVA_OPEN_BROWSER_ON_START to OpenBrowserOnStart: converting 'yes' to type bool. details: parsing "
       "\"yes\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = Parse({{c.variable, c.value}});
    ASSERT_FALSE(got.ok()) << c.variable;
    EXPECT_EQ(errors::Text(got.err()), c.want);
    // The processing-error line is the same message behind a fixed prefix.
    EXPECT_EQ(ProcessingError(got.err()), std::string("Envconfig processing error: ") + c.want);
  }
}

// Values that must never appear in any printed form.
const Environment kSecrets = {
    {"KVA_DB_PROD_USERNAME", "ProdUserX"},
    {"KVA_DB_PROD_PASSWORD", "ProdPassX"},
    {"KVA_DB_REPLICA_USERNAME", "ReplUserX"},
    {"KVA_DB_REPLICA_PASSWORD", "ReplPassX"},
    {"KVA_DB_TEST_PROD_USERNAME", "TPUserX"},
    {"KVA_DB_TEST_PROD_PASSWORD", "TPPassX"},
    {"KVA_DB_TEST_REPLICA_USERNAME", "TRUserX"},
    {"KVA_DB_TEST_REPLICA_PASSWORD", "TRPassX"},
    {"KVA_STORED_SECRET_KEY", "StoredKeyX"},
    {"KVA_ADMIN_INITIAL_PASSWORD", "AdminPassX"},
    {"KVA_TERMINAL_KDF_SECRET", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
    {"KVA_DB_CONNECTION_STRING", "mongodb://UriUserX:UriPassX@db:27017/kva"},
};

TEST(Config, PrintingMasksEverySecret) {
  // Loads into Env() instead of using Parse, so that the checks at the end can show that printing
  // left the live record unmasked.
  ASSERT_EQ(LoadFrom(kSecrets), nullptr);
  const auto& c = Env();
  auto json = MarshalJSON(c);
  ASSERT_TRUE(json.ok());
  auto db_json = MarshalJSON(c.DB);
  ASSERT_TRUE(db_json.ok());
  // The database part is printed on its own as well as inside the whole, because it has its own
  // functions that must mask too.
  const std::string forms[] = {String(c), GoString(c), *json, String(c.DB), GoString(c.DB), *db_json};
  for (const auto& form : forms) {
    for (const auto& [name, value] : kSecrets) {
      // The connection string is masked only in its user-info, so it is checked piece by piece
      // below.
      if (name != "KVA_DB_CONNECTION_STRING") {
        EXPECT_EQ(form.find(value), std::string::npos) << name << " in " << form;
      }
    }
    EXPECT_EQ(form.find("UriUserX"), std::string::npos) << form;
    EXPECT_EQ(form.find("UriPassX"), std::string::npos) << form;
    // The host and database name must survive the masking, which keeps the printed address useful
    // for diagnosis.
    EXPECT_NE(form.find("mongodb://[REDACTED]@db:27017/kva"), std::string::npos) << form;
    // Database names are not masked. This one sits in the nested test credentials, so finding it
    // shows that they were printed, not merely left out, which would satisfy the searches above
    // without any masking.
    EXPECT_NE(form.find("kva_replica_test"), std::string::npos) << form;
  }
  // The three top-level secrets stand side by side, which fixes both their order and their masks.
  EXPECT_NE(String(c).find("StoredSecretKey:[REDACTED] AdminInitialPassword:[REDACTED] TerminalKDFSecret:[REDACTED]"),
            std::string::npos);
  // The live record keeps its values.
  EXPECT_EQ(c.DB.Prod.Password, "ProdPassX");
  EXPECT_EQ(c.DB.ConnectionString, "mongodb://UriUserX:UriPassX@db:27017/kva");
  EXPECT_EQ(c.StoredSecretKey, "StoredKeyX");
  // `c` refers to the live record, so from here on it shows the defaults again and the made-up
  // secrets do not reach later tests.
  ASSERT_EQ(LoadFrom({}), nullptr);
}

TEST(Config, PrintedForms) {
  // The version holds quotes and a line break to exercise the escaping in the detailed form below.
  auto c = Parsed({{"XDG_DATA_HOME", "/data"}, {"KVA_SEM_VER", "v\"1\"\n"}});
  auto plain = String(c);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix
  // without scanning the text.
  EXPECT_EQ(plain.rfind("{Host:localhost Port:5000 PortSecure:5001 OpenBrowserOnStart:true SessionTTL:2592000 ", 0),
            0u);
  // In the plain form an empty text prints as nothing after its colon; the detailed form below
  // shows it as a pair of quotes.
  EXPECT_NE(plain.find(" Logger:{Level:info Filename: MaxSize:50 MaxBackups:10 MaxAge:30 Compress:true} "),
            std::string::npos);
  // The three closing braces end the replica, the test credentials and the database in turn, so
  // the test credentials must be the last database field.
  EXPECT_NE(plain.find(" Prod:{Username:[REDACTED] Password:[REDACTED] Name:kva} "
                       "Replica:{Username:[REDACTED] Password:[REDACTED] Name:kva_replica} "
                       "Test:{Prod:{Username:[REDACTED] Password:[REDACTED] Name:kva_test} "
                       "Replica:{Username:[REDACTED] Password:[REDACTED] Name:kva_replica_test}}}"),
            std::string::npos);
  EXPECT_EQ(String(c.Pool), "{Size:100 QueueSize:1 WorkersCount:10 TaskTimeoutSec:10 WorkerIdleTimeoutSec:60}");
  // The detailed form differs from the plain one by its type name and by commas between fields.
  EXPECT_EQ(GoString(c.Pool),
            "config.Pool{Size:100, QueueSize:1, WorkersCount:10, TaskTimeoutSec:10, WorkerIdleTimeoutSec:60}");
  EXPECT_EQ(GoString(c.Logger),
            "logger.Settings{Level:\"info\", Filename:\"\", MaxSize:50, MaxBackups:10, MaxAge:30, Compress:true}");
  // The quotes and the line break come out as escape sequences, so the value stays on one line.
  EXPECT_NE(GoString(c).find("SemVer:\"v\\\"1\\\"\\n\", DB:config.DB{ConnectionString:\"mongodb://localhost:27017\", "),
            std::string::npos);
  EXPECT_EQ(*MarshalJSON(c.Logger),
            R"({"level":"info","filename":"","maxSize":50,"maxBackups":10,"maxAge":30,"compress":true})");
  EXPECT_EQ(*MarshalJSON(c.Pool),
            R"({"size":100,"queueSize":1,"workersCount":10,"taskTimeoutSec":10,"workerIdleTimeoutSec":60})");
  auto json = *MarshalJSON(c);
  // Top-level keys keep the field names, such as "Host", while the logger, pool and database
  // settings use keys that start in lower case, such as "maxSize".
  EXPECT_EQ(json.rfind(R"({"Host":"localhost","Port":"5000","PortSecure":"5001","OpenBrowserOnStart":true,)", 0), 0u);
  EXPECT_NE(json.find(R"("DB":{"connectionString":"mongodb://localhost:27017","pingTimeoutSec":2,)"),
            std::string::npos);
  // Masked values remain JSON strings under their usual keys, so the shape of the document does
  // not change.
  EXPECT_NE(json.find(R"("Prod":{"username":"[REDACTED]","password":"[REDACTED]","name":"kva"})"), std::string::npos);
  EXPECT_NE(json.find(R"("Logger":{"level":"info")"), std::string::npos);
}

// Sets process variables for one test and removes them afterwards.
class ProcessEnv : public ::testing::Test {
 protected:
  // The last argument of setenv replaces a value already present, so the test does not depend on
  // the caller's environment. The name is noted for TearDown.
  void Set(const char* name, const char* value) {
    setenv(name, value, 1);
    names_.push_back(name);
  }
  // A variable that the test may cause to be set.
  void Forget(const char* name) { names_.push_back(name); }
  // The process id keeps test processes running at once apart, and the count separates the files
  // of one test.
  std::string File(const std::string& text) {
    auto path = std::filesystem::temp_directory_path() /
                ("kova-config-" + std::to_string(getpid()) + "-" + std::to_string(files_.size()) + ".env");
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is handed out.
    std::ofstream(path) << text;
    files_.push_back(path);
    return path.string();
  }
  void TearDown() override {
    // Names from Forget may not have been set at all; unsetenv accepts that.
    for (const auto& n : names_) unsetenv(n.c_str());
    for (const auto& f : files_) std::filesystem::remove(f);
    // Env() outlives the fixture, so what Load stored is replaced by the defaults before the next
    // test.
    ASSERT_EQ(LoadFrom({}), nullptr);
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::filesystem::path> files_;
};

TEST_F(ProcessEnv, EnvironmentWinsOverDotenv) {
  Set("KVA_PORT", "6000");
  // The port conflicts with the process variable. The other lines try an "export" prefix with a
  // quoted value holding a space, and a hexadecimal number: 0x20 is 32.
  auto path = File("KVA_PORT=7000\nexport KVA_HOST=\"from file\"\nKVA_POOL_SIZE=0x20\n");
  // Load copies values from the file into the process environment, so these names need removing
  // although the test does not set them itself.
  Forget("KVA_HOST");
  Forget("KVA_POOL_SIZE");
  ASSERT_EQ(Load({path}), nullptr);
  EXPECT_EQ(Env().Port, "6000");
  EXPECT_EQ(Env().Host, "from file");
  EXPECT_EQ(Env().Pool.Size, 32);
}

TEST_F(ProcessEnv, MissingOrBrokenDotenv) {
  // The first line is valid and the second is not, which shows whether a file is taken in part.
  auto broken = File("KVA_HOST=fine\nbroken line\n");
  Forget("KVA_HOST");
  for (const auto& path : {std::string("/nonexistent/kova/.env"), broken}) {
    ::testing::internal::CaptureStderr();
    // Neither a missing nor a malformed file is an error: loading succeeds and leaves a note on
    // stderr.
    ASSERT_EQ(Load({path}), nullptr);
    auto log = ::testing::internal::GetCapturedStderr();
    // regex_match must cover the whole captured text, so any extra output fails as well; the
    // digits stand for the time stamp.
    EXPECT_TRUE(std::regex_match(
        log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Missing \.env file\. Default values will be used\n)")))
        << log;
    EXPECT_EQ(Env().Host, "localhost");
    // The valid first line of the broken file was not merged either: such a file is dropped as a
    // whole.
    EXPECT_EQ(std::getenv("KVA_HOST"), nullptr);
  }
}

TEST_F(ProcessEnv, BadValueKeepsThePreviousConfiguration) {
  Set("KVA_PORT", "6000");
  // An empty file is named explicitly so that a ".env" in the working directory is not picked up.
  auto path = File("");
  ASSERT_EQ(Load({path}), nullptr);
  // Too large for the 32-bit field, so the second load fails after the first has stored a good
  // configuration.
  Set("KVA_SESSION_TTL", "3000000000");
  auto err = Load({path});
  ASSERT_NE(err, nullptr);
  EXPECT_NE(errors::Text(err).find("KVA_SESSION_TTL"), std::string::npos);
  // The port comes from the first load and the session value is still its default, so the failed
  // load replaced nothing, not even the fields it could read.
  EXPECT_EQ(Env().Port, "6000");
  EXPECT_EQ(Env().SessionTTL, 2592000);
}

}  // namespace
}  // namespace kova::config
