/*
 * Defines three kinds of log entry and the parts they are built from. An AuditLog gathers optional
 * parts saying who did what to whom, a TransactionLog is one flat row of terminal data, and an
 * EventLog ties an Event to the terminal that has yet to receive it. The optional parts and the
 * omit marks decide whether an absent value is written as null or not at all, and JSON and
 * documents differ in this.
 */
#pragma once
// Audit entries, transaction logs and pending changes.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/models/common.h"

namespace kova::models {

// Text types of audit entries; String of a null reference is empty.
struct AuditAction : std::string {
  using std::string::string;
};
// A type of its own, so the compiler keeps an alarm type apart from an action or a result although
// all three are texts.
struct AlarmType : std::string {
  using std::string::string;
};
// Inside this namespace a bare Result means this text; the value-or-error type has to be written
// errors::Result.
struct Result : std::string {
  using std::string::string;
};
using AuditActions = std::vector<AuditAction>;

// Takes a pointer so that an absent value can be passed as null. A bare nullptr fits all three
// overloads and does not compile; it needs a cast to one of the pointer types.
inline std::string String(const AuditAction* a) { return a ? std::string(*a) : std::string(); }
inline std::string String(const AlarmType* a) { return a ? std::string(*a) : std::string(); }
inline std::string String(const Result* r) { return r ? std::string(*r) : std::string(); }

inline constexpr std::string_view kResultSuccess = "success";
inline constexpr std::string_view kResultFailed = "failed";

// Part of an audit entry, not a stored record by itself: its id is written as "id" in the document
// too, not as "_id".
struct AuditLogDeviceInfo {
  std::string ID;
  std::string Name;
  std::string SerialNumber;
  static constexpr auto fields =
      rec::Fields(rec::F<&AuditLogDeviceInfo::ID>("id"), rec::F<&AuditLogDeviceInfo::Name>("name"),
                  rec::F<&AuditLogDeviceInfo::SerialNumber>("serialNumber"));
};

// A person in an audit entry: the operator who acted or the user acted upon.
struct AuditLogPerson {
  std::string ID;
  std::string UserID;
  std::string FirstName;
  std::string LastName;
  static constexpr auto fields =
      rec::Fields(rec::F<&AuditLogPerson::ID>("id"), rec::F<&AuditLogPerson::UserID>("userId"),
                  rec::F<&AuditLogPerson::FirstName>("firstName"), rec::F<&AuditLogPerson::LastName>("lastName"));
};
using AuditLogOperatorInfo = AuditLogPerson;
using AuditLogUserInfo = AuditLogPerson;

struct AuditLogWiegandInInfo {
  std::string ID;
  std::string Name;
  static constexpr auto fields =
      rec::Fields(rec::F<&AuditLogWiegandInInfo::ID>("id"), rec::F<&AuditLogWiegandInInfo::Name>("name"));
};

// The values may be of different kinds, hence rec::Any. An empty map is written as null: a change
// with only a new first name gives {"currentValue":{"firstName":"J"},"oldValue":null}.
struct AuditLogDetails {
  std::map<std::string, rec::Any> CurrentValue;
  std::map<std::string, rec::Any> OldValue;
  static constexpr auto fields = rec::Fields(rec::F<&AuditLogDetails::CurrentValue>("currentValue").nullable(),
                                             rec::F<&AuditLogDetails::OldValue>("oldValue").nullable());
};

struct AuditLog {
  std::string ID;
  // When unset, this part is null in JSON but has no key at all in the document.
  std::optional<AuditLogDeviceInfo> DeviceInfo;
  std::optional<AuditLogOperatorInfo> OperatorInfo;
  std::optional<AuditLogUserInfo> UserInfo;
  // Has no omit_bson, so an unset value is written as null in the document as well; the same goes
  // for Details.
  std::optional<AuditLogWiegandInInfo> WiegandInInfo;
  // The member bears the name of its type, so the type is written with its namespace here and in
  // the two lines below.
  std::optional<models::AuditAction> AuditAction;
  std::optional<models::AlarmType> AlarmType;
  std::optional<models::Result> Result;
  rec::Time CreatedAt;
  std::optional<AuditLogDetails> Details;

  // An entry with nothing but an id is stored with four keys: "_id", "wiegandInInfo" and "details"
  // as null, and "createdAt".
  static constexpr auto fields = rec::Fields(
      rec::F<&AuditLog::ID>("id").bson("_id"), rec::F<&AuditLog::DeviceInfo>("deviceInfo").omit_bson(),
      rec::F<&AuditLog::OperatorInfo>("operatorInfo").omit_bson(), rec::F<&AuditLog::UserInfo>("userInfo").omit_bson(),
      rec::F<&AuditLog::WiegandInInfo>("wiegandInInfo"), rec::F<&AuditLog::AuditAction>("auditAction").omit_bson(),
      rec::F<&AuditLog::AlarmType>("alarmType").omit_bson(), rec::F<&AuditLog::Result>("result").omit_bson(),
      rec::F<&AuditLog::CreatedAt>("createdAt"), rec::F<&AuditLog::Details>("details"));
};
using AuditLogs = std::vector<AuditLog>;

struct TransactionLog {
  std::string ID;
  rec::Time Timestamp;
  std::string DeviceGuid;
  std::string DeviceName;
  // The key is "deviceSn", with a small n.
  std::string DeviceSN;
  std::int64_t TransactionID = 0;
  std::string UserGuid;
  std::string UserID;
  std::string FirstName;
  std::string LastName;
  std::string CardID;
  std::string Pin;
  std::string TransactionType;
  std::string TransactionResult;
  std::string RecogMode;
  std::string MatchedEye;
  // The keys of the three scores begin with a capital letter, unlike the others. Changing them
  // would leave the scores of stored entries unread.
  double IrisScore = 0;
  double FaceScore = 0;
  double FusionScore = 0;
  std::string AuditFaceImg;
  double ElapsedTime = 0;
  double IPD = 0;
  double UserTemperature = 0;
  rec::Time CreatedAt;

