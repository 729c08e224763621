/*
 * Checks record views through the validator: sample records are filled, validated and compared
 * with the expected failures as lines of text. The samples cover plain, optional, embedded and
 * listed fields, with rules declared on the fields and rules the validator brings for whole
 * records. Some checks also read a view directly, by position or by field name.
 */
#include "pkg/validator/record_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/validator/validator.h"

namespace kova::validator::testrecords {

namespace r = shared::record;

// With `omitempty` a zero is skipped, so an untouched record passes and only a given number below
// 1, such as -1, fails.
struct PaginationRequest {
  std::int64_t Page = 0;
  std::int64_t Size = 0;
  static constexpr auto fields = r::Fields(r::F<&PaginationRequest::Page>("page").rule("omitempty,gte=1"),
                                           r::F<&PaginationRequest::Size>("size").rule("omitempty,gte=1"));
};

// No field here declares a rule, so the `subnetMask` failure expected below comes from the
// validator's own rules for this record.
struct UpdateNetworkConfigRequest {
  bool DHCP = false;
  std::string IPAddress, SubnetMask, DefaultGateway, DNS1, DNS2;
  static constexpr auto fields = r::Fields(
      r::F<&UpdateNetworkConfigRequest::DHCP>("dhcp"), r::F<&UpdateNetworkConfigRequest::IPAddress>("ipAddress"),
      r::F<&UpdateNetworkConfigRequest::SubnetMask>("subnetMask"),
      r::F<&UpdateNetworkConfigRequest::DefaultGateway>("defaultGateway"),
      r::F<&UpdateNetworkConfigRequest::DNS1>("dns1"), r::F<&UpdateNetworkConfigRequest::DNS2>("dns2"));
};

// This one declares no rules either; the failures expected for `ntp` and `timezone` come from the
// validator, whose tag is then the whole rule text.
struct DateTimeConfigRequest {
  std::string Time, Timezone;
  bool AutomaticDateTime = false;
  std::string NTP;
  std::int64_t DateFormat = 0;
  static constexpr auto fields =
      r::Fields(r::F<&DateTimeConfigRequest::Time>("time"), r::F<&DateTimeConfigRequest::Timezone>("timezone"),
                r::F<&DateTimeConfigRequest::AutomaticDateTime>("automaticDateTime"),
                r::F<&DateTimeConfigRequest::NTP>("ntp"), r::F<&DateTimeConfigRequest::DateFormat>("dateformat"));
};

// The rule sits on the field itself, so it holds both where the record is embedded and where it is
// optional.
struct UpdateLanguageConfigRequest {
  std::string Language;
  static constexpr auto fields =
      r::Fields(r::F<&UpdateLanguageConfigRequest::Language>("language").rule("min=2,max=50"));
};

// The three parts are embedded, so their failures carry the type name in the path, as in
// `UpdateDeviceConfigRequest.UpdateNetworkConfigRequest`.
struct UpdateDeviceConfigRequest {
  UpdateLanguageConfigRequest Lang;
  UpdateNetworkConfigRequest Network;
  DateTimeConfigRequest DateTime;
  static constexpr auto fields =
      r::Fields(r::E<&UpdateDeviceConfigRequest::Lang>(), r::E<&UpdateDeviceConfigRequest::Network>(),
                r::E<&UpdateDeviceConfigRequest::DateTime>());
};

// `gt=0` applies to the list and what follows `dive` to each item, so an empty list fails as a
// whole and an empty id fails under its index.
struct BulkConfigApplyRequest {
  std::vector<std::string> DeviceIDs;
  std::optional<UpdateLanguageConfigRequest> LanguageConfig;
  std::optional<DateTimeConfigRequest> DateTimeConfig;
  static constexpr auto fields =
      r::Fields(r::F<&BulkConfigApplyRequest::DeviceIDs>("deviceIds").rule("gt=0,dive,required"),
                r::F<&BulkConfigApplyRequest::LanguageConfig>("language"),
                r::F<&BulkConfigApplyRequest::DateTimeConfig>("dateTime"));
};

// The gap between 1 and 9 lets a test store a number that fits the type but is no enumerator.
enum class Level : std::uint8_t { Low = 1, High = 9 };

// The upper limit is the largest 64-bit unsigned number, which a signed value could not hold.
struct ParityCheck {
  std::string ParityType;
  std::uint64_t ParityMask = 0;
  static constexpr auto fields =
      r::Fields(r::F<&ParityCheck::ParityType>("parityType").rule("oneof=odd even"),
                r::F<&ParityCheck::ParityMask>("parityMask").rule("min=0,max=0xffffffffffffffff"));
};

// Brings many kinds of field together in one record, so that one validation passes through most
// branches of `ToValue`.
struct Mixed {
  PaginationRequest Paging;
  std::string Name;
  std::optional<std::string> Status;
  std::optional<std::uint64_t> Code;
  std::vector<ParityCheck> ParityChecks;
  Level Grade = Level::Low;
  double Score = 0;
  r::Time At;
  std::map<std::string, std::string> Extra;
  static constexpr auto fields = r::Fields(
      r::E<&Mixed::Paging>(), r::F<&Mixed::Name>("name").rule("required,max=3"),
      r::F<&Mixed::Status>("status").rule("omitempty,oneof=pending active inactive"),
      r::F<&Mixed::Code>("code").rule("omitempty,max=999"), r::F<&Mixed::ParityChecks>("parityChecks").rule("dive"),
      r::F<&Mixed::Grade>("grade").rule("oneof=1 9"), r::F<&Mixed::Score>("score").rule("lte=1.5"),
      r::F<&Mixed::At>("at").rule("required"), r::F<&Mixed::Extra>("extra").rule("omitempty,max=1"));
};

}  // namespace kova::validator::testrecords

