/*
 * Describes the settings document as nested plain structs, each with a constexpr table that ties
 * its members to their keys. SystemSetting is the root: it embeds Inner for languages, keys and
 * migration state, WiegandOutSettings for terminal output, and UserFieldsSettings for the custom
 * user fields. The smaller types come first because a struct can embed by value only a type that
 * is already complete. The key tables also carry the marks that set JSON, BSON and secret handling
 * apart field by field.
 */
#pragma once
// The one system settings document ("systemSettings").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/models/common.h"

namespace kova::models {

struct SupportedLanguage {
  std::string HumanName;
  std::string ShortName;
  std::string FrontEndPrefix;
  // C++ does not list members by itself, so a new member stays out of the record until it has an
  // entry here. The strings are the keys of existing documents; renaming one loses touch with
  // values already stored under it.
  static constexpr auto fields = rec::Fields(rec::F<&SupportedLanguage::HumanName>("humanName"),
                                             rec::F<&SupportedLanguage::ShortName>("shortName"),
                                             rec::F<&SupportedLanguage::FrontEndPrefix>("frontEndPrefix"));
};

// Certificates and keys, PEM text as bytes.
struct SystemSettingPKI {
  rec::Bytes CAPublicKey;
  rec::Bytes CAPrivateKey;
  rec::Bytes PublicKey;
  rec::Bytes PrivateKey;
  rec::Bytes TrustedCACert;
  // Only the two private keys are marked secret. A further key added here needs the same mark if
  // it is private.
  static constexpr auto fields =
      rec::Fields(rec::F<&SystemSettingPKI::CAPublicKey>("caPublicKey").nullable(),
                  rec::F<&SystemSettingPKI::CAPrivateKey>("caPrivateKey").nullable().secret(),
                  rec::F<&SystemSettingPKI::PublicKey>("publicKey").nullable(),
                  rec::F<&SystemSettingPKI::PrivateKey>("privateKey").nullable().secret(),
                  rec::F<&SystemSettingPKI::TrustedCACert>("trustedCACert").nullable());
};

// A network interface as the operating system describes it.
struct NetInterface {
  // Operating systems number interfaces from 1, so the default 0 names no interface.
  int Index = 0;
  int MTU = 0;
  std::string Name;
  rec::Bytes HardwareAddr;
  int Flags = 0;
  // The key "hardwareaddr" is all lower case, unlike the camel-case keys of the other records, and
  // must keep that spelling to match stored data.
  static constexpr auto fields = rec::Fields(
      rec::F<&NetInterface::Index>("index"), rec::F<&NetInterface::MTU>("mtu"), rec::F<&NetInterface::Name>("name"),
      rec::F<&NetInterface::HardwareAddr>("hardwareaddr").nullable(), rec::F<&NetInterface::Flags>("flags"));
};

// Ties one address to one interface. An interface with two addresses therefore takes two entries
// in the list that Inner keeps, each with its own copy of the interface data.
struct InterfaceDescription {
  rec::Bytes IP;
  NetInterface Iface;
  static constexpr auto fields =
      rec::Fields(rec::F<&InterfaceDescription::IP>("ip").nullable(), rec::F<&InterfaceDescription::Iface>("iface"));
};

// Data migrations already done.
struct Migration {
  // Each flag starts false, so a newly built record counts every migration as still to be done.
  bool GenerateWiegandSettings = false;
  bool GenerateSupportedLanguages = false;
  bool GenerateCustomUserFieldsNames = false;
  static constexpr auto fields =
      rec::Fields(rec::F<&Migration::GenerateWiegandSettings>("generateWiegandSettings"),
                  rec::F<&Migration::GenerateSupportedLanguages>("generateSupportedLanguages"),
                  rec::F<&Migration::GenerateCustomUserFieldsNames>("generateCustomUserFieldsNames"));
};

struct Inner {
  rec::List<SupportedLanguage> SupportedLanguages;
  SystemSettingPKI PKI;
  rec::List<InterfaceDescription> InterfaceDescriptions;
  std::string ResetPasswordToken;
  Migration Migrations;
  // Keys, interfaces and migration state are marked no_json as whole members, on top of the marks
  // inside their own types. The language list has no such mark, and the reset token is marked
  // secret instead.
  static constexpr auto fields =
      rec::Fields(rec::F<&Inner::SupportedLanguages>("supportedLanguages"), rec::F<&Inner::PKI>("pki").no_json(),
                  rec::F<&Inner::InterfaceDescriptions>("interfaceDescriptions").no_json(),
                  rec::F<&Inner::ResetPasswordToken>("resetPasswordToken").secret(),
                  rec::F<&Inner::Migrations>("migrations").no_json());
};

// What terminals put out on Wiegand for one recognition outcome.
struct WiegandAction {
  std::string Action;
  // Zero is both the default and a possible byte value, so this field alone can't tell "not set"
  // from a byte of 0.
  std::uint8_t AppendedByte = 0;
  static constexpr auto fields =
      rec::Fields(rec::F<&WiegandAction::Action>("action"), rec::F<&WiegandAction::AppendedByte>("appendedByte"));
};
// Extends the plain action with a card number and facility code for the outcomes aliased to it
// below. It repeats the shared members instead of deriving from WiegandAction, so a change to
// those has to be made in both structs.
struct WiegandCardAction {
  std::string Action;
  std::uint64_t CardID = 0;
  std::uint64_t FacilityCode = 0;
  std::uint8_t AppendedByte = 0;
  // The card number has two spellings: "cardID" as the general key and "cardId" in BSON. Both are
  // needed to keep reading either form.
  static constexpr auto fields = rec::Fields(rec::F<&WiegandCardAction::Action>("action"),
                                             rec::F<&WiegandCardAction::CardID>("cardID").bson("cardId"),
                                             rec::F<&WiegandCardAction::FacilityCode>("facilityCode"),
                                             rec::F<&WiegandCardAction::AppendedByte>("appendedByte"));
};
using Recognized = WiegandAction;
using NotVerified = WiegandAction;
using CardNotFound = WiegandAction;
using NotIdentified = WiegandCardAction;
using EgressRex = WiegandCardAction;
using AllowAccess = WiegandCardAction;

// Keeps one action per recognition outcome, so a new outcome needs a member here and an entry in
// the table.
struct WiegandOutSettings {
  std::string FormatID;
  // Optional, so that a facility code of 0 stays distinct from no default at all. The codes inside
  // the card actions have no such distinction and start at 0.
  std::optional<std::uint64_t> DefaultFacilityCode;
  // The member has the name of its type, so the type is written with its namespace; inside the
  // struct the bare name refers to the member.
  models::Recognized Recognized;
  models::NotIdentified NotIdentified;
  models::NotVerified NotVerified;
  models::CardNotFound CardNotFound;
  models::EgressRex EgressRex;
  models::AllowAccess AllowAccess;
  static constexpr auto fields = rec::Fields(rec::F<&WiegandOutSettings::FormatID>("formatID").bson("formatId"),
                                             rec::F<&WiegandOutSettings::DefaultFacilityCode>("defaultFacilityCode"),
                                             rec::F<&WiegandOutSettings::Recognized>("recognized"),
                                             rec::F<&WiegandOutSettings::NotIdentified>("notIdentified"),
                                             rec::F<&WiegandOutSettings::NotVerified>("notVerified"),
                                             rec::F<&WiegandOutSettings::CardNotFound>("cardNotFound"),
                                             rec::F<&WiegandOutSettings::EgressRex>("egressRex"),
                                             rec::F<&WiegandOutSettings::AllowAccess>("allowAccess"));
};

// The name and the switch are separate, so a field can be turned off without losing its label.
struct CustomUserField {
  std::string Name;
  bool IsEnabled = false;
  static constexpr auto fields =
      rec::Fields(rec::F<&CustomUserField::Name>("name"), rec::F<&CustomUserField::IsEnabled>("isEnabled"));
};

// Five fixed slots that correspond by number to UserDefined1 to UserDefined5 of User. A sixth slot
// would need a member and a table entry here as well as a counterpart in User.
struct UserFieldsSettings {
  CustomUserField UserDefined1;
  CustomUserField UserDefined2;
  CustomUserField UserDefined3;
  CustomUserField UserDefined4;
  CustomUserField UserDefined5;
  static constexpr auto fields = rec::Fields(rec::F<&UserFieldsSettings::UserDefined1>("userDefined1"),
                                             rec::F<&UserFieldsSettings::UserDefined2>("userDefined2"),
                                             rec::F<&UserFieldsSettings::UserDefined3>("userDefined3"),
                                             rec::F<&UserFieldsSettings::UserDefined4>("userDefined4"),
                                             rec::F<&UserFieldsSettings::UserDefined5>("userDefined5"));
};

struct SystemSetting {
  std::string ID;
  std::string CompanyName;
  std::string CompanyLogo;
  std::string CompanyAddress;
  std::string CompanyPhoneNumber;
  std::string Timezone;
  std::string Language;
  std::string Database;
  bool IsUpdateRequired = false;
  models::Inner Inner;
  // Legacy clear-text passphrase: read from older stores, written back only while it is set.
  std::string Passphrase;
  // In seconds; 0 until a value is set.
  int HealthCheckIntervalSec = 0;
  rec::List<std::string> SupportedTimezones;
  std::string ReplicaPassword;
  models::WiegandOutSettings WiegandOutSettings;
  models::UserFieldsSettings UserFieldsSettings;

