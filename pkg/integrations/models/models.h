/*
 * Describes each body as a plain struct whose static fields table pairs members with JSON keys,
 * and the record layer reads and writes the JSON from that table. Bodies of the same shape share
 * one template and are told apart by a tag type, or share one struct through aliases. User
 * requests go through WriteJSON rather than straight through the record layer, so that the user id
 * is adjusted first. Transaction logs have no struct: they stay maps, which NormalizeKnownFields
 * edits in place.
 */
#pragma once
// Bodies exchanged with the Quarvel terminals' HTTPS API and activation endpoints, in the
// terminals' own JSON form.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/shared/record/record.h"

namespace kova::integrations::models {

namespace rec = shared::record;

// A terminal's result code.
enum class Result : std::int64_t {};
// A terminal's answer to a capture start.
enum class CaptureInitiatedResult : std::int64_t {};

// The enums have no enumerators, so they can hold any 64-bit code a terminal sends, and the known
// codes are constants beside them. Code that switches on a result needs a default branch.
inline constexpr Result kResultCardIDExists{11091005};
// Zero is also what Result{} gives, so a QuarvelCaptureTemplatesResponse that was never filled in
// compares equal to this. Check that the call succeeded before comparing.
inline constexpr CaptureInitiatedResult kCaptureStarted{0};
// A refusal code of the capture call. It is a CaptureInitiatedResult, so comparing it with a plain
// Result does not compile.
inline constexpr CaptureInitiatedResult kCaptureDeviceBusy{11061004};
inline constexpr CaptureInitiatedResult kCaptureParameterError{11061005};

// The decimal number.
std::string String(Result r);
// Needed as a second overload because scoped enums do not convert to each other or to integers.
// String(kCaptureDeviceBusy) gives "11061004".
std::string String(CaptureInitiatedResult r);

// One card of a user, held in QuarvelUser::Cards.
struct UserCard {
  std::string FormatID;
  // Optional, so that no card number and card number 0 stay distinct. The field is not marked
  // omit_json(), so an unset number is still written, as null.
  std::optional<std::uint64_t> CardID;
  // Follows the same rule as CardID: unset is not the same as facility code 0.
  std::optional<std::uint64_t> FacilityCode;
  std::string WiegandData;

  // The table has to come after the members, because its initializer can only name members already
  // declared. The strings are the terminal's spelling, and changing one changes the wire format.
  static constexpr auto fields = rec::Fields(
      rec::F<&UserCard::FormatID>("formatID"), rec::F<&UserCard::CardID>("cardID"),
      rec::F<&UserCard::FacilityCode>("facilityCode"), rec::F<&UserCard::WiegandData>("wiegandData").omit_json());
};

// A user as terminals exchange it, with iris and face codes, images and cards in one record. A
// copy duplicates all of these strings, so pass it by reference where possible.
struct QuarvelUser {
  std::string GUID;
  // May hold spaces here. WriteJSON removes them for create and update requests, but rec::ToJson
  // called directly on this record writes the id unchanged.
  std::string UserID;
  bool Active = false;
  std::string Status;
  std::string LIrisCode;
  std::string RIrisCode;
  std::string FaceCode;
  std::string Title;
  std::string FirstName;
  std::string LastName;
  std::string EmailAddr;
  std::string PhoneNum;
  // Each element is coded through UserCard's own fields table.
  rec::List<UserCard> Cards;
  std::string Role;
  std::string AdminID;
  // The one field of this record marked secret() in the table below. Keep the mark if the entry is
  // moved or renamed.
  std::string AdminPassword;
  std::string RecogMode;
  std::string FaceImg;
  std::string FaceSmallImg;
  std::string LIrisImg;
  std::string RIrisImg;
  // A plain integer, unlike the "timestamp" of a transaction entry, which is parsed from text.
  // Zero is also the value of a user that never had one set.
  std::int64_t EnrollTimestamp = 0;
  std::string QueryString;
  std::string UserDefined1;
  std::string UserDefined2;
  std::string UserDefined3;
  std::string UserDefined4;
  std::string UserDefined5;
  std::string SerialNumber;

