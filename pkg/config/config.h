#pragma once
// Process settings, read once at start from the environment and an optional .env file.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace kova::config {

struct Pool {
  std::int64_t Size{};
  std::int64_t QueueSize{};
  std::int64_t WorkersCount{};
  std::int64_t TaskTimeoutSec{};
  std::int64_t WorkerIdleTimeoutSec{};
};

// A database user and the database it works on.
struct Credentials {
  std::string Username;
  std::string Password;
  std::string Name;
};

struct TestDB {
  Credentials Prod;
  Credentials Replica;
};

struct DB {
  std::string ConnectionString;
  std::int64_t PingTimeoutSec{};
  std::int64_t ConnectionTimeoutSec{};
  std::int64_t ServerSelectionTimeoutSec{};
  std::int64_t ConnectTimeoutSec{};
  std::int64_t SocketTimeoutSec{};
  std::int64_t MaxPoolSize{};
  Credentials Prod;
  Credentials Replica;
  TestDB Test;
};

struct Configuration {
  std::string Host;
  std::string Port;
  std::string PortSecure;
  bool OpenBrowserOnStart{};
  std::int32_t SessionTTL{};
  std::int64_t BcryptRounds{};
  std::int64_t DeviceRequestTimeoutSec{};
  std::int64_t LogsRequestTimeoutSec{};
  std::string Env;
  std::string DeviceURLPrefix;
  std::string DeviceURLSuffix;
  std::int64_t DevicesSyncInterval{};
  std::string CallbackHost;
  std::string CsvDelimiter;
  std::int64_t FileMaxSizeMB{};
  std::int64_t ImportMaxRows{};  // the most rows one user import takes
  logger::Settings Logger;
  std::int64_t FirmwareMaxSizeMB{};
  std::int64_t FirmwareMaxFiles{};
  std::int64_t FirmwareSpaceMB{};        // disk space for the files of firmware uploads at once
  std::int64_t UploadStallTimeoutSec{};  // an upload that moves no byte for this long is ended
  std::int64_t WebsocketMaxSockets{};
  std::int64_t WebsocketMaxPerSession{};
  std::int64_t WebsocketHandlerThreads{};
  std::int64_t CheckInPerAddress{};
  std::int64_t CheckInUnprovenPerAddress{};
  std::int64_t CronIntervalSec{};
  std::int64_t CronWatcherIntervalSec{};
  config::Pool Pool;
  std::string SemVer;
  config::DB DB;
  std::string StoredSecretKey;
  std::string AdminInitialPassword;
  std::string TerminalKDFSecret;  // 64 hexadecimal characters shared with the terminals
  std::string TrustedCACertFile;  // PEM certificate of the authority that signs terminal certificates
  std::string KeyringFile;        // credential store file
};

// Variable names and their values.
using Environment = std::map<std::string, std::string, std::less<>>;

// Merges the .env files (".env" when none are given) into the process environment without
// overriding set variables, then fills `Env()` from the process environment. On a value that
// cannot be converted, returns the error and leaves `Env()` as it was.
errors::error Load(const std::vector<std::string>& files = {});
// Fills `Env()` from the given variables only, without reading any file.
errors::error LoadFrom(const Environment& env);
// The configuration that the given variables describe.
errors::Result<Configuration> Parse(const Environment& env);
// The loaded configuration; filled once at start and then only read.
const Configuration& Env();

// The processing-error line written when loading fails.
std::string ProcessingError(const errors::error& err);

// Printed forms with user names, passwords, secrets and the user-info of connection addresses
// masked as "[REDACTED]": plain ("{Name:value ...}"), detailed (type named, texts quoted), JSON.
std::string String(const Configuration& c);
std::string String(const logger::Settings& s);
std::string String(const Pool& p);
std::string String(const DB& d);
std::string GoString(const Configuration& c);
std::string GoString(const logger::Settings& s);
std::string GoString(const Pool& p);
std::string GoString(const DB& d);
errors::Result<std::string> MarshalJSON(const Configuration& c);
errors::Result<std::string> MarshalJSON(const logger::Settings& s);
errors::Result<std::string> MarshalJSON(const Pool& p);
errors::Result<std::string> MarshalJSON(const DB& d);

// Page defaults of listing requests.
inline constexpr int UserListDefaultPage = 1;
inline constexpr int UserListDefaultSize = 20;
inline constexpr int DevicesListDefaultPage = 1;
inline constexpr int DevicesListDefaultSize = 20;
inline constexpr int DeviceConfigTemplatesListDefaultPage = 1;
inline constexpr int DeviceConfigTemplatesListDefaultSize = 20;
inline constexpr int LogsListDefaultPage = 1;
inline constexpr int LogsListDefaultSize = 20;
inline constexpr int ActivitiesDefaultPage = 1;
inline constexpr int ActivitiesDefaultSize = 20;
inline constexpr int WISettingsListDefaultPage = 1;
inline constexpr int WISettingsListDefaultSize = 9999;

// Image sizes in pixels, and the JPEG quality.
inline constexpr int ImageCompanyLogoWidth = 360;
inline constexpr int ImageCompanyLogoHeight = 360;
inline constexpr int ImageUserAvatarWidth = 240;
inline constexpr int ImageUserAvatarHeight = 320;
inline constexpr int ImageUserAvatarWidthSmall = 100;
inline constexpr int ImageUserAvatarHeightSmall = 100;
inline constexpr int ImageJpegQuality = 70;
inline constexpr int ImageUserAvatarCropSize = 240;

}  // namespace kova::config
