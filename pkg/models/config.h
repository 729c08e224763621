/*
 * Holds the records for named sets of terminal settings and for Wiegand card formats. A
 * DeviceConfigTemplate nests six small Config records, which are written as sub-documents, and a
 * WiegandInSettings holds a list of Parity records. A fields list gives each member its JSON key,
 * and a bson name where the document uses another one. Reading and writing go by these lists, so a
 * member that is missing from its list is not carried over.
 */
#pragma once
// Terminal configuration templates and Wiegand input formats.
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/models/common.h"

namespace kova::models {

struct ConfigDisplay {
  std::int64_t DisplayBrightness = 0;
  static constexpr auto fields = rec::Fields(rec::F<&ConfigDisplay::DisplayBrightness>("displayBrightness"));
};
struct ConfigVolume {
  std::int64_t SoundVolume = 0;
  static constexpr auto fields = rec::Fields(rec::F<&ConfigVolume::SoundVolume>("soundVolume"));
};
struct ConfigLanguage {
  std::string Language;
  static constexpr auto fields = rec::Fields(rec::F<&ConfigLanguage::Language>("language"));
};
struct ConfigFakeEyeDetection {
  bool FakeEyeDetection = false;
  static constexpr auto fields = rec::Fields(rec::F<&ConfigFakeEyeDetection::FakeEyeDetection>("fakeEyeDetection"));
};
struct ConfigDateTime {
  std::string Timezone;
  bool AutomaticDateTime = false;
  std::string NTP;
  int DateFormat = 0;
  // The date format is the one member here with two spellings: "dateformat" in JSON and
  // "dateFormat" in the document.
  static constexpr auto fields = rec::Fields(
      rec::F<&ConfigDateTime::Timezone>("timezone"), rec::F<&ConfigDateTime::AutomaticDateTime>("automaticDateTime"),
      rec::F<&ConfigDateTime::NTP>("ntp"), rec::F<&ConfigDateTime::DateFormat>("dateformat").bson("dateFormat"));
};
struct ConfigWiegand {
  bool EnableWiegandIn = false;
  // Refers to card formats by id, such as "w1"; the formats themselves are not nested here.
  rec::List<std::string> WiegandInFormatIDs;
  bool WiegandInIgnoreFacilityCode = false;
  bool EnableWiegandOut = false;
  std::string WiegandOutPulseWidthInterval;
  static constexpr auto fields =
      rec::Fields(rec::F<&ConfigWiegand::EnableWiegandIn>("enableWiegandIn"),
                  rec::F<&ConfigWiegand::WiegandInFormatIDs>("wiegandInFormatIDs"),
                  rec::F<&ConfigWiegand::WiegandInIgnoreFacilityCode>("wiegandInIgnoreFacilityCode"),
                  rec::F<&ConfigWiegand::EnableWiegandOut>("enableWiegandOut"),
                  rec::F<&ConfigWiegand::WiegandOutPulseWidthInterval>("wiegandOutPulseWidthInterval"));
};

// A named set of terminal settings ("deviceConfigTemplates").
struct DeviceConfigTemplate {
  // Goes by "id" in JSON and by "_id", MongoDB's primary key, in the document.
  std::string ID;
  std::string Name;
  ConfigDisplay Display;
  ConfigVolume Volume;
  ConfigLanguage Language;
  ConfigFakeEyeDetection FakeEyeDetection;
  // Written under the key "dateTime", which is not the member's name.
  ConfigDateTime DateTimeConfig;
  ConfigWiegand WiegandConfig;
  // An unset time is still written, as the first moment of year 1.
  rec::Time CreatedAt;
  rec::Time UpdatedAt;
  static constexpr auto fields = rec::Fields(
      rec::F<&DeviceConfigTemplate::ID>("id").bson("_id"), rec::F<&DeviceConfigTemplate::Name>("name"),
      rec::F<&DeviceConfigTemplate::Display>("display"), rec::F<&DeviceConfigTemplate::Volume>("volume"),
      rec::F<&DeviceConfigTemplate::Language>("language"),
      rec::F<&DeviceConfigTemplate::FakeEyeDetection>("fakeEyeDetection"),
      rec::F<&DeviceConfigTemplate::DateTimeConfig>("dateTime"),
      rec::F<&DeviceConfigTemplate::WiegandConfig>("wiegandConfig"),
      rec::F<&DeviceConfigTemplate::CreatedAt>("createdAt"), rec::F<&DeviceConfigTemplate::UpdatedAt>("updatedAt"));
};
using DeviceConfigTemplates = std::vector<DeviceConfigTemplate>;

// One parity check of a card format. The tests use two: "even" with bit 0, start 1 and end 12, and
// "odd" with bit 25, start 13 and end 24.
struct Parity {
  std::string ParityType;
  std::int64_t ParityBit = 0;
  std::int64_t ParityStart = 0;
  std::int64_t ParityEnd = 0;
  // Documents have signed 64-bit integers only, so a mask with the top bit set is stored as a
  // negative number: 1 << 63 becomes -9223372036854775808 and reads back unchanged. JSON shows it
  // unsigned.
  std::uint64_t ParityMask = 0;
  static constexpr auto fields =
      rec::Fields(rec::F<&Parity::ParityType>("parityType"), rec::F<&Parity::ParityBit>("parityBit"),
                  rec::F<&Parity::ParityStart>("parityStart"), rec::F<&Parity::ParityEnd>("parityEnd"),
                  rec::F<&Parity::ParityMask>("parityMask"));
};

// One Wiegand input card format ("wiegandInSettings").
struct WiegandInSettings {
  std::string ID;
  std::string Name;
  std::int64_t TotalBits = 0;
  // Given as start and length, unlike the start and end of a Parity; the tests use 1 and 24.
  std::int64_t CardIDStart = 0;
  std::int64_t CardIDLen = 0;
  std::int64_t FacilityCodeStart = 0;
  std::int64_t FacilityCodeLen = 0;
  rec::List<Parity> ParityChecks;
  rec::Time CreatedAt;
  rec::Time UpdatedAt;
  // The card keys differ in case between the two forms: "cardIDStart" and "cardIDLen" in JSON,
  // "cardIdStart" and "cardIdLen" in the document.
  static constexpr auto fields = rec::Fields(
      rec::F<&WiegandInSettings::ID>("id").bson("_id"), rec::F<&WiegandInSettings::Name>("name"),
      rec::F<&WiegandInSettings::TotalBits>("totalBits"),
      rec::F<&WiegandInSettings::CardIDStart>("cardIDStart").bson("cardIdStart"),
      rec::F<&WiegandInSettings::CardIDLen>("cardIDLen").bson("cardIdLen"),
      rec::F<&WiegandInSettings::FacilityCodeStart>("facilityCodeStart"),
      rec::F<&WiegandInSettings::FacilityCodeLen>("facilityCodeLen"),
      rec::F<&WiegandInSettings::ParityChecks>("parityChecks"), rec::F<&WiegandInSettings::CreatedAt>("createdAt"),
      rec::F<&WiegandInSettings::UpdatedAt>("updatedAt"));

  // A default-built record has an empty id and so counts as absent.
  bool IsExist() const { return !ID.empty(); }
};
using WiegandInSettingsPlural = std::vector<WiegandInSettings>;
// Tells a missing record from an empty one: a pointer to a record without an id is not nil, though
// its IsExist is false.
inline bool IsNil(const WiegandInSettings* w) { return w == nullptr; }

}  // namespace kova::models

KOVA_RECORD_EXTERNS(kova::models, ConfigDisplay, ConfigVolume, ConfigLanguage, ConfigFakeEyeDetection, ConfigDateTime,
                    ConfigWiegand, DeviceConfigTemplate, Parity, WiegandInSettings);