  // Keys begin in lower case while members begin in upper case, and the iris keys keep their inner
  // capital, as in "lIrisCode". A member added above is not coded until it gets an entry here.
  static constexpr auto fields = rec::Fields(
      rec::F<&QuarvelUser::GUID>("guid"), rec::F<&QuarvelUser::UserID>("userID"),
      rec::F<&QuarvelUser::Active>("active"), rec::F<&QuarvelUser::Status>("status"),
      rec::F<&QuarvelUser::LIrisCode>("lIrisCode"), rec::F<&QuarvelUser::RIrisCode>("rIrisCode"),
      rec::F<&QuarvelUser::FaceCode>("faceCode"), rec::F<&QuarvelUser::Title>("title"),
      rec::F<&QuarvelUser::FirstName>("firstName"), rec::F<&QuarvelUser::LastName>("lastName"),
      rec::F<&QuarvelUser::EmailAddr>("emailAddr"), rec::F<&QuarvelUser::PhoneNum>("phoneNum"),
      rec::F<&QuarvelUser::Cards>("cards"), rec::F<&QuarvelUser::Role>("role"),
      rec::F<&QuarvelUser::AdminID>("adminID"), rec::F<&QuarvelUser::AdminPassword>("adminPassword").secret(),
      rec::F<&QuarvelUser::RecogMode>("recogMode"), rec::F<&QuarvelUser::FaceImg>("faceImg"),
      rec::F<&QuarvelUser::FaceSmallImg>("faceSmallImg"), rec::F<&QuarvelUser::LIrisImg>("lIrisImg"),
      rec::F<&QuarvelUser::RIrisImg>("rIrisImg"), rec::F<&QuarvelUser::EnrollTimestamp>("enrollTimestamp"),
      rec::F<&QuarvelUser::QueryString>("queryString"), rec::F<&QuarvelUser::UserDefined1>("userDefined1"),
      rec::F<&QuarvelUser::UserDefined2>("userDefined2"), rec::F<&QuarvelUser::UserDefined3>("userDefined3"),
      rec::F<&QuarvelUser::UserDefined4>("userDefined4"), rec::F<&QuarvelUser::UserDefined5>("userDefined5"),
      rec::F<&QuarvelUser::SerialNumber>("serialNumber"));
};

// A terminal user followed by "disableCallback".
template <class Tag>
struct QuarvelUserWithCallback {
  // The models:: prefix is needed because the member has the same name as its type; the bare name
  // would change its meaning inside the class.
  models::QuarvelUser QuarvelUser;
  // False unless the caller sets it, and written either way, since the field carries no
  // omit_json().
  bool DisableCallback = false;

