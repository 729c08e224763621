/*
 * Pairs plain data structs with a compile-time table, "fields", that ties members to a JSON key
 * and, in the queries, to a URL parameter and sometimes a rule text. The structs hold no logic, so
 * code that fills or reads them keeps their values consistent. List queries embed the pagination
 * record, and export queries embed the list query, so a filter added to a list query reaches its
 * export as well. List answers join a vector with four page counters, and the dashboard answer
 * nests smaller records that also stand alone.
 */
#pragma once
// REST payloads of audit logs, transaction logs and the dashboard.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/models/common.h"
#include "pkg/models/logs.h"

namespace kova::api::models {

using AuditAction = kova::models::AuditAction;
using AlarmType = kova::models::AlarmType;
using Result = kova::models::Result;
using AuditLogDeviceInfo = kova::models::AuditLogDeviceInfo;
using AuditLogOperatorInfo = kova::models::AuditLogOperatorInfo;
using AuditLogUserInfo = kova::models::AuditLogUserInfo;
using AuditLogWiegandInInfo = kova::models::AuditLogWiegandInInfo;
using AuditLogDetails = kova::models::AuditLogDetails;

struct ListAuditLogsRequestQuery {
  // Embedded through rec::E without a name of its own, so its parameters sit beside search and
  // sort instead of under a "pagination" key.
  PaginationRequest Pagination;
  std::string Search;
  std::string Sort;
  std::optional<std::string> UserID;
  // Plain text here, whereas AuditLogResponse holds the enum of the same name; the filter has no
  // rule text that limits its values.
  std::optional<std::string> AuditAction;
  std::optional<std::string> DeviceGuid;
  std::optional<std::string> UserGuid;
  // The type is written models::Result because the member takes the name Result inside the struct;
  // an unqualified use would change its meaning within the class.
  std::optional<models::Result> Result;
  // Either bound may be absent by itself, which leaves that side of the time range open. No rule
  // text compares From with To.
  std::optional<rec::Time> From;
  std::optional<rec::Time> To;
  // Stands after the members because this initializer takes their addresses, and a static member's
  // initializer sees only what the class has declared above it. The first text is the field's name
  // and query() gives the URL parameter, so "Search" is sent as search. A new member needs an
  // entry here to take part.
  static constexpr auto fields =
      rec::Fields(rec::E<&ListAuditLogsRequestQuery::Pagination>(),
                  rec::F<&ListAuditLogsRequestQuery::Search>("Search").query("search"),
                  rec::F<&ListAuditLogsRequestQuery::Sort>("Sort").query("sort"),
                  rec::F<&ListAuditLogsRequestQuery::UserID>("UserID").query("userId"),
                  rec::F<&ListAuditLogsRequestQuery::AuditAction>("AuditAction").query("auditAction"),
                  rec::F<&ListAuditLogsRequestQuery::DeviceGuid>("DeviceGuid").query("deviceGuid"),
                  rec::F<&ListAuditLogsRequestQuery::UserGuid>("UserGuid").query("userGuid"),
                  rec::F<&ListAuditLogsRequestQuery::Result>("Result").query("result"),
                  rec::F<&ListAuditLogsRequestQuery::From>("From").query("from"),
                  rec::F<&ListAuditLogsRequestQuery::To>("To").query("to"));
};

struct ExportAuditLogsQuery {
  // The complete list query, pagination included, so an export takes the same filters as the list.
  // For example, search=door&extensionType=csv fills List.Search and ExtensionType.
  ListAuditLogsRequestQuery List;
  std::string ExtensionType;
  // The rule text both demands the parameter and limits it to csv, xlsx or json. A new export
  // format has to be added here and in ExportTransactionLogsQuery, which repeats the text.
  static constexpr auto fields =
      rec::Fields(rec::E<&ExportAuditLogsQuery::List>(), rec::F<&ExportAuditLogsQuery::ExtensionType>("extensionType")
                                                             .query("extensionType")
                                                             .rule("oneof='csv' 'xlsx' 'json',required"));
};

// One audit entry. The optional parts are independent members, so nothing in the type ties Type to
// the parts that are set; the code that fills the record has to keep them in step.
struct AuditLogResponse {
  std::string ID;
  std::string Type;
  std::optional<AuditLogDeviceInfo> DeviceInfo;
  std::optional<AuditLogOperatorInfo> OperatorInfo;
  std::optional<AuditLogUserInfo> UserInfo;
  std::optional<AuditLogWiegandInInfo> WiegandInInfo;
  // Qualified with models:: for the same reason as Result in the list query: the member hides the
  // alias of that name. The two members below follow suit.
  std::optional<models::AuditAction> AuditAction;
  std::optional<models::AlarmType> AlarmType;
  std::optional<models::Result> Result;
  rec::Time CreatedAt;
  // The only optional member whose entry lacks omit_json, so its key is treated differently from
  // the other optional parts when the value is absent. Adding the marker would change the payload
  // that clients receive.
  std::optional<AuditLogDetails> Details;
  static constexpr auto fields =
      rec::Fields(rec::F<&AuditLogResponse::ID>("id"), rec::F<&AuditLogResponse::Type>("type"),
                  rec::F<&AuditLogResponse::DeviceInfo>("deviceInfo").omit_json(),
                  rec::F<&AuditLogResponse::OperatorInfo>("operatorInfo").omit_json(),
                  rec::F<&AuditLogResponse::UserInfo>("userInfo").omit_json(),
                  rec::F<&AuditLogResponse::WiegandInInfo>("wiegandInInfo").omit_json(),
                  rec::F<&AuditLogResponse::AuditAction>("auditAction").omit_json(),
                  rec::F<&AuditLogResponse::AlarmType>("alarmType").omit_json(),
                  rec::F<&AuditLogResponse::Result>("result").omit_json(),
                  rec::F<&AuditLogResponse::CreatedAt>("createdAt"), rec::F<&AuditLogResponse::Details>("details"));
};

struct ListAuditLogsResponse {
  std::vector<AuditLogResponse> Logs;
  // The initializers matter: without them a default-constructed answer would hold indeterminate
  // counters. Nothing here derives one counter from another, so the filler sets all four.
  std::int64_t Page = 0;
  std::int64_t Size = 0;
  std::int64_t ItemsCount = 0;
  std::int64_t PagesCount = 0;
  // Built by the shared helper from a pointer to the list alone. The same four counter names recur
  // in the other paged answers of this header, so keep them when changing this struct.
  static constexpr auto fields = PageFields<&ListAuditLogsResponse::Logs>();
};

// Filters for the transaction log. The optional members keep "not sent" (nullopt) apart from "sent
// but empty", a difference that Search and Sort, being plain strings, cannot express.
struct ListTransactionLogsRequestQuery {
  PaginationRequest Pagination;
  std::string Search;
  std::string Sort;
  std::optional<std::string> Role;
  // The rule text lists 'Clock in' and 'Clock out' in single quotes because each value contains a
  // space, which otherwise separates the values of oneof.
  std::optional<std::string> TransactionType;
  // A separate filter from RecognitionMode below, with its own parameter recogMode and no rule
  // text. TransactionLogResponse has a member of this name but none called RecognitionMode.
  std::optional<std::string> RecogMode;
  // The listed values are none, left, right and both, so "none" is a value to filter by and
  // differs from leaving the filter out.
  std::optional<std::string> MatchedEye;
  std::optional<std::string> SerialNumber;
  std::optional<std::string> DeviceGuid;
  std::optional<std::string> UserGuid;
  // Takes success, failure or fakeEyeDetected, spelled exactly so in the rule text. A new result
  // value must be added there before clients can filter by it.
  std::optional<std::string> TransactionResult;
  // Limited by its rule text to Iris, Face, Fusion, FaceAndIris and FaceOrIris, with capitals,
  // unlike the lower-case values of MatchedEye.
  std::optional<std::string> RecognitionMode;
  std::optional<rec::Time> From;
  std::optional<rec::Time> To;
  // In four of the rule texts a bar joins lt=1 and oneof as alternatives, behind omitempty. Role
  // has omitempty alone, and the remaining filters have no rule text.
  static constexpr auto fields =
      rec::Fields(rec::E<&ListTransactionLogsRequestQuery::Pagination>(),
                  rec::F<&ListTransactionLogsRequestQuery::Search>("Search").query("search"),
                  rec::F<&ListTransactionLogsRequestQuery::Sort>("Sort").query("sort"),
                  rec::F<&ListTransactionLogsRequestQuery::Role>("Role").query("role").rule("omitempty"),
                  rec::F<&ListTransactionLogsRequestQuery::TransactionType>("TransactionType")
                      .query("transactionType")
                      .rule("omitempty,lt=1|oneof='Clock in' 'Clock out'"),
                  rec::F<&ListTransactionLogsRequestQuery::RecogMode>("RecogMode").query("recogMode"),
                  rec::F<&ListTransactionLogsRequestQuery::MatchedEye>("MatchedEye")
                      .query("matchedEye")
                      .rule("omitempty,lt=1|oneof=none left right both"),
                  rec::F<&ListTransactionLogsRequestQuery::SerialNumber>("SerialNumber").query("serialNumber"),
                  rec::F<&ListTransactionLogsRequestQuery::DeviceGuid>("DeviceGuid").query("deviceGuid"),
                  rec::F<&ListTransactionLogsRequestQuery::UserGuid>("UserGuid").query("userGuid"),
                  rec::F<&ListTransactionLogsRequestQuery::TransactionResult>("TransactionResult")
                      .query("transactionResult")
                      .rule("omitempty,lt=1|oneof=success failure fakeEyeDetected"),
                  rec::F<&ListTransactionLogsRequestQuery::RecognitionMode>("RecognitionMode")
                      .query("recognitionMode")
                      .rule("omitempty,lt=1|oneof=Iris Face Fusion FaceAndIris FaceOrIris"),
                  rec::F<&ListTransactionLogsRequestQuery::From>("From").query("from"),
                  rec::F<&ListTransactionLogsRequestQuery::To>("To").query("to"));
};

// The transaction counterpart of ExportAuditLogsQuery. Here ExtensionType comes before the
// embedded list, both as a member and in the table; the two orders should stay alike.
struct ExportTransactionLogsQuery {
  std::string ExtensionType;
  ListTransactionLogsRequestQuery List;
  static constexpr auto fields = rec::Fields(rec::F<&ExportTransactionLogsQuery::ExtensionType>("extensionType")
                                                 .query("extensionType")
                                                 .rule("oneof='csv' 'xlsx' 'json',required"),
                                             rec::E<&ExportTransactionLogsQuery::List>());
};

// One transaction, flattened: device, user and result data stand side by side as plain values. No
// member is optional, so an unknown text is just "" and an unknown number 0.
struct TransactionLogResponse {
  std::string ID;
  // Kept apart from CreatedAt at the end of the struct; the two go out under different keys and
  // need not be equal.
  rec::Time Timestamp;
  std::string DeviceGuid;
  std::string DeviceName;
  std::string DeviceSN;
  std::int64_t TransactionID = 0;
  std::string UserGuid;
  std::string UserID;
  std::string FirstName;
  std::string LastName;
  std::string Role;
  std::string CardID;
  std::string Pin;
  std::string TransactionType;
  std::string TransactionResult;
  std::string RecogMode;
  std::string MatchedEye;
  // A score of 0 cannot be told from a score that was not set, since these are plain doubles with
  // a default of 0.
  double IrisScore = 0;
  double FaceScore = 0;
  double FusionScore = 0;
  std::string AuditFaceImg;
  double IPD = 0;
  double ElapsedTime = 0;
  double UserTemperature = 0;
  rec::Time CreatedAt;
  // The keys are part of the contract with clients and do not follow one pattern: IrisScore,
  // FaceScore and FusionScore start with a capital, while their neighbours start in lower case.
  // Making them uniform would break readers of the present keys.
  static constexpr auto fields = rec::Fields(
      rec::F<&TransactionLogResponse::ID>("id"), rec::F<&TransactionLogResponse::Timestamp>("timestamp"),
      rec::F<&TransactionLogResponse::DeviceGuid>("deviceGuid"),
      rec::F<&TransactionLogResponse::DeviceName>("deviceName"), rec::F<&TransactionLogResponse::DeviceSN>("deviceSn"),
      rec::F<&TransactionLogResponse::TransactionID>("transactionId"),
      rec::F<&TransactionLogResponse::UserGuid>("userGuid"), rec::F<&TransactionLogResponse::UserID>("userId"),
      rec::F<&TransactionLogResponse::FirstName>("firstName"), rec::F<&TransactionLogResponse::LastName>("lastName"),
      rec::F<&TransactionLogResponse::Role>("role"), rec::F<&TransactionLogResponse::CardID>("cardId"),
      rec::F<&TransactionLogResponse::Pin>("pin"), rec::F<&TransactionLogResponse::TransactionType>("transactionType"),
      rec::F<&TransactionLogResponse::TransactionResult>("transactionResult"),
      rec::F<&TransactionLogResponse::RecogMode>("recogMode"),
      rec::F<&TransactionLogResponse::MatchedEye>("matchedEye"),
      rec::F<&TransactionLogResponse::IrisScore>("IrisScore"), rec::F<&TransactionLogResponse::FaceScore>("FaceScore"),
      rec::F<&TransactionLogResponse::FusionScore>("FusionScore"),
      rec::F<&TransactionLogResponse::AuditFaceImg>("auditFaceImg"), rec::F<&TransactionLogResponse::IPD>("ipd"),
      rec::F<&TransactionLogResponse::ElapsedTime>("elapsedTime"),
      rec::F<&TransactionLogResponse::UserTemperature>("userTemperature"),
      rec::F<&TransactionLogResponse::CreatedAt>("createdAt"));
};

struct ListTransactionLogsResponse {
  std::vector<TransactionLogResponse> TransactionLogs;
  std::int64_t Page = 0;
  std::int64_t Size = 0;
  std::int64_t ItemsCount = 0;
  std::int64_t PagesCount = 0;
  // The helper receives the member TransactionLogs, where ListAuditLogsResponse passes Logs; only
  // the list differs between the two tables.
  static constexpr auto fields = PageFields<&ListTransactionLogsResponse::TransactionLogs>();
};

// ---- dashboard ----

using DashboardUsersResponse = CountResponse<struct DashboardUsersTag>;
using DashboardDevicesResponse = CountResponse<struct DashboardDevicesTag>;

// Four independent numbers: the struct neither adds Successful and Failed up to Total nor computes
// SuccessRate. The filler must keep them consistent, and must set the rate itself when Total is 0.
struct DashboardTransactionsRateResponse {
  std::int64_t Total = 0;
  std::int64_t Successful = 0;
  std::int64_t Failed = 0;
  double SuccessRate = 0;
  static constexpr auto fields = rec::Fields(rec::F<&DashboardTransactionsRateResponse::Total>("total"),
                                             rec::F<&DashboardTransactionsRateResponse::Successful>("successful"),
                                             rec::F<&DashboardTransactionsRateResponse::Failed>("failed"),
                                             rec::F<&DashboardTransactionsRateResponse::SuccessRate>("successRate"));
};

// With no transactions to measure, the defaults give 0 for all three, which looks the same as a
// measured 0.
struct DashboardTransactionsSpeedResponse {
  double Minimum = 0;
  double Average = 0;
  double Maximum = 0;
  static constexpr auto fields = rec::Fields(rec::F<&DashboardTransactionsSpeedResponse::Minimum>("minimum"),
                                             rec::F<&DashboardTransactionsSpeedResponse::Average>("average"),
                                             rec::F<&DashboardTransactionsSpeedResponse::Maximum>("maximum"));
};

// One transaction reduced to its time and result. Points are not counts per interval, so a chart
// that needs totals has to group them itself.
struct DashboardTransactionsPoint {
  rec::Time Timestamp;
  std::string TransactionResult;
  static constexpr auto fields =
      rec::Fields(rec::F<&DashboardTransactionsPoint::Timestamp>("timestamp"),
                  rec::F<&DashboardTransactionsPoint::TransactionResult>("transactionResult"));
};

// Wraps the points in an object with the key "items" instead of answering with a bare array, so
// further keys can be added beside the list.
struct DashboardTransactionsSeriesResponse {
  std::vector<DashboardTransactionsPoint> Items;
  static constexpr auto fields = rec::Fields(rec::F<&DashboardTransactionsSeriesResponse::Items>("items"));
};

// A subset of TransactionLogResponse under the same JSON keys. It has no transaction ID, so an
// item cannot be matched to its log entry by ID.
struct DashboardTransactionsActivity {
  std::string UserGuid;
  std::string FirstName;
  std::string LastName;
  std::string TransactionType;
  std::string TransactionResult;
  std::string AuditFaceImg;
  rec::Time Timestamp;
  static constexpr auto fields =
      rec::Fields(rec::F<&DashboardTransactionsActivity::UserGuid>("userGuid"),
                  rec::F<&DashboardTransactionsActivity::FirstName>("firstName"),
                  rec::F<&DashboardTransactionsActivity::LastName>("lastName"),
                  rec::F<&DashboardTransactionsActivity::TransactionType>("transactionType"),
                  rec::F<&DashboardTransactionsActivity::TransactionResult>("transactionResult"),
                  rec::F<&DashboardTransactionsActivity::AuditFaceImg>("auditFaceImg"),
                  rec::F<&DashboardTransactionsActivity::Timestamp>("timestamp"));
};

// Paged like the log lists, unlike the series above, which returns its points without counters.
struct DashboardTransactionsActivitiesResponse {
  std::vector<DashboardTransactionsActivity> Items;
  std::int64_t Page = 0;
  std::int64_t Size = 0;
  std::int64_t ItemsCount = 0;
  std::int64_t PagesCount = 0;
  static constexpr auto fields = PageFields<&DashboardTransactionsActivitiesResponse::Items>();
};

// Gathers the four transaction parts under one key each. They are held by value, so an unfilled
// part is still present with its defaults.
struct DashboardTransactionsResponse {
  DashboardTransactionsRateResponse Rate;
  DashboardTransactionsSpeedResponse Speed;
  DashboardTransactionsSeriesResponse Series;
  DashboardTransactionsActivitiesResponse Activities;
  static constexpr auto fields = rec::Fields(rec::F<&DashboardTransactionsResponse::Rate>("rate"),
                                             rec::F<&DashboardTransactionsResponse::Speed>("speed"),
                                             rec::F<&DashboardTransactionsResponse::Series>("series"),
                                             rec::F<&DashboardTransactionsResponse::Activities>("activities"));
};

// Users and Devices come from the same CountResponse template but with different tag types, so the
// compiler treats them as distinct types and one cannot be assigned to the other by mistake.
struct DashboardResponse {
  DashboardUsersResponse Users;
  DashboardDevicesResponse Devices;
  DashboardTransactionsResponse Transactions;
  static constexpr auto fields =
      rec::Fields(rec::F<&DashboardResponse::Users>("users"), rec::F<&DashboardResponse::Devices>("devices"),
                  rec::F<&DashboardResponse::Transactions>("transactions"));
};

// Both bounds are plain times, not optional as in the log queries, so a missing bound has no
// nullopt to mark it and leaves no more than the default rec::Time.
struct DashboardRateQuery {
  rec::Time From;
  rec::Time To;
  static constexpr auto fields = rec::Fields(rec::F<&DashboardRateQuery::From>("from").query("from"),
                                             rec::F<&DashboardRateQuery::To>("to").query("to"));
};

struct DashboardSeriesQuery {
  rec::Time From;
  rec::Time To;
  // Has no rule text, so the accepted sort expressions are not stated by this record.
  std::string Sort;
  static constexpr auto fields = rec::Fields(rec::F<&DashboardSeriesQuery::From>("from").query("from"),
                                             rec::F<&DashboardSeriesQuery::To>("to").query("to"),
                                             rec::F<&DashboardSeriesQuery::Sort>("sort").query("sort"));
};

// Declares its own page and size instead of embedding PaginationRequest. Both start at 0 and have
// no rule text, so code that divides by Size or multiplies by Page has to allow for 0.
struct DashboardActivityQuery {
  std::int64_t Page = 0;
  std::int64_t Size = 0;
  static constexpr auto fields = rec::Fields(rec::F<&DashboardActivityQuery::Page>("page").query("page"),
                                             rec::F<&DashboardActivityQuery::Size>("size").query("size"));
};

}  // namespace kova::api::models

// Stands outside the namespace, which is why the macro takes it as first argument. The list covers
// every struct defined above, and logs.cpp must name the same ones.
KOVA_RECORD_EXTERNS(kova::api::models, ListAuditLogsRequestQuery, ExportAuditLogsQuery, AuditLogResponse,
                    ListAuditLogsResponse, ListTransactionLogsRequestQuery, ExportTransactionLogsQuery,
                    TransactionLogResponse, ListTransactionLogsResponse, DashboardTransactionsRateResponse,
                    DashboardTransactionsSpeedResponse, DashboardTransactionsPoint, DashboardTransactionsSeriesResponse,
                    DashboardTransactionsActivity, DashboardTransactionsActivitiesResponse,
                    DashboardTransactionsResponse, DashboardResponse, DashboardRateQuery, DashboardSeriesQuery,
                    DashboardActivityQuery);
