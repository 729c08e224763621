/*
 * Describes the JSON bodies and query strings of the terminal routes as plain structs, each with a
 * constexpr table that ties members to their wire keys, query parameters and validation rules.
 * Codecs and checks work from that table, so a member left out of it does not travel. rec::F puts
 * a member under its own key, while rec::E takes no key and merges the nested record's fields into
 * the outer one. Paged answers build their table with PageFields. The list at the end declares the
 * codecs that the source files instantiate.
 */
#pragma once
// REST payloads of terminals, their configuration, activation, Wiegand input formats, and the
// requests terminals send to the secure listener.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/models/common.h"
#include "pkg/api/models/models_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/models/models.h"
#include "pkg/models/config.h"

namespace kova::api::models {

// ---- the terminal's own records, as its API carries them ----

using DeviceWiegandSetting = integrations::models::DeviceWiegandSetting;
using DateTimeConfig = integrations::models::DateTimeConfig;
using QuarvelUser = integrations::models::QuarvelUser;

// ---- terminal lists and records ----

struct ListDevicesRequest {
  // Merged in, so page and size are read beside the other parameters, as in
  // ?page=2&size=20&search=hall. Its rules let 0 pass as absent and refuse a negative number.
  PaginationRequest Pagination;
  std::string Search;
  std::string Status;
  std::string Sort;
  std::string Availability;
  // The capitalised names label the fields, while query() gives the spelling used in the URL; the
  // two can differ by more than case.
  static constexpr auto fields = rec::Fields(
      rec::E<&ListDevicesRequest::Pagination>(), rec::F<&ListDevicesRequest::Search>("Search").query("search"),
      rec::F<&ListDevicesRequest::Status>("Status").query("status"),
      rec::F<&ListDevicesRequest::Sort>("Sort").query("sort"),
      rec::F<&ListDevicesRequest::Availability>("Availability").query("availability"));
};

// The configuration template a terminal follows.
using DeviceNamedConfig = IDName<struct DeviceNamedConfigTag>;

// One terminal as browsers see it; its API key is never part of it.
struct DeviceSystemInfo {
  std::string ID;
  std::string IP;
  std::string Status;
  std::string DeviceType;
  std::string SerialNumber;
  std::string DeviceName;
  std::string HardwareVersion;
  std::string SoftwareVersion;
  std::string AndroidVersion;
  std::string KernelVersion;
  std::string MACAddress;
  // Empty when the terminal follows no template, which a plain member could only show as a record
  // with an empty id and name.
  std::optional<DeviceNamedConfig> NamedConfig;
  std::string Availability;
  static constexpr auto fields = rec::Fields(
      rec::F<&DeviceSystemInfo::ID>("id"), rec::F<&DeviceSystemInfo::IP>("ip"),
      rec::F<&DeviceSystemInfo::Status>("status"), rec::F<&DeviceSystemInfo::DeviceType>("deviceType"),
      rec::F<&DeviceSystemInfo::SerialNumber>("serialNumber"), rec::F<&DeviceSystemInfo::DeviceName>("deviceName"),
      rec::F<&DeviceSystemInfo::HardwareVersion>("hardwareVersion"),
      rec::F<&DeviceSystemInfo::SoftwareVersion>("softwareVersion"),
      rec::F<&DeviceSystemInfo::AndroidVersion>("androidVersion"),
      rec::F<&DeviceSystemInfo::KernelVersion>("kernelVersion"), rec::F<&DeviceSystemInfo::MACAddress>("macAddress"),
      rec::F<&DeviceSystemInfo::NamedConfig>("namedConfig"), rec::F<&DeviceSystemInfo::Availability>("availability"));
};

struct ListDevicesResponse {
  // PageFields takes the record type from this member's pointer and then looks up Page, Size,
  // ItemsCount and PagesCount in it by name. Renaming one of those four stops the code from
  // compiling, and the list is written under "items" whatever this member is called.
  std::vector<DeviceSystemInfo> Devices;
  std::int64_t Page = 0;
  std::int64_t Size = 0;
  std::int64_t ItemsCount = 0;
  std::int64_t PagesCount = 0;
  static constexpr auto fields = PageFields<&ListDevicesResponse::Devices>();
};

// A stored terminal with the configuration read from it.
struct DeviceResponse {
  // Merged in, so id, status and the rest stand at the top level beside language. Two address keys
  // result: "ip" comes from this record and "ipAddress" from the network settings below.
  DeviceSystemInfo SystemInfo;
  std::string Language;
  std::int64_t DisplayBrightness = 0;
  std::int64_t SoundVolume = 0;
  bool FakeEyeDetection = false;
  bool LensDetection = false;
  bool DHCP = false;
  std::string IPAddress;
  std::string SubnetMask;
  std::string DefaultGateway;
  std::string DNS1;
  std::string DNS2;
  // This and DateTime are merged in as well, and their keys are defined by the integration's own
  // types. A field added to either type shows up in this answer and must not reuse a key listed
  // here.
  DeviceWiegandSetting Wiegand;
  DateTimeConfig DateTime;
  static constexpr auto fields = rec::Fields(
      rec::E<&DeviceResponse::SystemInfo>(), rec::F<&DeviceResponse::Language>("language"),
      rec::F<&DeviceResponse::DisplayBrightness>("displayBrightness"),
      rec::F<&DeviceResponse::SoundVolume>("soundVolume"),
      rec::F<&DeviceResponse::FakeEyeDetection>("fakeEyeDetection"),
      rec::F<&DeviceResponse::LensDetection>("lensDetection"), rec::F<&DeviceResponse::DHCP>("dhcp"),
      rec::F<&DeviceResponse::IPAddress>("ipAddress"), rec::F<&DeviceResponse::SubnetMask>("subnetMask"),
      rec::F<&DeviceResponse::DefaultGateway>("defaultGateway"), rec::F<&DeviceResponse::DNS1>("dns1"),
      rec::F<&DeviceResponse::DNS2>("dns2"), rec::E<&DeviceResponse::Wiegand>(), rec::E<&DeviceResponse::DateTime>());