  // rec::E takes no key, so the user's fields sit at the top level next to "disableCallback"
  // instead of inside a nested object.
  static constexpr auto fields = rec::Fields(rec::E<&QuarvelUserWithCallback::QuarvelUser>(),
                                             rec::F<&QuarvelUserWithCallback::DisableCallback>("disableCallback"));
};

using QuarvelUserCreateRequest = QuarvelUserWithCallback<struct UserCreateTag>;
using QuarvelUserUpdateRequest = QuarvelUserWithCallback<struct UserUpdateTag>;
using QuarvelUserGetOneResponse = QuarvelUserWithCallback<struct UserGetOneTag>;
using QuarvelUserListResponse = QuarvelUser;

// The user id as terminals hold it: every space removed.
std::string TerminalUserID(std::string_view userID);

// JSON bodies of user creation and update: the record with its user id as terminals hold it.
errors::Result<std::string> WriteJSON(const QuarvelUserCreateRequest& r);
// The tags make the create and update requests different types. Without them the two overloads
// would have the same signature, and their definitions in models.cpp would collide.
errors::Result<std::string> WriteJSON(const QuarvelUserUpdateRequest& r);

// The answer that carries nothing but a result code, to be compared with constants such as
// kResultCardIDExists.
struct QuarvelCommonResponse {
  // The prefix picks the enum over the member of the same name. The braces start it at zero rather
  // than leaving it undefined.
  models::Result Result{};
  static constexpr auto fields = rec::Fields(rec::F<&QuarvelCommonResponse::Result>("result"));
};

// Carries the id under the same key, "subscriberID", that QuarvelUnsubscribeRequest sends, so the
// string can be passed from one to the other unchanged.
struct QuarvelSubscribeResponse {
  std::string SubscriberID;
  static constexpr auto fields = rec::Fields(rec::F<&QuarvelSubscribeResponse::SubscriberID>("subscriberID"));
};

// Names the subscription to end. It has no other field, so the caller must have kept the id.
struct QuarvelUnsubscribeRequest {
  std::string SubscriberID;
  static constexpr auto fields = rec::Fields(rec::F<&QuarvelUnsubscribeRequest::SubscriberID>("subscriberID"));
};

// A body made of one "url".
template <class Tag>
struct URLRequest {
  // The one member behind five request types. The tag keeps them apart at compile time, so a
  // health callback body cannot be passed where a capture body is expected.
  std::string URL;
  static constexpr auto fields = rec::Fields(rec::F<&URLRequest::URL>("url"));
};

using QuarvelUserSubscribeRequest = URLRequest<struct QuarvelUserSubscribeRequestTag>;
using QuarvelTransactionLogSubscribeRequest = URLRequest<struct QuarvelTransactionLogSubscribeRequestTag>;
using QuarvelConfigSubscribeRequest = URLRequest<struct QuarvelConfigSubscribeRequestTag>;
using QuarvelHealthCallbackRequest = URLRequest<struct QuarvelHealthCallbackRequestTag>;
using QuarvelCaptureTemplatesRequest = URLRequest<struct QuarvelCaptureTemplatesRequestTag>;

// The answer to a capture start, which says whether the capture began and does not hold any
// templates.
struct QuarvelCaptureTemplatesResponse {
  // A CaptureInitiatedResult despite the member's name, so it is compared with the kCapture
  // constants and not with kResultCardIDExists.
  CaptureInitiatedResult Result{};
  std::string Message;
  static constexpr auto fields = rec::Fields(rec::F<&QuarvelCaptureTemplatesResponse::Result>("result"),
                                             rec::F<&QuarvelCaptureTemplatesResponse::Message>("message"));
};

// The body that Integrator's SetDeviceName takes. The name is coded as given, with none of the
// space removal that user ids get.
struct QuarvelSetDeviceNameRequest {
  std::string DeviceName;
  static constexpr auto fields = rec::Fields(rec::F<&QuarvelSetDeviceNameRequest::DeviceName>("deviceName"));
};

// One struct for both directions: the aliases below make the read response and the update request
// the same type, so a value that was read can be changed and sent back. A field added here appears
// in both.
struct QuarvelDisplayConfig {
  std::int64_t DisplayBrightness = 0;
  static constexpr auto fields = rec::Fields(rec::F<&QuarvelDisplayConfig::DisplayBrightness>("displayBrightness"));
};
using QuarvelDisplayConfigResponse = QuarvelDisplayConfig;
using QuarvelUpdateDisplayConfigRequest = QuarvelDisplayConfig;

// Read and updated through the same struct, like the display settings. The language is held as
// text, with no list of allowed values here.
struct QuarvelLanguageConfig {
  std::string Language;
  static constexpr auto fields = rec::Fields(rec::F<&QuarvelLanguageConfig::Language>("language"));
};
using QuarvelLanguageConfigResponse = QuarvelLanguageConfig;
using QuarvelUpdateLanguageConfigRequest = QuarvelLanguageConfig;

// Read and updated through the same struct. The default of 0 is a real value that gets written, so
// fill in SoundVolume before sending an update.
struct QuarvelVolumeConfig {
  std::int64_t SoundVolume = 0;
  static constexpr auto fields = rec::Fields(rec::F<&QuarvelVolumeConfig::SoundVolume>("soundVolume"));
};
using QuarvelVolumeConfigResponse = QuarvelVolumeConfig;
using QuarvelUpdateVolumeConfigRequest = QuarvelVolumeConfig;

// Read and updated through the same struct. The default is false, so an update built without
// setting the member sends false.
struct QuarvelFakeEyeConfig {
  bool FakeEyeDetection = false;
  static constexpr auto fields = rec::Fields(rec::F<&QuarvelFakeEyeConfig::FakeEyeDetection>("fakeEyeDetection"));
};
using QuarvelUpdateFakeEyeConfigRequest = QuarvelFakeEyeConfig;
using QuarvelUpdateFakeEyeConfigResponse = QuarvelFakeEyeConfig;

// What a terminal reports about itself. Every field is text, version numbers included, so
// comparing two versions with < orders them as strings: "10.0" comes before "9.0".
struct QuarvelDeviceSystemInfoResponse {
  std::string DeviceType;
  std::string SerialNumber;
  std::string DeviceName;
  std::string SoftwareVersion;
  std::string KernelVersion;
  std::string MACAddress;
  std::string HardwareVersion;
  std::string AndroidVersion;