  // Stored as terminals sent them: a field of another type reads as empty.
  static constexpr bool lenient = true;
  // A key that is not listed does no harm on reading: {"_id":"t2","unknown":1,"cardId":"c"} still
  // gives the card id "c".
  static constexpr auto fields = rec::Fields(
      rec::F<&TransactionLog::ID>("id").bson("_id"), rec::F<&TransactionLog::Timestamp>("timestamp"),
      rec::F<&TransactionLog::DeviceGuid>("deviceGuid"), rec::F<&TransactionLog::DeviceName>("deviceName"),
      rec::F<&TransactionLog::DeviceSN>("deviceSn"), rec::F<&TransactionLog::TransactionID>("transactionId"),
      rec::F<&TransactionLog::UserGuid>("userGuid"), rec::F<&TransactionLog::UserID>("userId"),
      rec::F<&TransactionLog::FirstName>("firstName"), rec::F<&TransactionLog::LastName>("lastName"),
      rec::F<&TransactionLog::CardID>("cardId"), rec::F<&TransactionLog::Pin>("pin"),
      rec::F<&TransactionLog::TransactionType>("transactionType"),
      rec::F<&TransactionLog::TransactionResult>("transactionResult"), rec::F<&TransactionLog::RecogMode>("recogMode"),
      rec::F<&TransactionLog::MatchedEye>("matchedEye"), rec::F<&TransactionLog::IrisScore>("IrisScore"),
      rec::F<&TransactionLog::FaceScore>("FaceScore"), rec::F<&TransactionLog::FusionScore>("FusionScore"),
      rec::F<&TransactionLog::AuditFaceImg>("auditFaceImg"), rec::F<&TransactionLog::ElapsedTime>("elapsedTime"),
      rec::F<&TransactionLog::IPD>("ipd"), rec::F<&TransactionLog::UserTemperature>("userTemperature"),
      rec::F<&TransactionLog::CreatedAt>("createdAt"));
};
using TransactionLogs = std::vector<TransactionLog>;

// The number itself is written to JSON and documents, so a value in use must keep its number or
// queued entries change their meaning.
enum class EventType : std::uint8_t {
  UserCreate = 1,
  UserUpdate = 2,
  UserDelete = 3,
  // Has no name of its own in EventLog::String, which gives "undefined" for it as for an unlisted
  // number.
  GlobalWiegandConfigUpdateSend = 4,
};
// Let the values be written without EventType:: in front, as with a plain enum.
inline constexpr EventType UserCreate = EventType::UserCreate;
inline constexpr EventType UserUpdate = EventType::UserUpdate;
inline constexpr EventType UserDelete = EventType::UserDelete;
inline constexpr EventType GlobalWiegandConfigUpdateSend = EventType::GlobalWiegandConfigUpdateSend;

struct Event {
  // Starts as 0, which is none of the listed types.
  EventType Type{};
  // Bytes are written as base64 in JSON and as binary in the document, so the text {} appears as
  // "e30=" and not as nested JSON.
  rec::Bytes Payload;  // the JSON text to send
  static constexpr auto fields =
      rec::Fields(rec::F<&Event::Type>("type"), rec::F<&Event::Payload>("payload").nullable());
};

// One change that did not reach a terminal.
struct EventLog {
  std::string ID;
  std::string DeviceID;
  // The namespace is needed because the member has the same name as its type.
  models::Event Event;
  rec::Time CreatedAt;
  // Orders the changes queued within one millisecond: it grows with every change the process
  // queues (from 1). Entries stored without it read 0; 0 is not written.
  std::int64_t Sequence = 0;
  // Sent by a replay once already. A terminal may still apply a call it held past its time-out
  // after that replay, so the change goes once more at the next replay before it leaves the queue.
  bool Sent = false;
  // An entry with Sequence 0 and Sent false has neither key, in JSON or in the document, so it
  // looks just like one stored without them.
  static constexpr auto fields =
      rec::Fields(rec::F<&EventLog::ID>("id").bson("_id"), rec::F<&EventLog::DeviceID>("deviceID"),
                  rec::F<&EventLog::Event>("event"), rec::F<&EventLog::CreatedAt>("createdAt"),
                  rec::F<&EventLog::Sequence>("sequence").omitempty(), rec::F<&EventLog::Sent>("sent").omitempty());

  // Judges by the id alone; an entry with a payload but no id still counts as empty.
  bool IsEmpty() const { return ID.empty(); }
  // "user_create", "user_update", "user_delete", else "undefined".
  std::string String() const;
  // "event type { <n> } is { <name> }".
  errors::error Error() const;
};
using EventLogs = std::vector<EventLog>;

}  // namespace kova::models

// Names the same eight types as the list in logs.cpp; a new record belongs in both.
KOVA_RECORD_EXTERNS(kova::models, AuditLogDeviceInfo, AuditLogPerson, AuditLogWiegandInInfo, AuditLogDetails, AuditLog,
                    TransactionLog, Event, EventLog);
