/*
 * Checks the payload records against their validation rules and their query keys. The first test
 * is a table: each row decodes a JSON body into one record type, runs the validator and compares
 * the findings, flattened to one string, with the expected text. The second test fills query
 * records through the decoder and looks at the members or at the JSON written from them. The
 * validator is shared by all rows, and the words that xOneOf and the time zone rule accept come
 * from its setup.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pkg/api/decoder/decoder.h"
#include "pkg/api/models/models.h"
#include "pkg/validator/validator.h"

namespace kova::api::models {
namespace {

// Built on the first call and kept for the rest of the run, so all rows see the same lists.
const validator::Validator& Rules() {
  // These lists decide some results below: "FaceOrIris" passes and "Palm" fails because of the
  // second one, and "Mars" is not a known zone because of the first.
  static const auto v = *validator::New({{"UTC", "Europe/Berlin"}, {{"recogMode", {"Iris", "Face", "FaceOrIris"}}}});
  return *v;
}

// The findings for a body as "field:tag" joined by blanks; "valid" when there are none.
template <class T>
std::string Findings(std::string_view body) {
  // Keys missing from the body leave the members at their defaults, and those defaults are then
  // validated too.
  T value;
  // A body that can't be decoded gives a text of its own, so it can't pass for a rule finding.
  if (auto err = rec::FromJson(body, value)) return "decode: " + errors::Text(err);
  // Null means that nothing was found.
  auto found = Rules().Struct(value);
  if (!found) return "valid";
  std::string out;
  // Findings follow the record's field list, not the body: a body with emailAddr before login
  // still gives "Login:min" first. A tag may itself hold commas or blanks, so
  // "timezone:required,timeZone" is a single finding.
  for (const auto& f : found->items()) out += (out.empty() ? "" : " ") + f.field + ":" + f.tag;
  return out;
}

// One row of the table. The record type is hidden behind a function pointer to the matching
// Findings<T>, so rows for different types fit into one array.
struct RuleCase {
  const char* name;
  std::string (*check)(std::string_view);
  // Owns its text, since some bodies are put together at run time, such as the one with 300
  // letters.
  std::string body;
  const char* want;
};

// Both fragments lack the outer braces, so they can be joined into larger bodies; whoever joins
// them has to add the commas.
constexpr const char* kGoodDateTime =
    R"("timezone":"UTC","dateformat":24,"automaticDateTime":true,"ntp":"pool.ntp.org")";
constexpr const char* kGoodNetwork =
    R"("dhcp":false,"ipAddress":"10.0.0.2","subnetMask":"24","defaultGateway":"10.0.0.1",)"
    R"("dns1":"1.1.1.1","dns2":"8.8.8.8")";

TEST(PayloadRules, GoodAndBadBodies) {
  // Network and clock keys stand at the top level here, because the full configuration embeds
  // these sections.
  const std::string config_good = std::string("{") + R"("language":"en","displayBrightness":10,"soundVolume":5,)" +
                                  kGoodNetwork + "," + kGoodDateTime + "}";
  // Differs from a good body in the address alone: 300 is above 255, the largest value of an IPv4
  // part. The expected finding is thus the address and nothing else.
  const std::string config_bad_network = std::string("{") + R"("language":"en",)" + kGoodDateTime +
                                         R"(,"dhcp":false,"ipAddress":"10.0.0.300","subnetMask":"24",)"
                                         R"("defaultGateway":"10.0.0.1","dns1":"1.1.1.1","dns2":"8.8.8.8"})";
  // Here the clock is nested under "dateTime", unlike in the bodies above. The row expects the
  // zone as the sole finding although the date format is missing too.
  const std::string template_bad_clock = R"({"name":"t","language":{"language":"en"},"dateTime":{"timezone":"Mars"}})";
  // The zone is known, so the check gets as far as the format, where 13 is neither 12 nor 24.
  const std::string bulk_bad_clock = R"({"deviceIds":["d1"],"dateTime":{"timezone":"UTC","dateformat":13}})";
  // The Wiegand format rows count bits from 1, so a part ends at start + length - 1. Start 1 with
  // length 32 ends on bit 32 of 32 and passes; start 10 with length 18 ends on bit 27 of 26 and
  // fails, as does a facility code at 20 with length 8. The parity mask 18446744073709551615 is
  // the largest unsigned 64-bit number, so it must not be read as a signed one. An index in a
  // finding, as in DevicesIDs[1], counts from 0.
  const RuleCase cases[] = {
      {"list query: page 0 and size 0 mean the default", &Findings<ListUserRequest>, R"({"Page":0,"Size":0})", "valid"},
      {"list query: negative page", &Findings<ListUserRequest>, R"({"Page":-1,"Size":5})", "Page:gte"},
      {"new user: minimal", &Findings<CreateUserRequest>, R"({"userID":"007"})", "valid"},
      {"new user: no user id", &Findings<CreateUserRequest>, R"({"firstName":"Ann"})", "UserID:min"},
      {"new user: blank user id and name", &Findings<CreateUserRequest>, R"({"userID":"  ","firstName":" \t"})",
       "UserID:regExpNotWhitespaces FirstName:regExpNotWhitespaces"},
      {"new user: bad mail, login and recognition mode", &Findings<CreateUserRequest>,
       R"({"userID":"1","emailAddr":"nope","login":"ab","recogMode":"Palm"})",
       "Login:min EmailAddr:email RecogMode:lt=1|xOneOf=recogMode"},
      {"new user: known recognition mode, 300 letters", &Findings<CreateUserRequest>,
       R"({"userID":"1","recogMode":"FaceOrIris","userDefined5":")" + std::string(300, 'x') + R"("})", "valid"},
      {"user update: empty mail given", &Findings<UpdateUserRequest>, R"({"emailAddr":"","recogMode":""})", "valid"},
      {"user update: bad mail and status", &Findings<UpdateUserRequest>,
       R"({"emailAddr":"a@","status":"deleted","userID":""})", "UserID:min EmailAddr:lt=1|email Status:oneof"},
      {"password reset: too short", &Findings<ResetPasswordRequest>, R"({"newPassword":"abc"})", "NewPassword:min"},
      {"settings: company name and interval must be given", &Findings<InputSetSystemSettingsRequest>,
       R"({"language":"de"})", "CompanyName:min HealthCheckIntervalSec:min"},
      {"settings: interval out of range", &Findings<InputSetSystemSettingsRequest>,
       R"({"companyName":"ACME","healthCheckIntervalSec":100000})", "HealthCheckIntervalSec:max"},
      {"settings: both given", &Findings<InputSetSystemSettingsRequest>,
       R"({"companyName":"ACME","healthCheckIntervalSec":5})", "valid"},
      {"user fields: a name missing", &Findings<SetUserFieldsSettingsRequest>,
       R"({"userDefined1":{"name":"a"},"userDefined2":{"name":"b"},"userDefined3":{"name":"c"},)"
       R"("userDefined4":{"name":"d"},"userDefined5":{"name":""}})",
       "Name:min"},
      {"export: csv", &Findings<ExportUsersQuery>, R"({"extensionType":"csv"})", "valid"},
      {"export: other kind", &Findings<ExportUsersQuery>, R"({"extensionType":"pdf"})", "ExtensionType:oneof"},
      {"export: none", &Findings<ExportAuditLogsQuery>, R"({})", "ExtensionType:oneof"},
      {"Wiegand out: facility code too large", &Findings<SetWiegandOutSettingsRequest>,
       R"({"defaultFacilityCode":1000000000000000,"allowAccess":{"cardID":1000000000000000}})",
       "DefaultFacilityCode:max CardID:max"},
      {"Wiegand out: no default facility code", &Findings<SetWiegandOutSettingsRequest>,
       R"({"defaultFacilityCode":null,"egressRex":{"cardID":999999999999999,"appendedByte":255}})", "valid"},
      {"reboot: no terminals", &Findings<RebootDevicesRequest>, R"({"devicesIds":[]})", "DevicesIDs:gt"},
      {"reboot: an empty id", &Findings<RebootDevicesRequest>, R"({"devicesIds":["d1",""]})", "DevicesIDs[1]:required"},
      {"rename: too long", &Findings<UpdateDeviceNameRequest>, R"({"deviceName":")" + std::string(31, 'n') + R"("})",
       "DeviceName:max"},
      {"display: out of range", &Findings<UpdateDisplayConfigRequest>, R"({"displayBrightness":256})",
       "DisplayBrightness:lte"},
      {"volume: negative", &Findings<UpdateVolumeConfigRequest>, R"({"soundVolume":-1})", "SoundVolume:gte"},
      {"Wiegand config: unknown pulse width", &Findings<UpdateWiegandConfigRequest>,
       R"({"wiegandOutPulseWidthInterval":"50us/500us"})", "WiegandOutPulseWidthInterval:oneof"},
      {"Wiegand config: known pulse width", &Findings<UpdateWiegandConfigRequest>,
       R"({"wiegandOutPulseWidthInterval":"40us/2000us"})", "valid"},
      {"network: DHCP on needs nothing else", &Findings<UpdateNetworkConfigRequest>, R"({"dhcp":true})", "valid"},
      {"network: static address checked", &Findings<UpdateNetworkConfigRequest>,
       R"({"dhcp":false,"ipAddress":"x","subnetMask":"24","defaultGateway":"10.0.0.1","dns1":"1.1.1.1","dns2":"8.8.8.8"})",
       "ipAddress:ipv4"},
      {"all sections: good", &Findings<UpdateDeviceConfigRequest>, config_good, "valid"},
      {"all sections: embedded network rule applies", &Findings<UpdateDeviceConfigRequest>, config_bad_network,
       "ipAddress:ipv4"},
      {"template: nested date-time rule applies", &Findings<CreateDeviceConfigTemplateRequest>, template_bad_clock,
       "timezone:required,timeZone"},
      {"bulk: optional date-time section checked when given", &Findings<BulkConfigApplyRequest>, bulk_bad_clock,
       "dateFormat:required,eq=12|eq=24"},
      {"bulk: absent sections are not checked", &Findings<BulkConfigApplyRequest>, R"({"deviceIds":["d1"]})", "valid"},
      {"Wiegand format: good, full parity mask", &Findings<CreateWiegandInSettingsRequest>,
       R"({"name":"26","totalBits":26,"parityChecks":[{"parityType":"even","parityEnd":12,)"
       R"("parityMask":18446744073709551615}]})",
       "valid"},
      {"Wiegand format: card number and facility code end on the last bit", &Findings<CreateWiegandInSettingsRequest>,
       R"({"name":"32","totalBits":32,"cardIDStart":1,"cardIDLen":32,"facilityCodeStart":32,"facilityCodeLen":1})",
       "valid"},
      {"Wiegand format: card number past the frame", &Findings<CreateWiegandInSettingsRequest>,
       R"({"name":"26","totalBits":26,"cardIDStart":10,"cardIDLen":18,"facilityCodeStart":2,"facilityCodeLen":8})",
       "cardIDLen:withinTotalBits"},
      {"Wiegand format: facility code past the frame on a change", &Findings<UpdateWiegandInSettingsRequest>,
       R"({"name":"26","totalBits":26,"cardIDStart":10,"cardIDLen":16,"facilityCodeStart":20,"facilityCodeLen":8})",
       "facilityCodeLen:withinTotalBits"},
      {"Wiegand format: bad parity member and sizes", &Findings<UpdateWiegandInSettingsRequest>,
       R"({"name":"","totalBits":65,"cardIDLen":-1,"parityChecks":[{"parityType":"odd"},{"parityType":"none","parityBit":65}]})",
       "Name:min TotalBits:max CardIDLen:min ParityType:oneof ParityBit:max"},
      {"transactions: known filters", &Findings<ListTransactionLogsRequestQuery>,
       R"({"TransactionType":"Clock in","MatchedEye":"","RecognitionMode":"FaceAndIris"})", "valid"},
      {"transactions: unknown filters", &Findings<ListTransactionLogsRequestQuery>,
       R"({"TransactionType":"Clock","TransactionResult":"ok"})",
       "TransactionType:lt=1|oneof='Clock in' 'Clock out' TransactionResult:lt=1|oneof=success failure "
       "fakeEyeDetected"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows all failing rows, each with
  // its name and body.
  for (const auto& c : cases) EXPECT_EQ(c.check(c.body), c.want) << c.name << ": " << c.body;
}

// Query records are read by their query keys, embedded paging included.
TEST(PayloadQueries, ReadByQueryKeys) {
  // With this option an unknown key is skipped, which the "UserID" entry below relies on.
  const auto decoder = decoder::New({.ignore_unknown_keys = true});
  ListAuditLogsRequestQuery logs;
  // "UserID" is the JSON name and not a query key, so its value must not replace the "007" given
  // under "userId".
  ASSERT_EQ(decoder->Schema(logs, {{"page", {"2"}},
                                   {"userId", {"007"}},
                                   {"result", {"failed"}},
                                   {"from", {"2024-05-01T00:00:00.250Z"}},
                                   {"UserID", {"ignored"}}}),
            nullptr);
  // Writing the record as JSON checks all members at once: filters that were not given are null,
  // Size keeps its 0, and .250 seconds come out as .25.
  EXPECT_EQ(*rec::ToJson(logs),
            R"({"Page":2,"Size":0,"Search":"","Sort":"","UserID":"007","AuditAction":null,"DeviceGuid":null,)"
            R"("UserGuid":null,"Result":"failed","From":"2024-05-01T00:00:00.25Z","To":null})");

  // The filters sit in the embedded List member, yet their keys stand beside extensionType in the
  // query.
  ExportTransactionLogsQuery export_query;
  ASSERT_EQ(decoder->Schema(export_query, {{"extensionType", {"xlsx"}}, {"matchedEye", {"left"}}}), nullptr);
  EXPECT_EQ(export_query.ExtensionType, "xlsx");
  EXPECT_EQ(export_query.List.MatchedEye, "left");

  // A key with several values fills the vector in the order given.
  UpdateFirmwareManyRequest firmware;
  ASSERT_EQ(decoder->Schema(firmware, {{"devicesIds", {"d1", "d2"}}}), nullptr);
  EXPECT_EQ(firmware.DevicesIDs, (std::vector<std::string>{"d1", "d2"}));

  // A date without a time of day is refused; the pointer is checked before the error's code is
  // read from it.
  DashboardRateQuery rate;
  auto err = decoder->Schema(rate, {{"from", {"2024-05-01"}}});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::CodeOf(err), errors::cause::InternalError);
}

}  // namespace
}  // namespace kova::api::models