  using S = QuarvelDeviceSystemInfoResponse;
  // S shortens the member pointers; it has no effect on the JSON. "macAddress" is the key for
  // MACAddress.
  static constexpr auto fields =
      rec::Fields(rec::F<&S::DeviceType>("deviceType"), rec::F<&S::SerialNumber>("serialNumber"),
                  rec::F<&S::DeviceName>("deviceName"), rec::F<&S::SoftwareVersion>("softwareVersion"),
                  rec::F<&S::KernelVersion>("kernelVersion"), rec::F<&S::MACAddress>("macAddress"),
                  rec::F<&S::HardwareVersion>("hardwareVersion"), rec::F<&S::AndroidVersion>("androidVersion"));
};

// The Wiegand input and output settings of one terminal. It is sent alone or nested in the device
// configuration, so a change to its keys reaches both bodies.
struct DeviceWiegandSetting {
  bool EnableWiegandIn = false;
  // A plain vector whose field is marked nullable(), unlike the rec::List members elsewhere.
  // String prints the ids separated by single spaces.
  std::vector<std::string> WiegandInFormatIDs;
  bool WiegandInIgnoreFacilityCode = false;
  bool EnableWiegandOut = false;
  // Text holding two figures in one string, as in "40us/2000us", and not a number.
  std::string WiegandOutPulseWidthInterval;

  using S = DeviceWiegandSetting;
  // The order here matches the order in which String prints the values, though the two are written
  // separately and must be kept in step by hand.
  static constexpr auto fields = rec::Fields(rec::F<&S::EnableWiegandIn>("enableWiegandIn"),
                                             rec::F<&S::WiegandInFormatIDs>("wiegandInFormatIDs").nullable(),
                                             rec::F<&S::WiegandInIgnoreFacilityCode>("wiegandInIgnoreFacilityCode"),
                                             rec::F<&S::EnableWiegandOut>("enableWiegandOut"),
                                             rec::F<&S::WiegandOutPulseWidthInterval>("wiegandOutPulseWidthInterval"));
};

// "{true [a b] false true 40us/2000us}".
std::string String(const DeviceWiegandSetting& s);

// The whole configuration in one flat body, with only the Wiegand settings nested. Its members are
// plain values, so a false, 0 or empty string may mean that nothing was filled in;
// QuarvelUpdateDeviceConfigRequest uses optionals to keep that distinction.
struct QuarvelDeviceConfigResponse {
  std::string Language;
  std::string Time;
  std::string Timezone;
  bool AutomaticDateTime = false;
  std::string NTP;
  std::int64_t DateFormat = 0;
  std::int64_t DisplayBrightness = 0;
  std::int64_t SoundVolume = 0;
  bool FakeEyeDetection = false;
  // LensDetection and SendCardID can be read here but have no counterpart in
  // QuarvelUpdateDeviceConfigRequest. The same goes for Time, MACAddress and the version fields.
  bool LensDetection = false;
  bool SendCardID = false;
  bool DHCP = false;
  std::string IPAddress;
  std::string SubnetMask;
  std::string DefaultGateway;
  std::string DNS1;
  std::string DNS2;
  std::string SoftwareVersion;
  std::string KernelVersion;
  std::string MACAddress;
  std::string HardwareVersion;
  std::string AndroidVersion;
  // Written with models:: because the member shares the name of its type.
  models::DeviceWiegandSetting DeviceWiegandSetting;