namespace kova::validator {
namespace {

using namespace testrecords;

// Builds a new validator at each call. The zone list is kept to two names, so `GMT` is known and
// `Nowhere` is not.
ValidatorPtr Server() {
  auto v = New({.time_zones = {"Europe/London", "GMT"}, .lists = {}});
  EXPECT_TRUE(v.ok());
  return *v;
}

// Makes one line of path, tag and value per failure, and no lines when the result is null. An
// empty value leaves a space at the end of its line, which the expected texts must keep.
std::vector<std::string> Paths(const ValidationErrorsRef& found) {
  std::vector<std::string> out;
  if (found) {
    for (const auto& e : found->items()) out.push_back(e.name_path + " " + e.tag + " " + e.value);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(RecordView, FieldsOfADeclaredRecord) {
  Mixed m;
  // Not 0, which `omitempty` would skip.
  m.Paging.Page = -1;
  m.Name = "äöü";  // three characters pass max=3
  m.Status = "";   // given, so it goes on to oneof
  m.Code = 1000;
  // The first item passes at the very top of the mask's range; the second fails by its type, and
  // its index 1 shows in the path.
  m.ParityChecks = {{"odd", 0xffffffffffffffff}, {"bad", 1}};
  m.Grade = Level::High;
  m.Score = 2.5;
  m.Extra = {{"a", "1"}, {"b", "2"}};
  // Failures are expected in the order the fields are declared. `Name` and `Grade` are missing as
  // they pass, and `At` fails because it was never set.
  EXPECT_EQ(Paths(Server()->Struct(m)), (Lines{
                                            "Mixed.PaginationRequest.Page gte -1",
                                            "Mixed.Status oneof ",
                                            "Mixed.Code max 1000",
                                            "Mixed.ParityChecks[1].ParityType oneof bad",
                                            "Mixed.Score lte 2.5",
                                            "Mixed.At required 0001-01-01T00:00:00Z",
                                            "Mixed.Extra max map[2 entries]",
                                        }));
  // Starting afresh unsets the optionals and empties the map, so `omitempty` skips them and only
  // the fields set below can fail.
  m = Mixed{};
  m.Name = "abcd";
  m.Grade = static_cast<Level>(5);
  // One second is enough to differ from the zero time, so `required` holds.
  m.At = r::Time(std::chrono::seconds(1));
  EXPECT_EQ(Paths(Server()->Struct(m)), (Lines{"Mixed.Name max abcd", "Mixed.Grade oneof 5"}));
  const auto view = View(m);
  EXPECT_EQ(view->type, "Mixed");
  // The embedded field shows its type's name, while an ordinary one keeps its member name, `Name`,
  // and not the declared key `name`.
  EXPECT_EQ(view->fields[0].name, "PaginationRequest");
  EXPECT_EQ(view->fields[1].name, "Name");
  EXPECT_EQ(view->fields[1].rule, "required,max=3");
}

TEST(RecordView, RecordRulesOfEmbeddedAndOptionalRecords) {
  UpdateDeviceConfigRequest all;
  all.Lang.Language = "en";
  all.Network.DHCP = true;
  // `ntp` has three characters, under the minimum of five. The empty network addresses bring no
  // failure while `DHCP` is on.
  all.DateTime = {"", "GMT", true, "ntp", 24};
  EXPECT_EQ(Paths(Server()->Struct(all)), (Lines{"UpdateDeviceConfigRequest.DateTimeConfigRequest.ntp "
                                                 "required,min=5,max=50 ntp"}));
  // With `DHCP` off the addresses are given too, and 33 exceeds the mask limit of 31. The longer
  // `NTP` name set next clears the earlier failure.
  all.Network = {false, "10.0.0.1", "33", "10.0.0.254", "8.8.8.8", "8.8.4.4"};
  all.DateTime.NTP = "pool.ntp.org";
  EXPECT_EQ(Paths(Server()->Struct(all)), (Lines{"UpdateDeviceConfigRequest.UpdateNetworkConfigRequest.subnetMask "
                                                 "max=31 33"}));

  BulkConfigApplyRequest bulk;
  // The empty second id fails at index 1, and the two unset optional records add nothing.
  bulk.DeviceIDs = {"d1", ""};
  EXPECT_EQ(Paths(Server()->Struct(bulk)), (Lines{"BulkConfigApplyRequest.DeviceIDs[1] required "}));
  bulk.DeviceIDs = {"d1"};
  // Once set, an optional record is checked like any other: one character is under the minimum of
  // two.
  bulk.LanguageConfig = UpdateLanguageConfigRequest{"e"};
  // The empty `NTP` brings no failure with `AutomaticDateTime` off, so only the unknown zone is
  // reported.
  bulk.DateTimeConfig = DateTimeConfigRequest{"", "Nowhere", false, "", 12};
  EXPECT_EQ(Paths(Server()->Struct(bulk)),
            (Lines{
                "BulkConfigApplyRequest.LanguageConfig.Language min e",
                "BulkConfigApplyRequest.DateTimeConfig.timezone required,timeZone Nowhere",
            }));
  // An empty list fails `gt` and leaves `dive` no items to check, hence a single line.
  EXPECT_EQ(Paths(Server()->Struct(BulkConfigApplyRequest{})), (Lines{"BulkConfigApplyRequest.DeviceIDs gt []"}));
}

// Lookup goes by member name, such as `DHCP`, rather than the declared key `dhcp`; an unknown name
// gives an absent value.
TEST(RecordView, FieldValuesAreFoundByName) {
  const UpdateNetworkConfigRequest n{true, "1.2.3.4", "", "", "", ""};
  const auto view = View(n);
  EXPECT_TRUE(view->Field("DHCP").bool_value());
  EXPECT_EQ(view->Field("IPAddress").text(), "1.2.3.4");
  EXPECT_EQ(view->Field("Nope").kind(), Value::Kind::kAbsent);
}

}  // namespace
}  // namespace kova::validator
