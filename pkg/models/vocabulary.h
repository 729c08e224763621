/*
 * Gathers names that several parts of the program must spell alike: audit actions, languages, time
 * zones and the field names for searching and sorting logs. The lists behind functions are shared
 * by reference, while the field names are compile-time arrays that need no set-up.
 */
#pragma once
// Fixed vocabularies shared by several subsystems.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/models/logs.h"
#include "pkg/models/settings.h"

namespace kova::models {

// The name of an event pushed to browsers.
struct WebsocketAction : std::string {
  using std::string::string;
  // Returns the object itself and not a copy, so the reference must not outlive the action.
  const std::string& String() const { return *this; }
};

// The audit actions, in the order offered to browsers.
const AuditActions& AllAuditActions();
// The ten languages offered to users.
const std::vector<SupportedLanguage>& SupportedLanguages();
// The 86 time-zone names, sorted byte-wise ascending once, on first use.
const std::vector<std::string>& SupportedTimezones();

// The size is written out: one entry too many fails to compile, but one too few leaves an empty
// name at the end without an error. Change the number together with the list.
inline constexpr std::array<std::string_view, 6> AuditLogsSearchPossibleValues{
    "deviceInfo.name",        "userInfo.firstName",    "userInfo.lastName",
    "operatorInfo.firstName", "operatorInfo.lastName", "auditAction"};
// Contains the six search names and adds two ids, alarmType, result and createdAt.
inline constexpr std::array<std::string_view, 11> AuditLogsSortPossibleValues{"deviceInfo.id",
                                                                              "deviceInfo.name",
                                                                              "operatorInfo.firstName",
                                                                              "operatorInfo.lastName",
                                                                              "userInfo.id",
                                                                              "userInfo.firstName",
                                                                              "userInfo.lastName",
                                                                              "auditAction",
                                                                              "alarmType",
                                                                              "result",
                                                                              "createdAt"};
// All nine names also occur in the sort list below, so a renamed field must be changed in both.
inline constexpr std::array<std::string_view, 9> TransactionLogsSearchPossibleValues{
    "userId", "firstName", "lastName", "deviceName", "deviceSn", "cardId", "pin", "transactionId", "userTemperature"};
// Comparing string_view values is case-sensitive, so keep the capitals of IrisScore, FaceScore and
// FusionScore.
inline constexpr std::array<std::string_view, 22> TransactionLogsSortPossibleValues{
    "timestamp",         "deviceGuid",  "deviceName",  "deviceSn",
    "transactionId",     "userGuid",    "userId",      "firstName",
    "lastName",          "cardId",      "pin",         "transactionType",
    "transactionResult", "recogMode",   "matchedEye",  "IrisScore",
    "FaceScore",         "FusionScore", "elapsedTime", "ipd",
    "userTemperature",   "createdAt"};

}  // namespace kova::models