  using S = QuarvelDeviceConfigResponse;
  // The date format key is "dateformat", all lower case, unlike its neighbours. The network keys
  // repeat those of NetworkConfig, so a renamed key must be changed in both tables.
  static constexpr auto fields = rec::Fields(
      rec::F<&S::Language>("language"), rec::F<&S::Time>("time"), rec::F<&S::Timezone>("timezone"),
      rec::F<&S::AutomaticDateTime>("automaticDateTime"), rec::F<&S::NTP>("ntp"), rec::F<&S::DateFormat>("dateformat"),
      rec::F<&S::DisplayBrightness>("displayBrightness"), rec::F<&S::SoundVolume>("soundVolume"),
      rec::F<&S::FakeEyeDetection>("fakeEyeDetection"), rec::F<&S::LensDetection>("lensDetection"),
      rec::F<&S::SendCardID>("sendCardID"), rec::F<&S::DHCP>("dhcp"), rec::F<&S::IPAddress>("ipAddress"),
      rec::F<&S::SubnetMask>("subnetMask"), rec::F<&S::DefaultGateway>("defaultGateway"), rec::F<&S::DNS1>("dns1"),
      rec::F<&S::DNS2>("dns2"), rec::F<&S::SoftwareVersion>("softwareVersion"),
      rec::F<&S::KernelVersion>("kernelVersion"), rec::F<&S::MACAddress>("macAddress"),
      rec::F<&S::HardwareVersion>("hardwareVersion"), rec::F<&S::AndroidVersion>("androidVersion"),
      rec::F<&S::DeviceWiegandSetting>("deviceWiegandSetting"));
};

// A partial configuration: absent fields are left out, except the last three, sent as null.
struct QuarvelUpdateDeviceConfigRequest {
  // Set only what should change. An optional that holds false, 0 or an empty string counts as
  // present, which is how a setting can be switched off.
  std::optional<std::string> Language;
  std::optional<std::int64_t> DisplayBrightness;
  // SoundVolume = 0 is present and is sent as 0, while an unset SoundVolume leaves the key out.
  std::optional<std::int64_t> SoundVolume;
  std::optional<bool> FakeEyeDetection;
  std::optional<bool> DHCP;
  std::optional<std::string> IPAddress;
  std::optional<std::string> SubnetMask;
  std::optional<std::string> DefaultGateway;
  std::optional<std::string> DNS1;
  std::optional<std::string> DNS2;
  std::optional<std::string> Timezone;
  std::optional<bool> AutomaticDateTime;
  std::optional<std::string> NTP;
  std::optional<std::int64_t> DateFormat;
  // Replaces the setting as a unit: its members are not optional, so fill in all of them, starting
  // from the values that were read if only one is to change.
  std::optional<models::DeviceWiegandSetting> DeviceWiegandSetting;

