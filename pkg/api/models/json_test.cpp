/*
 * Pins the exact JSON text that the API payload records turn into, so that a changed key, key
 * order, null or number format makes a test fail. Each row of a case table pairs a label with the
 * text J produced and the text expected, and ExpectAll compares the two. One test feeds in
 * value-initialised records; the other builds records by hand, partly through FilledUser and
 * FilledDevice, and checks what changes once members hold data. The tests share no state, and each
 * table is fully serialised before its first comparison runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "pkg/api/models/models.h"

namespace kova::api::models {
namespace {

// Serialises a record and folds failure into the returned string, so a table row can be built in
// one expression. A record that fails to serialise yields text starting with "error: ", which
// cannot equal an expected JSON object, and the test output then shows the reason beside the row's
// name.
template <class T>
std::string J(const T& value) {
  // The result is tested before it is dereferenced, because it holds either the text or an error.
  // The error is read only on the failing branch.
  auto text = rec::ToJson(value);
  return text ? *text : "error: " + errors::Text(text.err());
}

rec::Time At(long long ms) { return rec::Time(std::chrono::milliseconds(ms)); }

// One table row, filled by position as name, got, want. The two pointers refer to string literals,
// which live for the whole program. Swapping name and want would still compile, and the comparison
// would then run against the label.
struct JsonCase {
  const char* name;
  // Held by value because J returns a temporary string; a pointer into that temporary would dangle
  // once the row had been initialised.
  std::string got;
  // The comparison is on the whole text, so key order and spacing count as well as content. The
  // expected text has no spaces between tokens.
  const char* want;
};

// Takes the table by reference to an array so that N is deduced from the rows. Passing a pointer
// would lose the length and would not compile here.
template <std::size_t N>
void ExpectAll(const JsonCase (&cases)[N]) {
  // EXPECT_EQ records a failure and carries on, so one run reports each mismatching row instead of
  // stopping at the first. Comparing a std::string with a C string compares characters, not
  // addresses. The name is streamed last to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The empty value of every payload record: which members are always written and which are left out.
TEST(PayloadJson, EmptyValues) {
  // An empty list has two forms, and the rows fix which applies: DeleteManyRequest writes
  // "ids":null, while ListUserResponse writes "items":[]. Unset optional values also differ:
  // UpdateUserRequest writes "department":null but has no firstName key at all. Similar records
  // need not agree either: DateTimeConfigRequest drops an empty time, while DateTimeConfigResponse
  // writes "time":"". Key case is part of the contract too, with "Page" in ListUserRequest and
  // "page" in DashboardActivityQuery. Key order varies as well: extensionType comes last in
  // ExportAuditLogsQuery and first in ExportTransactionLogsQuery.
  const JsonCase cases[] =
      {
          {"PaginationRequest", J(PaginationRequest{}), R"({"Page":0,"Size":0})"},
          {"DeleteManyRequest", J(DeleteManyRequest{}), R"({"ids":null})"},
          {"IDResponse", J(IDResponse{}), R"({"id":""})"},
          {"CredentialsRequest", J(CredentialsRequest{}), R"({"password":"","username":""})"},
          {"ResetPasswordRequest", J(ResetPasswordRequest{}), R"({"login":"","newPassword":"","token":""})"},
          {"ChangePasswordInput", J(ChangePasswordInput{}), R"({"currentPassword":"","newPassword":""})"},
          {"CreateUserRequest", J(CreateUserRequest{}),
           R"({"login":"","password":"","userID":"","firstName":"","lastName":"","title":"","emailAddr":"","phoneNum":"","department":"","recogMode":"","faceImg":"","faceSmallImg":"","lIrisImg":"","rIrisImg":"","isAdmin":false,"lIrisCode":"","rIrisCode":"","faceCode":"","cards":null,"userDefined1":"","userDefined2":"","userDefined3":"","userDefined4":"","userDefined5":""})"},
          {"UpdateUserRequest", J(UpdateUserRequest{}),
           R"({"id":null,"department":null,"recogMode":null,"faceImg":null,"faceSmallImg":null,"lIrisImg":null,"rIrisImg":null,"lIrisCode":null,"rIrisCode":null,"faceCode":null,"status":null,"cards":null,"userDefined1":null,"userDefined2":null,"userDefined3":null,"userDefined4":null,"userDefined5":null})"},
          {"GetUserResponse", J(GetUserResponse{}),
           R"({"id":"","login":"","userID":"","firstName":"","lastName":"","emailAddr":"","phoneNum":"","department":"","recogMode":"","isAdmin":false,"isPasswordChangeRequired":false,"status":"","createdVia":"","faceImg":"","faceSmallImg":"","cards":null,"userDefined1":"","userDefined2":"","userDefined3":"","userDefined4":"","userDefined5":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
          {"ListUserRequest", J(ListUserRequest{}),
           R"({"Page":0,"Size":0,"Search":"","IsAdmin":null,"Status":"","Sort":""})"},
          {"ListUserItem", J(ListUserItem{}),
           R"({"id":"","userID":"","firstName":"","lastName":"","department":"","isAdmin":false,"status":"","faceSmallImg":"","faceImg":"","phoneNum":"","emailAddr":"","recogMode":""})"},
          {"ListUserResponse", J(ListUserResponse{}),
           R"({"items":[],"page":0,"size":0,"itemsCount":0,"pagesCount":0})"},
          {"QueryUserPageRequest", J(QueryUserPageRequest{}), R"({"Page":0,"Size":0,"Search":""})"},
          {"ExportUsersQuery", J(ExportUsersQuery{}), R"({"userIds":"","extensionType":""})"},
          {"SetAvatarUserRequest", J(SetAvatarUserRequest{}), R"({"faceImg":""})"},
          {"InputSetSystemSettingsRequest", J(InputSetSystemSettingsRequest{}),
           R"({"companyName":null,"companyLogo":null,"companyAddress":null,"companyPhoneNumber":null,"timezone":null,"language":null,"database":null,"passphrase":null,"healthCheckIntervalSec":null})"},
          {"GetPassphraseResponse", J(GetPassphraseResponse{}), R"({"passphrase":""})"},
          {"ChangeReplicaPasswordRequest", J(ChangeReplicaPasswordRequest{}), R"({"password":""})"},
          {"CustomUserField", J(CustomUserField{}), R"({"name":"","isEnabled":false})"},
          {"SetUserFieldsSettingsRequest", J(SetUserFieldsSettingsRequest{}),
           R"({"userDefined1":{"name":"","isEnabled":false},"userDefined2":{"name":"","isEnabled":false},"userDefined3":{"name":"","isEnabled":false},"userDefined4":{"name":"","isEnabled":false},"userDefined5":{"name":"","isEnabled":false}})"},
          {"SetWiegandOutSettingsRequest", J(SetWiegandOutSettingsRequest{}),
           R"({"formatID":"","defaultFacilityCode":null,"recognized":{"action":"","appendedByte":0},"notIdentified":{"action":"","cardID":0,"facilityCode":0,"appendedByte":0},"notVerified":{"action":"","appendedByte":0},"cardNotFound":{"action":"","appendedByte":0},"egressRex":{"action":"","cardID":0,"facilityCode":0,"appendedByte":0},"allowAccess":{"action":"","cardID":0,"facilityCode":0,"appendedByte":0}})"},
          {"GetWiegandOutDefaultResponse", J(GetWiegandOutDefaultResponse{}),
           R"({"formatID":"","defaultFacilityCode":null})"},
          {"SemVer", J(SemVer{}), R"({"version":""})"},
          {"ListDevicesRequest", J(ListDevicesRequest{}),
           R"({"Page":0,"Size":0,"Search":"","Status":"","Sort":"","Availability":""})"},
          {"DeviceSystemInfo",
           J(DeviceSystemInfo{}), R"({"id":"","ip":"","status":"","deviceType":"","serialNumber":"","deviceName":"","hardwareVersion":"","softwareVersion":"","androidVersion":"","kernelVersion":"","macAddress":"","namedConfig":null,"availability":""})"},
          {"ListDevicesResponse", J(ListDevicesResponse{}),
           R"({"items":[],"page":0,"size":0,"itemsCount":0,"pagesCount":0})"},
          {"DeviceResponse", J(DeviceResponse{}),
           R"({"id":"","ip":"","status":"","deviceType":"","serialNumber":"","deviceName":"","hardwareVersion":"","softwareVersion":"","androidVersion":"","kernelVersion":"","macAddress":"","namedConfig":null,"availability":"","language":"","displayBrightness":0,"soundVolume":0,"fakeEyeDetection":false,"lensDetection":false,"dhcp":false,"ipAddress":"","subnetMask":"","defaultGateway":"","dns1":"","dns2":"","enableWiegandIn":false,"wiegandInFormatIDs":null,"wiegandInIgnoreFacilityCode":false,"enableWiegandOut":false,"wiegandOutPulseWidthInterval":"","time":"","timezone":"","automaticDateTime":false,"ntp":"","dateformat":0})"},
          {"UpdateDeviceSystemInfoRequest", J(UpdateDeviceSystemInfoRequest{}), R"({"namedConfigId":null})"},
          {"UpdateDeviceNameRequest", J(UpdateDeviceNameRequest{}), R"({"deviceName":""})"},
          {"UpdateDeviceNameResponse", J(UpdateDeviceNameResponse{}), R"({"deviceName":""})"},
          {"RebootDevicesRequest", J(RebootDevicesRequest{}), R"({"devicesIds":null})"},
          {"UpdateFirmwareManyRequest", J(UpdateFirmwareManyRequest{}), R"({"DevicesIDs":null})"},
          {"EnrolmentDevicesResponse", J(EnrolmentDevicesResponse{}), R"({"defaultDevice":{"id":"","name":""}})"},
          {"UpdateDisplayConfigRequest", J(UpdateDisplayConfigRequest{}), R"({"displayBrightness":0})"},
          {"UpdateLanguageConfigRequest", J(UpdateLanguageConfigRequest{}), R"({"language":""})"},
          {"UpdateVolumeConfigRequest", J(UpdateVolumeConfigRequest{}), R"({"soundVolume":0})"},
          {"UpdateNetworkConfigRequest", J(UpdateNetworkConfigRequest{}),
           R"({"dhcp":false,"ipAddress":"","subnetMask":"","defaultGateway":"","dns1":"","dns2":""})"},
          {"UpdateWiegandConfigRequest", J(UpdateWiegandConfigRequest{}),
           R"({"enableWiegandIn":false,"wiegandInFormatIDs":null,"wiegandInIgnoreFacilityCode":false,"enableWiegandOut":false,"wiegandOutPulseWidthInterval":""})"},
          {"FakeEyeDetectionRequest", J(FakeEyeDetectionRequest{}), R"({"fakeEyeDetection":false})"},
          {"FakeEyeDetectionResponse", J(FakeEyeDetectionResponse{}), R"({"fakeEyeDetection":false})"},
          {"DateTimeConfigRequest", J(DateTimeConfigRequest{}),
           R"({"timezone":"","automaticDateTime":false,"ntp":"","dateformat":0})"},
          {"DateTimeConfigResponse", J(DateTimeConfigResponse{}),
           R"({"time":"","timezone":"","automaticDateTime":false,"ntp":"","dateformat":0})"},
          {"UpdateDeviceConfigRequest", J(UpdateDeviceConfigRequest{}),
           R"({"language":"","displayBrightness":0,"soundVolume":0,"dhcp":false,"ipAddress":"","subnetMask":"","defaultGateway":"","dns1":"","dns2":"","fakeEyeDetection":false,"timezone":"","automaticDateTime":false,"ntp":"","dateformat":0,"enableWiegandIn":false,"wiegandInFormatIDs":null,"wiegandInIgnoreFacilityCode":false,"enableWiegandOut":false,"wiegandOutPulseWidthInterval":""})"},
          {"BulkConfigApplyRequest", J(BulkConfigApplyRequest{}),
           R"({"deviceIds":null,"volume":null,"display":null,"language":null,"fakeEyeDetection":null,"dateTime":null,"wiegandConfig":null})"},
          {"BulkNamedConfigApplyRequest", J(BulkNamedConfigApplyRequest{}), R"({"namedConfigId":"","deviceIds":null})"},
          {"CreateDeviceConfigTemplateRequest", J(CreateDeviceConfigTemplateRequest{}),
           R"({"name":"","display":{"displayBrightness":0},"volume":{"soundVolume":0},"language":{"language":""},"fakeEyeDetection":{"fakeEyeDetection":false},"dateTime":{"timezone":"","automaticDateTime":false,"ntp":"","dateformat":0},"wiegandConfig":{"enableWiegandIn":false,"wiegandInFormatIDs":null,"wiegandInIgnoreFacilityCode":false,"enableWiegandOut":false,"wiegandOutPulseWidthInterval":""}})"},
          {"DeviceConfigTemplateResponse",
           J(DeviceConfigTemplateResponse{}), R"({"id":"","name":"","display":{"displayBrightness":0},"volume":{"soundVolume":0},"language":{"language":""},"fakeEyeDetection":{"fakeEyeDetection":false},"dateTime":{"timezone":"","automaticDateTime":false,"ntp":"","dateformat":0},"wiegandConfig":{"enableWiegandIn":false,"wiegandInFormatIDs":null,"wiegandInIgnoreFacilityCode":false,"enableWiegandOut":false,"wiegandOutPulseWidthInterval":""}})"},
          {"ListDeviceConfigTemplatesRequest", J(ListDeviceConfigTemplatesRequest{}),
           R"({"Page":0,"Size":0,"Search":""})"},
          {"ListDeviceConfigTemplatesResponse", J(ListDeviceConfigTemplatesResponse{}),
           R"({"items":[],"page":0,"size":0,"itemsCount":0,"pagesCount":0})"},
          {"CheckInDeviceRequest", J(CheckInDeviceRequest{}),
           R"({"ip":"","serialNumber":"","port":"","deviceType":"","deviceName":"","softwareVersion":"","hardwareVersion":"","androidVersion":"","kovaServerIP":""})"},
          {"ActivateManyRequest", J(ActivateManyRequest{}), R"({"ids":null})"},
          {"ActivateManyResponse", J(ActivateManyResponse{}), R"({"successIds":[],"failedIDs":[]})"},
          {"GetCertificatesResponse", J(GetCertificatesResponse{}),
           R"({"kova":{"privateKey":"","publicKey":""},"trustedCACert":""})"},
          {"CreateWiegandInSettingsRequest", J(CreateWiegandInSettingsRequest{}),
           R"({"name":"","totalBits":0,"cardIDStart":0,"cardIDLen":0,"facilityCodeStart":0,"facilityCodeLen":0,"parityChecks":null})"},
          {"GetWiegandInSettingsResponse", J(GetWiegandInSettingsResponse{}),
           R"({"id":"","name":"","totalBits":0,"cardIDStart":0,"cardIDLen":0,"facilityCodeStart":0,"facilityCodeLen":0,"parityChecks":null,"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
          {"ListWiegandInSettingsRequest", J(ListWiegandInSettingsRequest{}), R"({"Page":0,"Size":0})"},
          {"ListWiegandInSettingsResponse", J(ListWiegandInSettingsResponse{}),
           R"({"items":[],"page":0,"size":0,"itemsCount":0,"pagesCount":0})"},
          {"OnUserAddedRequest", J(OnUserAddedRequest{}),
           R"({"guid":"","userID":"","active":false,"status":"","lIrisCode":"","rIrisCode":"","faceCode":"","title":"","firstName":"","lastName":"","emailAddr":"","phoneNum":"","cards":null,"role":"","adminID":"","adminPassword":"","recogMode":"","faceImg":"","faceSmallImg":"","lIrisImg":"","rIrisImg":"","enrollTimestamp":0,"queryString":"","userDefined1":"","userDefined2":"","userDefined3":"","userDefined4":"","userDefined5":"","serialNumber":""})"},
          {"OnUserModifiedRequest", J(OnUserModifiedRequest{}),
           R"({"guid":"","userID":"","active":false,"status":"","lIrisCode":"","rIrisCode":"","faceCode":"","title":"","firstName":"","lastName":"","emailAddr":"","phoneNum":"","cards":null,"role":"","adminID":"","adminPassword":"","recogMode":"","faceImg":"","faceSmallImg":"","lIrisImg":"","rIrisImg":"","enrollTimestamp":0,"queryString":"","userDefined1":"","userDefined2":"","userDefined3":"","userDefined4":"","userDefined5":"","serialNumber":""})"},
          {"OnConfigIPChangedRequest", J(OnConfigIPChangedRequest{}), R"({"ip":"","port":"","serialNumber":""})"},
          {"OnConfigDeviceNameChangedRequest", J(OnConfigDeviceNameChangedRequest{}), R"({"deviceName":""})"},
          {"OnConfigDeviceDeactivatedRequest", J(OnConfigDeviceDeactivatedRequest{}),
           R"({"serialNumber":"","ip":"","deviceName":"","deviceType":""})"},
          {"OnUserAccountChangedRequest", J(OnUserAccountChangedRequest{}),
           R"({"userID":"","adminID":"","newAdminID":"","adminPassword":"","newAdminPassword":""})"},
          {"OnCaptureResult", J(OnCaptureResult{}),
           R"({"result":0,"faceImg":"","faceSmallImg":"","lIrisImg":"","rIrisImg":"","faceCode":"","lIrisCode":"","rIrisCode":"","userID":"","matchedEye":0,"faceScore":0,"irisScore":0,"ipd":0,"faceStatus":"","leftEyeStatus":"","rightEyeStatus":""})"},
          {"ListAuditLogsRequestQuery", J(ListAuditLogsRequestQuery{}),
           R"({"Page":0,"Size":0,"Search":"","Sort":"","UserID":null,"AuditAction":null,"DeviceGuid":null,"UserGuid":null,"Result":null,"From":null,"To":null})"},
          {"ExportAuditLogsQuery", J(ExportAuditLogsQuery{}),
           R"({"Page":0,"Size":0,"Search":"","Sort":"","UserID":null,"AuditAction":null,"DeviceGuid":null,"UserGuid":null,"Result":null,"From":null,"To":null,"extensionType":""})"},
          {"AuditLogResponse", J(AuditLogResponse{}),
           R"({"id":"","type":"","createdAt":"0001-01-01T00:00:00Z","details":null})"},
          {"ListAuditLogsResponse", J(ListAuditLogsResponse{}),
           R"({"items":[],"page":0,"size":0,"itemsCount":0,"pagesCount":0})"},
          {"ListTransactionLogsRequestQuery", J(ListTransactionLogsRequestQuery{}),
           R"({"Page":0,"Size":0,"Search":"","Sort":"","Role":null,"TransactionType":null,"RecogMode":null,"MatchedEye":null,"SerialNumber":null,"DeviceGuid":null,"UserGuid":null,"TransactionResult":null,"RecognitionMode":null,"From":null,"To":null})"},
          {"ExportTransactionLogsQuery", J(ExportTransactionLogsQuery{}),
           R"({"extensionType":"","Page":0,"Size":0,"Search":"","Sort":"","Role":null,"TransactionType":null,"RecogMode":null,"MatchedEye":null,"SerialNumber":null,"DeviceGuid":null,"UserGuid":null,"TransactionResult":null,"RecognitionMode":null,"From":null,"To":null})"},
          {"TransactionLogResponse", J(TransactionLogResponse{}),
           R"({"id":"","timestamp":"0001-01-01T00:00:00Z","deviceGuid":"","deviceName":"","deviceSn":"","transactionId":0,"userGuid":"","userId":"","firstName":"","lastName":"","role":"","cardId":"","pin":"","transactionType":"","transactionResult":"","recogMode":"","matchedEye":"","IrisScore":0,"FaceScore":0,"FusionScore":0,"auditFaceImg":"","ipd":0,"elapsedTime":0,"userTemperature":0,"createdAt":"0001-01-01T00:00:00Z"})"},
          {"ListTransactionLogsResponse", J(ListTransactionLogsResponse{}),
           R"({"items":[],"page":0,"size":0,"itemsCount":0,"pagesCount":0})"},
          {"DashboardResponse", J(DashboardResponse{}),
           R"({"users":{"count":0},"devices":{"count":0},"transactions":{"rate":{"total":0,"successful":0,"failed":0,"successRate":0},"speed":{"minimum":0,"average":0,"maximum":0},"series":{"items":[]},"activities":{"items":[],"page":0,"size":0,"itemsCount":0,"pagesCount":0}}})"},
          {"DashboardRateQuery", J(DashboardRateQuery{}),
           R"({"from":"0001-01-01T00:00:00Z","to":"0001-01-01T00:00:00Z"})"},
          {"DashboardSeriesQuery", J(DashboardSeriesQuery{}),
           R"({"from":"0001-01-01T00:00:00Z","to":"0001-01-01T00:00:00Z","sort":""})"},
          {"DashboardActivityQuery", J(DashboardActivityQuery{}), R"({"page":0,"size":0})"},
      };
  // By this point each row already holds its finished text, so a serialisation error in one record
  // shows up as that row's mismatch and does not keep the others from being compared.
  ExpectAll(cases);
}

// Builds a user in which the members that vanish when empty have values. The empty GetUserResponse
// has no title or lIrisImg key, so setting both proves that they appear and where: title after
// lastName, lIrisImg after recogMode. Members left alone, such as login, still come out as empty
// strings.
GetUserResponse FilledUser() {
  GetUserResponse u;
  u.ID = "u1";
  u.UserID = "007";
  u.Title = "Dr";
  u.LIrisImg = "/api/users/u1/lIrisImg";
  // The values go in by position: format ID, card ID, facility code, Wiegand data, format name.
  // The missing facility code is written as null, while the empty Wiegand data loses its key, so
  // the expected card has four keys instead of five.
  u.Cards = {{"f1", 12345678, std::nullopt, "", "26 bit"}};
  // The two times differ by 123 ms to show both forms of the seconds. 1700000000123 prints as
  // 2023-11-14T22:13:20.123Z, and 1700000000000 as 2023-11-14T22:13:20Z, with no fraction when it
  // is zero.
  u.CreatedAt = At(1700000000123);
  u.UpdatedAt = At(1700000000000);
  return u;
}

// Supplies the same device to two cases: as an element of a ListDevicesResponse and as the
// SystemInfo part of a DeviceResponse. A change to a value here therefore needs both expected
// texts updated.
DeviceSystemInfo FilledDevice() {
  DeviceSystemInfo d;
  d.ID = "d1";
  d.IP = "10.0.0.5:8443";
  d.Status = "Activated";
  // An unset named config is written as null; once set it becomes an object, here
  // {"id":"t1","name":"Lobby"}. The key is present either way.
  d.NamedConfig = DeviceNamedConfig{"t1", "Lobby"};
  d.Availability = "Online";
  return d;
}

// One filled value of the records whose form has something to show: nesting, embedding, lists,
// optional values, times, large unsigned numbers.
TEST(PayloadJson, FilledValues) {
  UpdateUserRequest update;
  update.ID = "u1";
  // Assigning an empty string is not the same as leaving the member unset. The expected text gains
  // "firstName":"", whereas the untouched record in the empty table has no such key, so a reader
  // can tell "make it blank" from "not mentioned".
  update.FirstName = "";
  // The reverse of the card in FilledUser: format ID and card ID are absent and become null,
  // facility code 7 is written as a number, and the non-empty Wiegand data now gets its key. The
  // empty format name is still written as "formatName":"".
  update.Cards = {{std::nullopt, std::nullopt, 7, "0101", ""}};

  ListUserResponse users;
  // Designated initialisers must follow the order in which the members are declared, so reordering
  // the record can break this line. Title is set to an empty string and the expected item has no
  // title key, unlike firstName, which is written although it is empty.
  users.Users = {{.ID = "u1", .UserID = "007", .Title = "", .IsAdmin = true}};
  users.Page = 1;
  users.Size = 20;
  users.ItemsCount = 1;
  users.PagesCount = 1;

  // Sets one text and one number, leaving the other settings unset. Those stay in the output as
  // null, so the set of keys is the same as for the empty record and only the values change.
  InputSetSystemSettingsRequest settings;
  settings.CompanyName = "ACME";
  settings.HealthCheckIntervalSec = 30;

  SetWiegandOutSettingsRequest out;
  out.FormatID = "w26";
  // A large value that must come out as plain digits, with no exponent and no rounding. When
  // unset, the same key is written as null.
  out.DefaultFacilityCode = 999999999999999;
  // 255 is the largest value one byte can hold. It has to appear as the number 255 and not as a
  // character.
  out.Recognized = {"NormalWiegandOut", 255};
  // The card ID is 2^64 - 1, the top of the unsigned 64-bit range. Going through a signed 64-bit
  // type would turn it into -1, and going through a double would round it to 18446744073709551616,
  // so the exact digits in the expected text rule out both. The remaining values are facility code
  // 1 and appended byte 0.
  out.AllowAccess = {"CustomWiegandOut", 18446744073709551615ull, 1, 0};

  // SystemInfo, Wiegand and DateTime are separate members in C++, but their keys are expected
  // directly in the outer object, with no enclosing key. The order of the parts decides the order
  // of the keys: system info first, date and time last.
  DeviceResponse device;
  device.SystemInfo = FilledDevice();
  device.SoundVolume = 7;
  device.Wiegand.WiegandInFormatIDs = {"w26"};
  // Filled by position: time, timezone, automatic flag, NTP server, date format. The time here is
  // text and comes out exactly as given, without the trailing Z that the rec::Time members get.
  device.DateTime = {"2024-01-02T03:04:05", "Europe/Berlin", false, "pool.ntp.org", 24};

  // The first pair is the default device, the second brace holds the list. With an empty list the
  // enrolmentDevices key is left out altogether, so this case is the one that shows its name and
  // its place after defaultDevice.
  EnrolmentDevicesResponse enrolment{{"d1", "Door"}, {{"d1", "Door"}, {"d2", "Gate"}}};

  BulkConfigApplyRequest bulk;
  bulk.DeviceIDs = {"d1"};
  // Only the volume section is given. It is written under the key "volume" as {"soundVolume":3},
  // while the sections left unset, such as display and language, are written as null and not as
  // objects with zero values.
  bulk.VolumeConfig = UpdateVolumeConfigRequest{3};

  GetCertificatesResponse certs;
  // The member KOVA is written under the lower-case key "kova". The private key is left empty and
  // still appears as an empty string, so neither half of the pair is dropped.
  certs.KOVA.PublicKey = "-----BEGIN CERTIFICATE-----";
  certs.TrustedCACert = "ca";

  GetWiegandInSettingsResponse format;
  format.ID = "w1";
  format.Name = "64 bit";
  format.TotalBits = 64;
  // The values are parity type, parity bit 0, start 1, end 32 and a mask with all 64 bits set. The
  // mask must print as 18446744073709551615, which checks full unsigned range inside a list
  // element as well as in a plain member.
  format.ParityChecks = {{"odd", 0, 1, 32, std::numeric_limits<std::uint64_t>::max()}};
  format.CreatedAt = At(1000);
  // 1500 ms prints as 1970-01-01T00:00:01.5Z: trailing zeros of the fraction are trimmed, so it is
  // neither .500 nor .50. The 1000 ms above gives no fraction at all.
  format.UpdatedAt = At(1500);

  AuditLogResponse audit;
  audit.ID = "a1";
  // Named from kova because, inside kova::api::models, a bare models:: can resolve to the
  // enclosing namespace instead of kova::models. Without a value the userInfo key is absent, and
  // the same holds for auditAction and result set below, so this record shows where the three keys
  // go.
  audit.UserInfo = kova::models::AuditLogPerson{"u1", "007", "Ann", "Lee"};
  audit.AuditAction = models::AuditAction("modify_user");
  audit.Result = models::Result("success");
  audit.CreatedAt = At(1000);
  audit.Details = AuditLogDetails{{{"department", "R&D"}}, {{"department", "QA"}}};

  TransactionLogResponse transaction;
  // The three scores have exact binary values, so their text is predictable. They show that 0.5
  // and 2.25 keep their fraction while 1 is written as 1 and not 1.0.
  transaction.IrisScore = 0.5;
  transaction.FaceScore = 1;
  transaction.FusionScore = 2.25;

  // The braces open the response, its list of items and one item, in that order. 60000 ms is one
  // minute after the epoch, hence 1970-01-01T00:01:00Z.
  DashboardTransactionsSeriesResponse series{{{At(60000), "success"}}};

  OnUserAddedRequest added;
  // User is a nested member, yet its keys are expected at the top level of the object, ahead of
  // serialNumber.
  added.User.UserID = "007";
  // The expected card has just formatID, cardID and facilityCode. The empty format name is not
  // written here, although the card in the UpdateUserRequest case keeps that key when empty, so
  // the two card forms must not be merged.
  added.User.Cards = {{"f1", 5, std::nullopt, ""}};

  OnCaptureResult capture;
  // The constant is written as its numeric value, not as a name. The expected text spells the
  // number out, so changing the constant makes this case fail.
  capture.Result = kCaptureDuplicate;
  capture.UserID = "007";
  capture.FaceScore = 98.5;
  capture.FaceStatus = "Success";

  // J runs while the table is being built, so the records above must be completely filled before
  // this point; later changes would not reach the text. Long expected texts are split into
  // adjacent raw strings, which the language joins with nothing between them. A line break inside
  // one piece would become part of the expected text. Small records are built in place by
  // position, as in ListDevicesResponse, where 1, 20, 1, 1 are page, size, itemsCount and
  // pagesCount.
  const JsonCase cases[] = {
      {"UpdateUserRequest", J(update),
       R"({"id":"u1","firstName":"","department":null,"recogMode":null,"faceImg":null,"faceSmallImg":null,)"
       R"("lIrisImg":null,"rIrisImg":null,"lIrisCode":null,"rIrisCode":null,"faceCode":null,"status":null,)"
       R"("cards":[{"formatID":null,"cardID":null,"facilityCode":7,"wiegandData":"0101","formatName":""}],)"
       R"("userDefined1":null,"userDefined2":null,"userDefined3":null,"userDefined4":null,"userDefined5":null})"},
      {"GetUserResponse", J(FilledUser()),
       R"({"id":"u1","login":"","userID":"007","firstName":"","lastName":"","title":"Dr","emailAddr":"",)"
       R"("phoneNum":"","department":"","recogMode":"","lIrisImg":"/api/users/u1/lIrisImg","isAdmin":false,)"
       R"("isPasswordChangeRequired":false,"status":"","createdVia":"","faceImg":"","faceSmallImg":"",)"
       R"("cards":[{"formatID":"f1","cardID":12345678,"facilityCode":null,"formatName":"26 bit"}],)"
       R"("userDefined1":"","userDefined2":"","userDefined3":"","userDefined4":"","userDefined5":"",)"
       R"("createdAt":"2023-11-14T22:13:20.123Z","updatedAt":"2023-11-14T22:13:20Z"})"},
      {"ListUserResponse", J(users),
       R"({"items":[{"id":"u1","userID":"007","firstName":"","lastName":"","department":"","isAdmin":true,)"
       R"("status":"","faceSmallImg":"","faceImg":"","phoneNum":"","emailAddr":"","recogMode":""}],)"
       R"("page":1,"size":20,"itemsCount":1,"pagesCount":1})"},
      {"InputSetSystemSettingsRequest", J(settings),
       R"({"companyName":"ACME","companyLogo":null,"companyAddress":null,"companyPhoneNumber":null,"timezone":null,)"
       R"("language":null,"database":null,"passphrase":null,"healthCheckIntervalSec":30})"},
      {"SetWiegandOutSettingsRequest", J(out),
       R"({"formatID":"w26","defaultFacilityCode":999999999999999,)"
       R"("recognized":{"action":"NormalWiegandOut","appendedByte":255},)"
       R"("notIdentified":{"action":"","cardID":0,"facilityCode":0,"appendedByte":0},)"
       R"("notVerified":{"action":"","appendedByte":0},"cardNotFound":{"action":"","appendedByte":0},)"
       R"("egressRex":{"action":"","cardID":0,"facilityCode":0,"appendedByte":0},)"
       R"("allowAccess":{"action":"CustomWiegandOut","cardID":18446744073709551615,"facilityCode":1,"appendedByte":0}})"},
      {"ListDevicesResponse", J(ListDevicesResponse{{FilledDevice()}, 1, 20, 1, 1}),
       R"({"items":[{"id":"d1","ip":"10.0.0.5:8443","status":"Activated","deviceType":"","serialNumber":"",)"
       R"("deviceName":"","hardwareVersion":"","softwareVersion":"","androidVersion":"","kernelVersion":"",)"
       R"("macAddress":"","namedConfig":{"id":"t1","name":"Lobby"},"availability":"Online"}],)"
       R"("page":1,"size":20,"itemsCount":1,"pagesCount":1})"},
      {"DeviceResponse", J(device),
       R"({"id":"d1","ip":"10.0.0.5:8443","status":"Activated","deviceType":"","serialNumber":"",)"
       R"("deviceName":"","hardwareVersion":"","softwareVersion":"","androidVersion":"","kernelVersion":"",)"
       R"("macAddress":"","namedConfig":{"id":"t1","name":"Lobby"},"availability":"Online","language":"",)"
       R"("displayBrightness":0,"soundVolume":7,"fakeEyeDetection":false,"lensDetection":false,"dhcp":false,)"
       R"("ipAddress":"","subnetMask":"","defaultGateway":"","dns1":"","dns2":"","enableWiegandIn":false,)"
       R"("wiegandInFormatIDs":["w26"],"wiegandInIgnoreFacilityCode":false,"enableWiegandOut":false,)"
       R"("wiegandOutPulseWidthInterval":"","time":"2024-01-02T03:04:05","timezone":"Europe/Berlin",)"
       R"("automaticDateTime":false,"ntp":"pool.ntp.org","dateformat":24})"},
      {"EnrolmentDevicesResponse", J(enrolment),
       R"({"defaultDevice":{"id":"d1","name":"Door"},"enrolmentDevices":[{"id":"d1","name":"Door"},)"
       R"({"id":"d2","name":"Gate"}]})"},
      {"DateTimeConfigRequest", J(DateTimeConfigRequest{"2024-01-02T03:04:05", "UTC", false, "", 12}),
       R"({"time":"2024-01-02T03:04:05","timezone":"UTC","automaticDateTime":false,"ntp":"","dateformat":12})"},
      {"BulkConfigApplyRequest", J(bulk),
       R"({"deviceIds":["d1"],"volume":{"soundVolume":3},"display":null,"language":null,"fakeEyeDetection":null,)"
       R"("dateTime":null,"wiegandConfig":null})"},
      {"ActivateManyResponse", J(ActivateManyResponse{{"d1"}, {}}), R"({"successIds":["d1"],"failedIDs":[]})"},
      {"GetCertificatesResponse", J(certs),
       R"({"kova":{"privateKey":"","publicKey":"-----BEGIN CERTIFICATE-----"},"trustedCACert":"ca"})"},
      {"GetWiegandInSettingsResponse", J(format),
       R"({"id":"w1","name":"64 bit","totalBits":64,"cardIDStart":0,"cardIDLen":0,"facilityCodeStart":0,)"
       R"("facilityCodeLen":0,"parityChecks":[{"parityType":"odd","parityBit":0,"parityStart":1,"parityEnd":32,)"
       R"("parityMask":18446744073709551615}],"createdAt":"1970-01-01T00:00:01Z","updatedAt":"1970-01-01T00:00:01.5Z"})"},
      {"AuditLogResponse", J(audit),
       R"({"id":"a1","type":"","userInfo":{"id":"u1","userId":"007","firstName":"Ann","lastName":"Lee"},)"
       R"("auditAction":"modify_user","result":"success","createdAt":"1970-01-01T00:00:01Z",)"
       R"("details":{"currentValue":{"department":"R\u0026D"},"oldValue":{"department":"QA"}}})"},
      {"TransactionLogResponse", J(transaction),
       R"({"id":"","timestamp":"0001-01-01T00:00:00Z","deviceGuid":"","deviceName":"","deviceSn":"",)"
       R"("transactionId":0,"userGuid":"","userId":"","firstName":"","lastName":"","role":"","cardId":"","pin":"",)"
       R"("transactionType":"","transactionResult":"","recogMode":"","matchedEye":"","IrisScore":0.5,)"
       R"("FaceScore":1,"FusionScore":2.25,"auditFaceImg":"","ipd":0,"elapsedTime":0,"userTemperature":0,)"
       R"("createdAt":"0001-01-01T00:00:00Z"})"},
      {"DashboardTransactionsSeriesResponse", J(series),
       R"({"items":[{"timestamp":"1970-01-01T00:01:00Z","transactionResult":"success"}]})"},
      {"OnUserAddedRequest: cards in the terminal's form", J(added),
       R"({"guid":"","userID":"007","active":false,"status":"","lIrisCode":"","rIrisCode":"","faceCode":"",)"
       R"("title":"","firstName":"","lastName":"","emailAddr":"","phoneNum":"",)"
       R"("cards":[{"formatID":"f1","cardID":5,"facilityCode":null}],"role":"","adminID":"","adminPassword":"",)"
       R"("recogMode":"","faceImg":"","faceSmallImg":"","lIrisImg":"","rIrisImg":"","enrollTimestamp":0,)"
       R"("queryString":"","userDefined1":"","userDefined2":"","userDefined3":"","userDefined4":"",)"
       R"("userDefined5":"","serialNumber":""})"},
      {"OnCaptureResult", J(capture),
       R"({"result":11071009,"faceImg":"","faceSmallImg":"","lIrisImg":"","rIrisImg":"","faceCode":"",)"
       R"("lIrisCode":"","rIrisCode":"","userID":"007","matchedEye":0,"faceScore":98.5,"irisScore":0,"ipd":0,)"
       R"("faceStatus":"Success","leftEyeStatus":"","rightEyeStatus":""})"},
  };
  ExpectAll(cases);
}

}  // namespace
}  // namespace kova::api::models