  // Whether the date and time settings equal `other`.
  bool Equal(const DateTimeConfig& other) const { return DateTime.Equal(other); }
};

struct UpdateDeviceSystemInfoRequest {
  // Optional, so that a body without the key can be told apart from one that sends an empty id.
  std::optional<std::string> NamedConfigID;
  static constexpr auto fields = rec::Fields(rec::F<&UpdateDeviceSystemInfoRequest::NamedConfigID>("namedConfigId"));
};

struct UpdateDeviceNameRequest {
  // A name of length 30 passes and one of 31 is refused; an empty name fails as well.
  std::string DeviceName;
  static constexpr auto fields =
      rec::Fields(rec::F<&UpdateDeviceNameRequest::DeviceName>("deviceName").rule("required,min=1,max=30"));
};

struct UpdateDeviceNameResponse {
  std::string DeviceName;
  static constexpr auto fields = rec::Fields(rec::F<&UpdateDeviceNameResponse::DeviceName>("deviceName"));
};

struct RebootDevicesRequest {
  // The rule reads from left to right: gt=0 wants at least one entry, and dive then applies
  // required to each entry. So [] is refused, and so is ["a", ""]. max_items bounds the length
  // separately.
  std::vector<std::string> DevicesIDs;
  static constexpr auto fields = rec::Fields(
      rec::F<&RebootDevicesRequest::DevicesIDs>("devicesIds").nullable().max_items(kMaxIDs).rule("gt=0,dive,required"));
};

// Query of the firmware upload; the file itself is a multipart part.
struct UpdateFirmwareManyRequest {
  // Comes from the query because the request's body is taken up by the multipart upload. An empty
  // list or an empty id is refused, as for a reboot.
  std::vector<std::string> DevicesIDs;
  static constexpr auto fields = rec::Fields(rec::F<&UpdateFirmwareManyRequest::DevicesIDs>("DevicesIDs")
                                                 .query("devicesIds")
                                                 .nullable()
                                                 .rule("gt=0,dive,required"));
};

using EnrolmentDevice = IDName<struct EnrolmentDeviceTag>;

struct EnrolmentDevicesResponse {
  // A plain member and not an optional one, so without a default terminal its id and name are
  // empty strings.
  EnrolmentDevice DefaultDevice;
  std::vector<EnrolmentDevice> EnrolmentDevices;
  static constexpr auto fields =
      rec::Fields(rec::F<&EnrolmentDevicesResponse::DefaultDevice>("defaultDevice"),
                  rec::F<&EnrolmentDevicesResponse::EnrolmentDevices>("enrolmentDevices").omit_json());
};

// ---- configuration sections ----

struct UpdateDisplayConfigRequest {
  // Both ends are allowed: 0 and 255 pass, 256 does not. The rule has no required, since that
  // would reject the valid value 0.
  std::int64_t DisplayBrightness = 0;
  static constexpr auto fields =
      rec::Fields(rec::F<&UpdateDisplayConfigRequest::DisplayBrightness>("displayBrightness").rule("gte=0,lte=255"));
};

struct UpdateLanguageConfigRequest {
  // Without omitempty an absent language is an empty string, which min=2 refuses.
  std::string Language;
  static constexpr auto fields =
      rec::Fields(rec::F<&UpdateLanguageConfigRequest::Language>("language").rule("min=2,max=50"));
};

struct UpdateVolumeConfigRequest {
  // 0 is a valid volume and 15 the highest one; an absent key reads as 0.
  std::int64_t SoundVolume = 0;
  static constexpr auto fields =
      rec::Fields(rec::F<&UpdateVolumeConfigRequest::SoundVolume>("soundVolume").rule("gte=0,lte=15"));
};

// The validator adds a record-level rule when DHCP is off.
struct UpdateNetworkConfigRequest {
  // Decides whether the addresses below are checked. A rule on a single field sees only that
  // field, so the table carries none for them and the check is made on the whole record.
  bool DHCP = false;
  std::string IPAddress;
  std::string SubnetMask;
  std::string DefaultGateway;
  std::string DNS1;
  std::string DNS2;
  static constexpr auto fields = rec::Fields(
      rec::F<&UpdateNetworkConfigRequest::DHCP>("dhcp"), rec::F<&UpdateNetworkConfigRequest::IPAddress>("ipAddress"),
      rec::F<&UpdateNetworkConfigRequest::SubnetMask>("subnetMask"),
      rec::F<&UpdateNetworkConfigRequest::DefaultGateway>("defaultGateway"),
      rec::F<&UpdateNetworkConfigRequest::DNS1>("dns1"), rec::F<&UpdateNetworkConfigRequest::DNS2>("dns2"));
};

struct UpdateWiegandConfigRequest {
  bool EnableWiegandIn = false;
  std::vector<std::string> WiegandInFormatIDs;
  bool WiegandInIgnoreFacilityCode = false;
  bool EnableWiegandOut = false;
  // One text holds two values joined by a slash, and they are accepted only as the listed pairs:
  // "100us/1000us" passes, "100us/2000us" does not. The space in the rule separates the two
  // choices. An empty text passes because of omitempty.
  std::string WiegandOutPulseWidthInterval;
  static constexpr auto fields =
      rec::Fields(rec::F<&UpdateWiegandConfigRequest::EnableWiegandIn>("enableWiegandIn"),
                  rec::F<&UpdateWiegandConfigRequest::WiegandInFormatIDs>("wiegandInFormatIDs").nullable(),
                  rec::F<&UpdateWiegandConfigRequest::WiegandInIgnoreFacilityCode>("wiegandInIgnoreFacilityCode"),
                  rec::F<&UpdateWiegandConfigRequest::EnableWiegandOut>("enableWiegandOut"),
                  rec::F<&UpdateWiegandConfigRequest::WiegandOutPulseWidthInterval>("wiegandOutPulseWidthInterval")
                      .rule("omitempty,oneof=100us/1000us 40us/2000us"));
};

struct FakeEyeDetectionRequest {
  // An absent key reads as false, so this record cannot say "leave it as it is"; the bulk request
  // below expresses that by making the whole section optional.
  bool FakeEyeDetection = false;
  static constexpr auto fields = rec::Fields(rec::F<&FakeEyeDetectionRequest::FakeEyeDetection>("fakeEyeDetection"));
};

using FakeEyeDetectionResponse = integrations::models::QuarvelFakeEyeConfig;

// The validator adds a record-level rule on the time zone, the date format and the clock.
struct DateTimeConfigRequest {
  std::string Time;
  std::string Timezone;
  bool AutomaticDateTime = false;
  std::string NTP;
  // The default 0 stands for an absent format. The sample finding in the handler tests shows the
  // rule reported for it, required,eq=12|eq=24, under which 0 fails.
  std::int64_t DateFormat = 0;
  static constexpr auto fields = rec::Fields(
      rec::F<&DateTimeConfigRequest::Time>("time").omit_json(), rec::F<&DateTimeConfigRequest::Timezone>("timezone"),
      rec::F<&DateTimeConfigRequest::AutomaticDateTime>("automaticDateTime"),
      rec::F<&DateTimeConfigRequest::NTP>("ntp"), rec::F<&DateTimeConfigRequest::DateFormat>("dateformat"));
};

using DateTimeConfigResponse = DateTimeConfig;

// Every section at once.
struct UpdateDeviceConfigRequest {
  // All seven sections are merged into one flat object, such as
  // {"language":"en","displayBrightness":120,"soundVolume":7,"dhcp":true}, with no section names.
  // Their keys therefore have to stay distinct across the sections. As no section is optional, a
  // value left out of the body takes its default, for example volume 0, and is not skipped.
  UpdateLanguageConfigRequest Language;
  UpdateDisplayConfigRequest Display;
  UpdateVolumeConfigRequest Volume;
  UpdateNetworkConfigRequest Network;
  FakeEyeDetectionRequest FakeEye;
  DateTimeConfigRequest DateTime;
  UpdateWiegandConfigRequest Wiegand;
  static constexpr auto fields =
      rec::Fields(rec::E<&UpdateDeviceConfigRequest::Language>(), rec::E<&UpdateDeviceConfigRequest::Display>(),
                  rec::E<&UpdateDeviceConfigRequest::Volume>(), rec::E<&UpdateDeviceConfigRequest::Network>(),
                  rec::E<&UpdateDeviceConfigRequest::FakeEye>(), rec::E<&UpdateDeviceConfigRequest::DateTime>(),
                  rec::E<&UpdateDeviceConfigRequest::Wiegand>());
};

// Sections to apply to many terminals; an absent section is left alone.
struct BulkConfigApplyRequest {
  std::vector<std::string> DeviceIDs;
  // Each section has its own key here, so its absence can be seen:
  // {"deviceIds":["a"],"volume":{"soundVolume":5}} carries a volume and nothing else. A section
  // that is present counts as a whole, and fields missing inside it hold their defaults. Network
  // settings are not among the sections; one fixed address given to many terminals would clash.
  std::optional<UpdateVolumeConfigRequest> VolumeConfig;
  std::optional<UpdateDisplayConfigRequest> DisplayConfig;
  std::optional<UpdateLanguageConfigRequest> LanguageConfig;
  std::optional<FakeEyeDetectionRequest> FakeEyeDetectionConfig;
  // Within this struct the member's name hides the DateTimeConfig alias of the namespace, so the
  // type here is the request record and not the integration's.
  std::optional<DateTimeConfigRequest> DateTimeConfig;
  std::optional<UpdateWiegandConfigRequest> WiegandConfig;
  static constexpr auto fields =
      rec::Fields(rec::F<&BulkConfigApplyRequest::DeviceIDs>("deviceIds").nullable().max_items(kMaxIDs),
                  rec::F<&BulkConfigApplyRequest::VolumeConfig>("volume"),
                  rec::F<&BulkConfigApplyRequest::DisplayConfig>("display"),
                  rec::F<&BulkConfigApplyRequest::LanguageConfig>("language"),
                  rec::F<&BulkConfigApplyRequest::FakeEyeDetectionConfig>("fakeEyeDetection"),
                  rec::F<&BulkConfigApplyRequest::DateTimeConfig>("dateTime"),
                  rec::F<&BulkConfigApplyRequest::WiegandConfig>("wiegandConfig"));
};

struct BulkNamedConfigApplyRequest {
  // Refers to a stored template by its id, so this request carries no settings of its own.
  std::string NamedConfigID;
  std::vector<std::string> DeviceIDs;
  static constexpr auto fields =
      rec::Fields(rec::F<&BulkNamedConfigApplyRequest::NamedConfigID>("namedConfigId"),
                  rec::F<&BulkNamedConfigApplyRequest::DeviceIDs>("deviceIds").nullable().max_items(kMaxIDs));
};

// ---- configuration templates ----

struct CreateDeviceConfigTemplateRequest {
  // Must have a length from 1 to 50, so a template without a name is refused.
  std::string Name;
  // Sections sit under their own keys as in the bulk request, but none is optional: a template
  // holds a value for each setting, and a section missing from the body is filled with defaults.
  UpdateDisplayConfigRequest Display;
  UpdateVolumeConfigRequest Volume;
  UpdateLanguageConfigRequest Language;
  FakeEyeDetectionRequest FakeEyeDetection;
  DateTimeConfigRequest DateTimeConfig;
  UpdateWiegandConfigRequest WiegandConfig;
  static constexpr auto fields =
      rec::Fields(rec::F<&CreateDeviceConfigTemplateRequest::Name>("name").rule("min=1,max=50"),
                  rec::F<&CreateDeviceConfigTemplateRequest::Display>("display"),
                  rec::F<&CreateDeviceConfigTemplateRequest::Volume>("volume"),
                  rec::F<&CreateDeviceConfigTemplateRequest::Language>("language"),
                  rec::F<&CreateDeviceConfigTemplateRequest::FakeEyeDetection>("fakeEyeDetection"),
                  rec::F<&CreateDeviceConfigTemplateRequest::DateTimeConfig>("dateTime"),
                  rec::F<&CreateDeviceConfigTemplateRequest::WiegandConfig>("wiegandConfig"));
};

using CreateDeviceConfigTemplateResponse = IDResponse;

struct DeviceConfigTemplateResponse {
  std::string ID;
  // Merged in, so the answer is the creation body with an id beside it. A field added to the
  // creation request appears in answers as well, and it must not be called "id".
  CreateDeviceConfigTemplateRequest Template;
  static constexpr auto fields =
      rec::Fields(rec::F<&DeviceConfigTemplateResponse::ID>("id"), rec::E<&DeviceConfigTemplateResponse::Template>());
};

struct ListDeviceConfigTemplatesRequest {
  // Merged in, so page and size stand beside search in the query.
  PaginationRequest Pagination;
  std::string Search;
  static constexpr auto fields =
      rec::Fields(rec::E<&ListDeviceConfigTemplatesRequest::Pagination>(),
                  rec::F<&ListDeviceConfigTemplatesRequest::Search>("Search").query("search"));
};

struct ListDeviceConfigTemplatesResponse {
  // Each entry is a whole template with its sections, not just an id and a name.
  std::vector<DeviceConfigTemplateResponse> DeviceConfigTemplates;
  std::int64_t Page = 0;
  std::int64_t Size = 0;
  std::int64_t ItemsCount = 0;
  std::int64_t PagesCount = 0;
  static constexpr auto fields = PageFields<&ListDeviceConfigTemplatesResponse::DeviceConfigTemplates>();
};

// ---- check-in and activation ----

struct CheckInDeviceRequest {
  // The table sets no rules for a check-in, so a value the terminal does not send arrives as an
  // empty string and the code that reads it has to cope with that. Port is text as well, so using
  // it as a number needs a conversion that can fail.
  std::string IP;
  std::string SerialNumber;
  std::string Port;
  std::string DeviceType;
  std::string DeviceName;
  std::string SoftwareVersion;
  std::string HardwareVersion;
  std::string AndroidVersion;
  std::string KOVAServerIP;
  static constexpr auto fields =
      rec::Fields(rec::F<&CheckInDeviceRequest::IP>("ip"), rec::F<&CheckInDeviceRequest::SerialNumber>("serialNumber"),
                  rec::F<&CheckInDeviceRequest::Port>("port"), rec::F<&CheckInDeviceRequest::DeviceType>("deviceType"),
                  rec::F<&CheckInDeviceRequest::DeviceName>("deviceName"),
                  rec::F<&CheckInDeviceRequest::SoftwareVersion>("softwareVersion"),
                  rec::F<&CheckInDeviceRequest::HardwareVersion>("hardwareVersion"),
                  rec::F<&CheckInDeviceRequest::AndroidVersion>("androidVersion"),
                  rec::F<&CheckInDeviceRequest::KOVAServerIP>("kovaServerIP"));
};

using CreateDeviceResponse = IDResponse;

// At most 1000 ids in one request.
struct ActivateManyRequest {
  // Two limits apply, and the rule is the tighter one: 1000 ids pass and 1001 are refused, far
  // below kMaxIDs. An empty list passes because of omitempty.
  std::vector<std::string> IDs;
  static constexpr auto fields =
      rec::Fields(rec::F<&ActivateManyRequest::IDs>("ids").nullable().max_items(kMaxIDs).rule("omitempty,max=1000"));
};

// Both lists are always written, empty ones as [].
struct ActivateManyResponse {
  std::vector<std::string> SuccessIDs;
  std::vector<std::string> FailedIDs;
  static constexpr auto fields = rec::Fields(rec::F<&ActivateManyResponse::SuccessIDs>("successIds"),
                                             rec::F<&ActivateManyResponse::FailedIDs>("failedIDs"));
};

// A text that is always written empty: a secret that answers never carry.
struct WithheldText : std::string {
  // The only constructor declared takes no text, and the type's own assignment hides those of
  // std::string, so assigning a std::string to such a member does not compile. Inheriting the
  // string constructors, as CaptureStatus does, would undo this.
  WithheldText() = default;
};

// The server's key pair as the certificates route shows it: the private key is never sent.
struct KOVAPKI {
  // Stays in the table so that the answer keeps its "privateKey" key, with an empty string as the
  // value.
  WithheldText PrivateKey;
  std::string PublicKey;
  static constexpr auto fields =
      rec::Fields(rec::F<&KOVAPKI::PrivateKey>("privateKey"), rec::F<&KOVAPKI::PublicKey>("publicKey"));
};

struct GetCertificatesResponse {
  KOVAPKI KOVA;
  std::string TrustedCACert;
  static constexpr auto fields = rec::Fields(rec::F<&GetCertificatesResponse::KOVA>("kova"),
                                             rec::F<&GetCertificatesResponse::TrustedCACert>("trustedCACert"));
};

// ---- Wiegand input formats ----

struct WiegandInParityCheckRequest {
  // Has no omitempty, so the type must be given, and exactly as "odd" or "even"; "Odd" is refused.
  std::string ParityType;
  // This and the two positions below may each be 0 to 64, both ends included. The rules look at
  // one number at a time and do not compare start with end.
  std::int64_t ParityBit = 0;
  std::int64_t ParityStart = 0;
  std::int64_t ParityEnd = 0;
  // Unsigned because the rule allows all 64 bits; a signed type could not hold a mask with the top
  // bit set. Clients written in JavaScript lose precision above 2^53 if they read it as an
  // ordinary number.
  std::uint64_t ParityMask = 0;
  static constexpr auto fields =
      rec::Fields(rec::F<&WiegandInParityCheckRequest::ParityType>("parityType").rule("oneof=odd even"),
                  rec::F<&WiegandInParityCheckRequest::ParityBit>("parityBit").rule("min=0,max=64"),
                  rec::F<&WiegandInParityCheckRequest::ParityStart>("parityStart").rule("min=0,max=64"),
                  rec::F<&WiegandInParityCheckRequest::ParityEnd>("parityEnd").rule("min=0,max=64"),
                  rec::F<&WiegandInParityCheckRequest::ParityMask>("parityMask").rule("min=0,max=0xffffffffffffffff"));
};

struct CreateWiegandInSettingsRequest {
  std::string Name;
  // Starts at 1, so a body without the key, which leaves 0, is refused. The upper limit of 64
  // matches the width of the parity mask.
  std::int64_t TotalBits = 0;
  // The start and length rules bound each number by itself: start 60 and length 10 meet both, so
  // whether a range fits into TotalBits is not settled by this table.
  std::int64_t CardIDStart = 0;
  std::int64_t CardIDLen = 0;
  std::int64_t FacilityCodeStart = 0;
  std::int64_t FacilityCodeLen = 0;
  // dive applies the element's own rules to each parity check in the list; without it only the
  // list as a whole would be checked. An empty list passes.
  rec::List<WiegandInParityCheckRequest> ParityChecks;
  static constexpr auto fields =
      rec::Fields(rec::F<&CreateWiegandInSettingsRequest::Name>("name").rule("min=1,max=50"),
                  rec::F<&CreateWiegandInSettingsRequest::TotalBits>("totalBits").rule("min=1,max=64"),
                  rec::F<&CreateWiegandInSettingsRequest::CardIDStart>("cardIDStart").rule("min=0,max=64"),
                  rec::F<&CreateWiegandInSettingsRequest::CardIDLen>("cardIDLen").rule("min=0,max=64"),
                  rec::F<&CreateWiegandInSettingsRequest::FacilityCodeStart>("facilityCodeStart").rule("min=0,max=64"),
                  rec::F<&CreateWiegandInSettingsRequest::FacilityCodeLen>("facilityCodeLen").rule("min=0,max=64"),
                  rec::F<&CreateWiegandInSettingsRequest::ParityChecks>("parityChecks").rule("dive"));
};

using CreateWiegandInSettingsResponse = IDResponse;

using WiegandInParityChecks = kova::models::Parity;

struct GetWiegandInSettingsResponse {
  std::string ID;
  std::string Name;
  std::int64_t TotalBits = 0;
  std::int64_t CardIDStart = 0;
  std::int64_t CardIDLen = 0;
  std::int64_t FacilityCodeStart = 0;
  std::int64_t FacilityCodeLen = 0;
  // Holds the Parity type of the kova::models namespace, not the request's record. The keys inside
  // each entry come from that type, so a change to it changes this answer.
  rec::List<WiegandInParityChecks> ParityChecks;
  rec::Time CreatedAt;
  rec::Time UpdatedAt;
  static constexpr auto fields =
      rec::Fields(rec::F<&GetWiegandInSettingsResponse::ID>("id"), rec::F<&GetWiegandInSettingsResponse::Name>("name"),
                  rec::F<&GetWiegandInSettingsResponse::TotalBits>("totalBits"),
                  rec::F<&GetWiegandInSettingsResponse::CardIDStart>("cardIDStart"),
                  rec::F<&GetWiegandInSettingsResponse::CardIDLen>("cardIDLen"),
                  rec::F<&GetWiegandInSettingsResponse::FacilityCodeStart>("facilityCodeStart"),
                  rec::F<&GetWiegandInSettingsResponse::FacilityCodeLen>("facilityCodeLen"),
                  rec::F<&GetWiegandInSettingsResponse::ParityChecks>("parityChecks"),
                  rec::F<&GetWiegandInSettingsResponse::CreatedAt>("createdAt"),
                  rec::F<&GetWiegandInSettingsResponse::UpdatedAt>("updatedAt"));
};

struct ListWiegandInSettingsRequest {
  // The only content, and merged in, so the query is just page and size with no search text.
  PaginationRequest Pagination;
  static constexpr auto fields = rec::Fields(rec::E<&ListWiegandInSettingsRequest::Pagination>());
};

// One format in a page of formats.
using WiegandInSettingsItem = IDName<struct WiegandInSettingsItemTag>;

struct ListWiegandInSettingsResponse {
  // Entries carry only id and name; the bits and parity checks belong to the answer for a single
  // format. The tag makes this a type of its own, although other id and name pairs use the same
  // template.
  std::vector<WiegandInSettingsItem> WISettings;
  std::int64_t Page = 0;
  std::int64_t Size = 0;
  std::int64_t ItemsCount = 0;
  std::int64_t PagesCount = 0;
  static constexpr auto fields = PageFields<&ListWiegandInSettingsResponse::WISettings>();
};

// ---- terminal callbacks ----

struct OnUserAddedRequest {
  // Merged in, so the body is the user object itself and not an object with a "User" key.
  QuarvelUser User;
  static constexpr auto fields = rec::Fields(rec::E<&OnUserAddedRequest::User>());
};

struct OnUserModifiedRequest {
  // Has the same shape as the record for an added user, but is a separate type, so code that
  // handles one cannot be handed the other by mistake.
  QuarvelUser User;
  static constexpr auto fields = rec::Fields(rec::E<&OnUserModifiedRequest::User>());
};

// The user ids of the users deleted on the terminal.
using OnUserDeletedRequest = std::vector<std::string>;

struct OnConfigIPChangedRequest {
  // The address is what changes, so the serial number is the value that still identifies the
  // terminal.
  std::string IP;
  std::string Port;
  std::string SerialNumber;
  static constexpr auto fields =
      rec::Fields(rec::F<&OnConfigIPChangedRequest::IP>("ip"), rec::F<&OnConfigIPChangedRequest::Port>("port"),
                  rec::F<&OnConfigIPChangedRequest::SerialNumber>("serialNumber"));
};

struct OnConfigDeviceNameChangedRequest {
  std::string DeviceName;
  static constexpr auto fields = rec::Fields(rec::F<&OnConfigDeviceNameChangedRequest::DeviceName>("deviceName"));
};

struct OnConfigDeviceDeactivatedRequest {
  std::string SerialNumber;
  std::string IP;
  std::string DeviceName;
  std::string DeviceType;
  static constexpr auto fields = rec::Fields(rec::F<&OnConfigDeviceDeactivatedRequest::SerialNumber>("serialNumber"),
                                             rec::F<&OnConfigDeviceDeactivatedRequest::IP>("ip"),
                                             rec::F<&OnConfigDeviceDeactivatedRequest::DeviceName>("deviceName"),
                                             rec::F<&OnConfigDeviceDeactivatedRequest::DeviceType>("deviceType"));
};

struct OnUserAccountChangedRequest {
  // Only the two passwords are marked secret() in the table below. A further password or key added
  // to this record needs the same mark.
  std::string UserID;
  std::string AdminID;
  std::string NewAdminID;
  std::string AdminPassword;
  std::string NewAdminPassword;
  static constexpr auto fields = rec::Fields(
      rec::F<&OnUserAccountChangedRequest::UserID>("userID"), rec::F<&OnUserAccountChangedRequest::AdminID>("adminID"),
      rec::F<&OnUserAccountChangedRequest::NewAdminID>("newAdminID"),
      rec::F<&OnUserAccountChangedRequest::AdminPassword>("adminPassword").secret(),
      rec::F<&OnUserAccountChangedRequest::NewAdminPassword>("newAdminPassword").secret());
};

// The result code of a capture; its text form is the decimal number.
enum class CaptureResult : std::int64_t {};
// An enum class does not turn into a number by itself, so messages that name a code go through
// this function.
std::string String(CaptureResult result);

// Constants instead of enumerators: the enum can hold any 64-bit code, and one that is not listed
// here keeps its value, so that IsUndefined can report it. A fourth constant has to be added to
// the test in IsUndefined too.
inline constexpr CaptureResult kCaptureSucceeded{0};
inline constexpr CaptureResult kCaptureDuplicate{11071009};
inline constexpr CaptureResult kCaptureFailed{11071012};

// The status of one capture channel (face, left eye, right eye).
struct CaptureStatus : std::string {
  using std::string::string;
  // Code 4008 unless the status is one of the five known ones.
  errors::error IsValid() const;
};

struct OnCaptureResult {
  // Starts as 0, which equals kCaptureSucceeded, so a record whose result was never set counts as
  // a success.
  CaptureResult Result{};
  std::string FaceImg;
  std::string FaceSmallImg;
  std::string LIrisImg;
  std::string RIrisImg;
  std::string FaceCode;
  std::string LIrisCode;
  std::string RIrisCode;
  std::string UserID;
  std::int64_t MatchedEye = 0;
  double FaceScore = 0;
  double IrisScore = 0;
  double IPD = 0;
  // Each channel has its own status, and the table attaches no rule to them, so IsValid has to be
  // called on each one. A status that was never filled is empty and fails that check.
  CaptureStatus FaceStatus;
  CaptureStatus LeftEyeStatus;
  CaptureStatus RightEyeStatus;
  static constexpr auto fields = rec::Fields(
      rec::F<&OnCaptureResult::Result>("result"), rec::F<&OnCaptureResult::FaceImg>("faceImg"),
      rec::F<&OnCaptureResult::FaceSmallImg>("faceSmallImg"), rec::F<&OnCaptureResult::LIrisImg>("lIrisImg"),
      rec::F<&OnCaptureResult::RIrisImg>("rIrisImg"), rec::F<&OnCaptureResult::FaceCode>("faceCode"),
      rec::F<&OnCaptureResult::LIrisCode>("lIrisCode"), rec::F<&OnCaptureResult::RIrisCode>("rIrisCode"),
      rec::F<&OnCaptureResult::UserID>("userID"), rec::F<&OnCaptureResult::MatchedEye>("matchedEye"),
      rec::F<&OnCaptureResult::FaceScore>("faceScore"), rec::F<&OnCaptureResult::IrisScore>("irisScore"),
      rec::F<&OnCaptureResult::IPD>("ipd"), rec::F<&OnCaptureResult::FaceStatus>("faceStatus"),
      rec::F<&OnCaptureResult::LeftEyeStatus>("leftEyeStatus"),
      rec::F<&OnCaptureResult::RightEyeStatus>("rightEyeStatus"));