  using S = QuarvelUpdateDeviceConfigRequest;
  // The first twelve entries carry omit_json() and the last three do not. With only SoundVolume =
  // 5 set, the body is {"soundVolume":5,"ntp":null,"dateformat":null,"deviceWiegandSetting":null}.
  // Adding or removing the mark changes what a terminal receives for an unset field.
  static constexpr auto fields = rec::Fields(
      rec::F<&S::Language>("language").omit_json(), rec::F<&S::DisplayBrightness>("displayBrightness").omit_json(),
      rec::F<&S::SoundVolume>("soundVolume").omit_json(), rec::F<&S::FakeEyeDetection>("fakeEyeDetection").omit_json(),
      rec::F<&S::DHCP>("dhcp").omit_json(), rec::F<&S::IPAddress>("ipAddress").omit_json(),
      rec::F<&S::SubnetMask>("subnetMask").omit_json(), rec::F<&S::DefaultGateway>("defaultGateway").omit_json(),
      rec::F<&S::DNS1>("dns1").omit_json(), rec::F<&S::DNS2>("dns2").omit_json(),
      rec::F<&S::Timezone>("timezone").omit_json(), rec::F<&S::AutomaticDateTime>("automaticDateTime").omit_json(),
      rec::F<&S::NTP>("ntp"), rec::F<&S::DateFormat>("dateformat"),
      rec::F<&S::DeviceWiegandSetting>("deviceWiegandSetting"));
};

// The network settings, used both as the result of a read and as the argument of an update. No
// member is optional, so an update sends the addresses even when DHCP is true; start from the
// values that were read.
struct NetworkConfig {
  bool DHCP = false;
  std::string IPAddress;
  std::string SubnetMask;
  std::string DefaultGateway;
  std::string DNS1;
  std::string DNS2;

  // The same six keys as in the device configuration, which lets either body describe the network.
  static constexpr auto fields = rec::Fields(
      rec::F<&NetworkConfig::DHCP>("dhcp"), rec::F<&NetworkConfig::IPAddress>("ipAddress"),
      rec::F<&NetworkConfig::SubnetMask>("subnetMask"), rec::F<&NetworkConfig::DefaultGateway>("defaultGateway"),
      rec::F<&NetworkConfig::DNS1>("dns1"), rec::F<&NetworkConfig::DNS2>("dns2"));
};

// The clock settings, read and updated through one type. Time is kept as the terminal's text and
// is not parsed here.
struct DateTimeConfig {
  std::string Time;
  std::string Timezone;
  bool AutomaticDateTime = false;
  std::string NTP;
  std::int64_t DateFormat = 0;

  // "dateformat" is lower case here too, as in the two device configuration bodies.
  static constexpr auto fields =
      rec::Fields(rec::F<&DateTimeConfig::Time>("time"), rec::F<&DateTimeConfig::Timezone>("timezone"),
                  rec::F<&DateTimeConfig::AutomaticDateTime>("automaticDateTime"), rec::F<&DateTimeConfig::NTP>("ntp"),
                  rec::F<&DateTimeConfig::DateFormat>("dateformat"));

  // Compares all five members exactly. Times and zones are compared as text, so two spellings of
  // the same moment are unequal. A member added to the struct must be added to the comparison as
  // well.
  bool Equal(const DateTimeConfig& other) const;
};

// "{time timezone false ntp 1}".
std::string String(const DateTimeConfig& c);

// One parity rule of a WiegandFormat, which may hold several or none.
struct Parity {
  std::string ParityType;
  std::int64_t ParityBit = 0;
  std::int64_t ParityStart = 0;
  std::int64_t ParityEnd = 0;
  // Unsigned and 64 bits wide, so the top bit can be used without turning the number negative.
  std::uint64_t ParityMask = 0;

