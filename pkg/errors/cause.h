#pragma once
// Cause codes: the numeric reason of a failure, with a text in ten languages.
#include <string>
#include <string_view>

namespace kova::errors::cause {

enum Code : int {
  Undefined = 1000,
  DeviceNotFound = 4000,
  DevicesNotFound = 4001,
  UserNotFound = 4002,
  SettingsNotFound = 4003,
  AuditLogsNotFound = 4004,
  ImageNotFound = 4005,
  WiegandNotFound = 4006,
  NamedConfigNotFound = 4007,
  CaptureStatusNotFound = 4008,
  InvalidToken = 4009,
  IncorrectUsernamePassword = 4010,
  SignInNotAllowed = 4011,
  PasswordInvalid = 4012,
  PasswordDuplicate = 4013,
  ConfigTemplateNotFound = 4014,
  TransactionLogNotFound = 4015,
  DeviceOffline = 4016,
  DeviceIsBusy = 4017,
  OperationNotAllowed = 4018,
  InternalError = 5000,
  DeviceNotRespond = 5001,
  StatusNotApplicable = 5002,
  UserIDExist = 5003,
  DuplicateCardID = 5004,
  EmptyPassphrase = 5005,
  DeleteAdministrator = 5006,
  DevicePartiallyDeleted = 5007,
  ImplicitTimezone = 5008,
  ConfigTemplateExist = 5009,
  ConfigNotApplied = 5010,
  ConfigPartiallyApplied = 5011,
  ConfigNotImported = 5012,
  ConfigPartiallyImported = 5013,
  InvalidUserID = 5014,
  ValidationError = 5015,
  WiegandFormatInUse = 5016,
  CaptureBiometricsFailed = 5017,
  CardIDExists = 5018,
  UserIDRequired = 5019,
  InvalidGUID = 5020,
  DuplicateUserID = 5021,
  DuplicateGUID = 5022,
  ImageUploadingFailed = 6000,
  AllUserImportFails = 6001,
  UnsupportedFileType = 6002,
  SizeLimit = 6003,
  CaptureResultParameterError = 9000,
  CaptureResultUndefined = 9001,
};

// The code's text in a language ("" means English). A code without a row gives the text of 5000;
// a language outside the ten gives the empty text.
std::string_view Text(Code code, std::string_view language);

// The English text, or nullptr-equivalent empty view when the code has none (Undefined).
std::string_view EnglishText(Code code);

}  // namespace kova::errors::cause
