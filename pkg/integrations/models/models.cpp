/*
 * Prepares records on their way to and from a terminal. Outgoing user bodies have the spaces taken
 * out of their user id before they become JSON, and incoming transaction entries get server ids, a
 * parsed time and renamed keys. The remaining functions print or compare settings.
 */
#include "pkg/integrations/models/models.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace kova::integrations::models {
namespace {

// Serves both user requests. An empty id has nothing to strip, so that case skips the copy of the
// whole user.
template <class R>
errors::Result<std::string> WriteUserRequest(const R& r) {
  if (r.QuarvelUser.UserID.empty()) return rec::ToJson(r);
  R copy = r;
  copy.QuarvelUser.UserID = TerminalUserID(r.QuarvelUser.UserID);
  return rec::ToJson(copy);
}

const char* Flag(bool b) { return b ? "true" : "false"; }

// Only a string that parses is used; a missing, non-string or malformed timestamp yields the
// current time.
rec::Time EntryTime(const GetTransactionLogs& entry) {
  auto it = entry.find("timestamp");
  if (it != entry.end() && it->second.kind() == rec::Any::Kind::String) {
    auto parsed = rec::ParseTime(it->second.AsString());
    if (parsed) return *parsed;
  }
  return std::chrono::time_point_cast<rec::Time::duration>(std::chrono::system_clock::now());
}

// No new name is also an old one, so the order of the moves does not matter.
constexpr std::array<std::pair<const char*, const char*>, 7> kMovedKeys{{
    {"userID", "userId"},
    {"cardID", "cardId"},
    {"irisScore", "IrisScore"},
    {"faceScore", "FaceScore"},
    {"fusionScore", "FusionScore"},
    {"transactionID", "transactionId"},
    {"deviceSN", "deviceSn"},
}};

// An absent key changes nothing; a value already under the new key is overwritten.
void moveMapKey(GetTransactionLogs& entry, const std::string& from, const std::string& to) {
  auto it = entry.find(from);
  if (it == entry.end()) return;
  // The value is taken out first, because erase destroys it.
  rec::Any value = std::move(it->second);
  entry.erase(it);
  entry[to] = std::move(value);
}

}  // namespace

std::string String(Result r) { return std::to_string(static_cast<std::int64_t>(r)); }
std::string String(CaptureInitiatedResult r) { return std::to_string(static_cast<std::int64_t>(r)); }

std::string TerminalUserID(std::string_view userID) {
  std::string out(userID);
  // Only the space character goes: "12 34 5" becomes "12345", while a tab stays.
  out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
  return out;
}

errors::Result<std::string> WriteJSON(const QuarvelUserCreateRequest& r) { return WriteUserRequest(r); }
errors::Result<std::string> WriteJSON(const QuarvelUserUpdateRequest& r) { return WriteUserRequest(r); }

std::string String(const DeviceWiegandSetting& s) {
  // A doubled brace prints one brace, and an empty list prints as "[]".
  return fmt::format("{{{} [{}] {} {} {}}}", Flag(s.EnableWiegandIn), fmt::join(s.WiegandInFormatIDs, " "),
                     Flag(s.WiegandInIgnoreFacilityCode), Flag(s.EnableWiegandOut), s.WiegandOutPulseWidthInterval);
}

bool DateTimeConfig::Equal(const DateTimeConfig& other) const {
  return Time == other.Time && Timezone == other.Timezone && AutomaticDateTime == other.AutomaticDateTime &&
         NTP == other.NTP && DateFormat == other.DateFormat;
}

std::string String(const DateTimeConfig& c) {
  return fmt::format("{{{} {} {} {} {}}}", c.Time, c.Timezone, Flag(c.AutomaticDateTime), c.NTP, c.DateFormat);
}

void NormalizeKnownFields(GetTransactionLogs& entry, std::string_view deviceID) {
  entry["deviceGuid"] = rec::Any(std::string(deviceID));
  auto guid = entry.find("guid");
  // Copies the value, so "guid" stays in the entry.
  entry["userGuid"] = guid == entry.end() ? rec::Any() : guid->second;
  // The right side is evaluated first, so EntryTime still sees the terminal's own value.
  entry["timestamp"] = rec::Any(EntryTime(entry));
  for (const auto& [from, to] : kMovedKeys) moveMapKey(entry, from, to);
}

}  // namespace kova::integrations::models

KOVA_RECORD_INSTANCES(kova::integrations::models, UserCard, QuarvelUser, QuarvelCommonResponse,
                      QuarvelSubscribeResponse, QuarvelUnsubscribeRequest, QuarvelCaptureTemplatesResponse,
                      QuarvelSetDeviceNameRequest, DeviceActivationActivationPhaseOneResponse,
                      DeviceActivationActivateResponse);