  static constexpr auto fields =
      rec::Fields(rec::F<&Parity::ParityType>("parityType"), rec::F<&Parity::ParityBit>("parityBit"),
                  rec::F<&Parity::ParityStart>("parityStart"), rec::F<&Parity::ParityEnd>("parityEnd"),
                  rec::F<&Parity::ParityMask>("parityMask"));
};

// Describes a card format by the total number of bits and by a start and a length for both the
// card id and the facility code. The numbers are coded as they stand, with no conversion between
// the terminal's positions and the members.
struct WiegandFormat {
  std::string ID;
  std::string Name;
  std::int64_t TotalBits = 0;
  std::int64_t CardIDStart = 0;
  std::int64_t CardIDLen = 0;
  std::int64_t FacilityCodeStart = 0;
  std::int64_t FacilityCodeLen = 0;
  // Each rule is coded through Parity's table. The order of the list is the order in the JSON.
  rec::List<Parity> ParityChecks;

  using S = WiegandFormat;
  // The inner capitals matter: the keys are "cardIDStart" and "cardIDLen", and not the "cardId"
  // spelling that the server uses for transaction entries.
  static constexpr auto fields =
      rec::Fields(rec::F<&S::ID>("id"), rec::F<&S::Name>("name"), rec::F<&S::TotalBits>("totalBits"),
                  rec::F<&S::CardIDStart>("cardIDStart"), rec::F<&S::CardIDLen>("cardIDLen"),
                  rec::F<&S::FacilityCodeStart>("facilityCodeStart"), rec::F<&S::FacilityCodeLen>("facilityCodeLen"),
                  rec::F<&S::ParityChecks>("parityChecks"));
};

// An output action that appends a byte.
template <class Tag>
struct ByteAction {
  std::string Action;
  // One byte, 0 to 255, written even when it is 0, since the field has no omit_json().
  std::uint8_t AppendedByte = 0;
  static constexpr auto fields =
      rec::Fields(rec::F<&ByteAction::Action>("action"), rec::F<&ByteAction::AppendedByte>("appendedByte"));
};

// An output action that sends a card.
template <class Tag>
struct CardAction {
  std::string Action;
  // Not optional, unlike UserCard::CardID, so an action without a card number sends 0 and not
  // null.
  std::uint64_t CardID = 0;
  std::uint64_t FacilityCode = 0;
  std::uint8_t AppendedByte = 0;
  static constexpr auto fields =
      rec::Fields(rec::F<&CardAction::Action>("action"), rec::F<&CardAction::CardID>("cardID"),
                  rec::F<&CardAction::FacilityCode>("facilityCode"), rec::F<&CardAction::AppendedByte>("appendedByte"));
};

using Recognized = ByteAction<struct RecognizedTag>;
using NotVerified = ByteAction<struct NotVerifiedTag>;
using CardNotFound = ByteAction<struct CardNotFoundTag>;
using NotIdentified = CardAction<struct NotIdentifiedTag>;
using EgressRex = CardAction<struct EgressRexTag>;
using AllowAccess = CardAction<struct AllowAccessTag>;

// The output side of the global Wiegand setting: a format, a fallback facility code and one action
// for each of six outcomes. Three of the actions only append a byte; the other three also carry a
// card number and facility code.
struct WiegandOut {
  std::string FormatID;
  // Left out of the body when unset, whereas a facility code of 0 is sent as 0.
  std::optional<std::uint64_t> DefaultFacilityCode;
  // The six actions are qualified with models:: because each member is named after its type. The
  // tags make those types distinct, so a NotVerified cannot be assigned to Recognized by mistake.
  models::Recognized Recognized;
  models::NotIdentified NotIdentified;
  models::NotVerified NotVerified;
  models::CardNotFound CardNotFound;
  models::EgressRex EgressRex;
  models::AllowAccess AllowAccess;