  // The document's ID is stored as "_id", the primary key name in BSON stores. Passphrase and
  // ReplicaPassword are both secret, but only Passphrase is left out of BSON when empty.
  static constexpr auto fields = rec::Fields(
      rec::F<&SystemSetting::ID>("id").bson("_id").omit_json(), rec::F<&SystemSetting::CompanyName>("companyName"),
      rec::F<&SystemSetting::CompanyLogo>("companyLogo"), rec::F<&SystemSetting::CompanyAddress>("companyAddress"),
      rec::F<&SystemSetting::CompanyPhoneNumber>("companyPhoneNumber"), rec::F<&SystemSetting::Timezone>("timezone"),
      rec::F<&SystemSetting::Language>("language"), rec::F<&SystemSetting::Database>("database"),
      rec::F<&SystemSetting::IsUpdateRequired>("isUpdateRequired"), rec::F<&SystemSetting::Inner>("inner"),
      rec::F<&SystemSetting::Passphrase>("passphrase").omit_bson().secret(),
      rec::F<&SystemSetting::HealthCheckIntervalSec>("healthCheckIntervalSec"),
      rec::F<&SystemSetting::SupportedTimezones>("supportedTimezones"),
      rec::F<&SystemSetting::ReplicaPassword>("replicaPassword").secret(),
      rec::F<&SystemSetting::WiegandOutSettings>("wiegandOutSettings"),
      rec::F<&SystemSetting::UserFieldsSettings>("userFieldsSettings"));
};

using SystemSettings = std::vector<SystemSetting>;
// Tests the pointer only: a settings object whose members are all empty is not nil.
inline bool IsNil(const SystemSetting* s) { return s == nullptr; }

}  // namespace kova::models

// Stands outside the namespace, which the macro takes as its first argument, and after the last
// struct so that every type it names is complete. Keep the list equal to the one in settings.cpp.
KOVA_RECORD_EXTERNS(kova::models, SupportedLanguage, SystemSettingPKI, NetInterface, InterfaceDescription, Migration,
                    Inner, WiegandAction, WiegandCardAction, WiegandOutSettings, CustomUserField, UserFieldsSettings,
                    SystemSetting);