  // These two return a plain bool because neither outcome needs an error; the two checks below
  // pair their flag with one. A duplicate, code 11071009, is thus neither a success nor a failure,
  // and callers have to ask for it by name.
  bool IsSuccess() const { return Result == kCaptureSucceeded; }
  bool IsDuplicate() const { return Result == kCaptureDuplicate; }
  // True with code 5017 when the terminal reports a failed capture.
  std::pair<bool, errors::error> IsFailure() const;
  // True with an error naming the code for any code other than the three known ones.
  std::pair<bool, errors::error> IsUndefined() const;
};

}  // namespace kova::api::models

// A name listed here must also stand in one of the KOVA_RECORD_INSTANCES lists of the source
// files. PaginationRequest and IDResponse are left out because common.h declares them, and aliases
// such as CreateDeviceResponse need no entry of their own.
KOVA_RECORD_EXTERNS(kova::api::models, ListDevicesRequest, DeviceSystemInfo, ListDevicesResponse, DeviceResponse,
                    UpdateDeviceSystemInfoRequest, UpdateDeviceNameRequest, UpdateDeviceNameResponse,
                    RebootDevicesRequest, UpdateFirmwareManyRequest, EnrolmentDevicesResponse,
                    UpdateDisplayConfigRequest, UpdateLanguageConfigRequest, UpdateVolumeConfigRequest,
                    UpdateNetworkConfigRequest, UpdateWiegandConfigRequest, FakeEyeDetectionRequest,
                    DateTimeConfigRequest, UpdateDeviceConfigRequest, BulkConfigApplyRequest,
                    BulkNamedConfigApplyRequest, CreateDeviceConfigTemplateRequest, DeviceConfigTemplateResponse,
                    ListDeviceConfigTemplatesRequest, ListDeviceConfigTemplatesResponse, CheckInDeviceRequest,
                    ActivateManyRequest, ActivateManyResponse, KOVAPKI, GetCertificatesResponse,
                    WiegandInParityCheckRequest, CreateWiegandInSettingsRequest, GetWiegandInSettingsResponse,
                    ListWiegandInSettingsRequest, ListWiegandInSettingsResponse, OnUserAddedRequest,
                    OnUserModifiedRequest, OnConfigIPChangedRequest, OnConfigDeviceNameChangedRequest,
                    OnConfigDeviceDeactivatedRequest, OnUserAccountChangedRequest, OnCaptureResult);