  using S = WiegandOut;
  // All six actions are always written, with an empty action and zeros if they were never filled
  // in. Fill in the whole record before an update.
  static constexpr auto fields =
      rec::Fields(rec::F<&S::FormatID>("formatID"), rec::F<&S::DefaultFacilityCode>("defaultFacilityCode").omit_json(),
                  rec::F<&S::Recognized>("recognized"), rec::F<&S::NotIdentified>("notIdentified"),
                  rec::F<&S::NotVerified>("notVerified"), rec::F<&S::CardNotFound>("cardNotFound"),
                  rec::F<&S::EgressRex>("egressRex"), rec::F<&S::AllowAccess>("allowAccess"));
};

// The formats and output actions that Integrator reads and updates together, separate from the
// per-terminal DeviceWiegandSetting.
struct GlobalWiegandSetting {
  std::vector<WiegandFormat> WiegandFormats;
  models::WiegandOut WiegandOut;

  // "wiegandFormats" is marked nullable() like "wiegandInFormatIDs", the other std::vector member
  // among these records.
  static constexpr auto fields = rec::Fields(rec::F<&GlobalWiegandSetting::WiegandFormats>("wiegandFormats").nullable(),
                                             rec::F<&GlobalWiegandSetting::WiegandOut>("wiegandOut"));
};

// A body made of one "data".
template <class Tag>
struct DataBody {
  // Opaque text to this layer: the record carries it without looking inside. The tags keep the
  // authentication and activation bodies from being mixed up.
  std::string Data;
  static constexpr auto fields = rec::Fields(rec::F<&DataBody::Data>("data"));
};

using DeviceActivationAuthenticationRequest = DataBody<struct DeviceActivationAuthenticationRequestTag>;
using DeviceActivationAuthenticationResponse = DataBody<struct DeviceActivationAuthenticationResponseTag>;
using DeviceActivationActivationPhaseOneRequest = DataBody<struct DeviceActivationActivationPhaseOneRequestTag>;

// Differs from the one-field activation bodies in returning two strings, which is why it does not
// use DataBody.
struct DeviceActivationActivationPhaseOneResponse {
  std::string Data1;
  std::string Data2;
  static constexpr auto fields = rec::Fields(rec::F<&DeviceActivationActivationPhaseOneResponse::Data1>("data1"),
                                             rec::F<&DeviceActivationActivationPhaseOneResponse::Data2>("data2"));
};

// The answer to the activation call.
struct DeviceActivationActivateResponse {
  // Text and not a number, so code that needs a numeric port has to convert it and deal with a
  // string that does not parse.
  std::string Port;
  static constexpr auto fields = rec::Fields(rec::F<&DeviceActivationActivateResponse::Port>("port"));
};

// One transaction as the terminal reports it, free-form.
using GetTransactionLogs = std::map<std::string, rec::Any>;
using TransactionLogsResponse = std::vector<GetTransactionLogs>;

// Sets "deviceGuid", "userGuid" and a "timestamp" time, and moves the keys the server spells
// otherwise ("userID" to "userId" and the like).
void NormalizeKnownFields(GetTransactionLogs& entry, std::string_view deviceID);

}  // namespace kova::integrations::models

// Declares the codecs of these 23 records as compiled elsewhere: fourteen in config.cpp and nine
// in models.cpp. A new record needs its name here and in one of those lists. The tagged templates,
// such as URLRequest and DataBody, are not listed.
KOVA_RECORD_EXTERNS(kova::integrations::models, UserCard, QuarvelUser, QuarvelCommonResponse, QuarvelSubscribeResponse,
                    QuarvelUnsubscribeRequest, QuarvelCaptureTemplatesResponse, QuarvelSetDeviceNameRequest,
                    QuarvelDisplayConfig, QuarvelLanguageConfig, QuarvelVolumeConfig, QuarvelFakeEyeConfig,
                    QuarvelDeviceSystemInfoResponse, DeviceWiegandSetting, QuarvelDeviceConfigResponse,
                    QuarvelUpdateDeviceConfigRequest, NetworkConfig, DateTimeConfig, Parity, WiegandFormat, WiegandOut,
                    GlobalWiegandSetting, DeviceActivationActivationPhaseOneResponse, DeviceActivationActivateResponse);
