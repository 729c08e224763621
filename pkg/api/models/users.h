/*
 * Describes request and response bodies as plain structs, each with a static fields list that ties
 * its members to wire names and, where needed, to validation rules. Incoming JSON or query values
 * are decoded into a struct through that list, and the validator then reads the rules from the
 * same list. Rules split by commas run from left to right and the first one that fails is reported
 * for the field, while "|" joins alternatives of which one must hold. A new member therefore needs
 * its own entry in the list, not just a declaration.
 */
#pragma once
// REST payloads of users, sign-in and system settings.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/models/common.h"
#include "pkg/api/models/models_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/models/user.h"

namespace kova::api::models {

using UserCard = kova::models::UserCard;

// Body of the sign-in and of the passphrase request.
struct CredentialsRequest {
  std::string Password;
  std::string Username;
  // Neither member has a rule, so the validator reports nothing for this record, even when both
  // strings are empty.
  static constexpr auto fields =
      rec::Fields(rec::F<&CredentialsRequest::Password>("password"), rec::F<&CredentialsRequest::Username>("username"));
};

// Sets a new password for a login on the strength of a token, without asking for the current
// password as ChangePasswordInput does.
struct ResetPasswordRequest {
  std::string Login;
  std::string NewPassword;
  std::string Token;
  // The length rule sits on the new password alone: "abc" is 3 long and gives the finding
  // "NewPassword:min". Findings carry the member's name, not the JSON key "newPassword".
  static constexpr auto fields =
      rec::Fields(rec::F<&ResetPasswordRequest::Login>("login"),
                  rec::F<&ResetPasswordRequest::NewPassword>("newPassword").rule("min=4,max=15"),
                  rec::F<&ResetPasswordRequest::Token>("token"));
};

// Carries no login or user id, so the user concerned has to be known from elsewhere than this
// body.
struct ChangePasswordInput {
  std::string CurrentPassword;
  std::string NewPassword;
  // The limits of 4 to 15 match those of ResetPasswordRequest and CreateUserRequest, and should
  // change together with them. They don't apply to the current password, which passes here at any
  // length.
  static constexpr auto fields =
      rec::Fields(rec::F<&ChangePasswordInput::CurrentPassword>("currentPassword"),
                  rec::F<&ChangePasswordInput::NewPassword>("newPassword").rule("min=4,max=15"));
};

// A whole new user in plain members, so a key missing from the body can't be told from an empty
// value. UpdateUserRequest uses optionals where that difference matters.
struct CreateUserRequest {
  std::string Login;
  std::string Password;
  // The one member a body must give: {"userID":"007"} passes all the rules by itself.
  // MarshalJSON() writes it without its blanks.
  std::string UserID;
  std::string FirstName;
  std::string LastName;
  std::string Title;
  std::string EmailAddr;
  std::string PhoneNum;
  std::string Department;
  std::string RecogMode;
  std::string FaceImg;
  std::string FaceSmallImg;
  std::string LIrisImg;
  std::string RIrisImg;
  // The initialiser is needed because a default-made record would otherwise hold an indeterminate
  // bool; the strings start out empty by themselves.
  bool IsAdmin = false;
  std::string LIrisCode;
  std::string RIrisCode;
  std::string FaceCode;
  // The element type is the stored model's UserCard, brought in by the alias above, so a change to
  // that model also changes this payload.
  rec::List<UserCard> Cards;
  std::string UserDefined1;
  std::string UserDefined2;
  std::string UserDefined3;
  std::string UserDefined4;
  std::string UserDefined5;
  // On a plain string omitempty skips the other rules when it is empty, so a missing login passes
  // while "ab" fails min=3. The user id has no omitempty: a missing one fails min=1 before
  // required is reached, and two blanks pass min but fail regExpNotWhitespaces. An empty first
  // name passes, as that last rule accepts an empty string. For recogMode, lt=1 lets the empty
  // string through and xOneOf looks the value up in the list named recogMode, which is handed to
  // the validator when it is built.
  static constexpr auto fields = rec::Fields(
      rec::F<&CreateUserRequest::Login>("login").rule("omitempty,min=3,max=20"),
      rec::F<&CreateUserRequest::Password>("password").rule("omitempty,min=4,max=15"),
      rec::F<&CreateUserRequest::UserID>("userID").rule("min=1,regExpNotWhitespaces,required"),
      rec::F<&CreateUserRequest::FirstName>("firstName").rule("max=50,regExpNotWhitespaces"),
      rec::F<&CreateUserRequest::LastName>("lastName").rule("max=50"), rec::F<&CreateUserRequest::Title>("title"),
      rec::F<&CreateUserRequest::EmailAddr>("emailAddr").rule("omitempty,email"),
      rec::F<&CreateUserRequest::PhoneNum>("phoneNum").rule("max=20"),
      rec::F<&CreateUserRequest::Department>("department").rule("max=50"),
      rec::F<&CreateUserRequest::RecogMode>("recogMode").rule("omitempty,lt=1|xOneOf=recogMode"),
      rec::F<&CreateUserRequest::FaceImg>("faceImg"), rec::F<&CreateUserRequest::FaceSmallImg>("faceSmallImg"),
      rec::F<&CreateUserRequest::LIrisImg>("lIrisImg"), rec::F<&CreateUserRequest::RIrisImg>("rIrisImg"),
      rec::F<&CreateUserRequest::IsAdmin>("isAdmin"), rec::F<&CreateUserRequest::LIrisCode>("lIrisCode"),
      rec::F<&CreateUserRequest::RIrisCode>("rIrisCode"), rec::F<&CreateUserRequest::FaceCode>("faceCode"),
      rec::F<&CreateUserRequest::Cards>("cards").rule("omitempty"),
      rec::F<&CreateUserRequest::UserDefined1>("userDefined1").rule("max=300"),
      rec::F<&CreateUserRequest::UserDefined2>("userDefined2").rule("max=300"),
      rec::F<&CreateUserRequest::UserDefined3>("userDefined3").rule("max=300"),
      rec::F<&CreateUserRequest::UserDefined4>("userDefined4").rule("max=300"),
      rec::F<&CreateUserRequest::UserDefined5>("userDefined5").rule("max=300"));

  // The JSON form with every blank removed from the user id; the request is not changed.
  errors::Result<std::string> MarshalJSON() const;
};

using CreateUserResponse = IDResponse;

// A partial user: absent fields leave the stored values unchanged.
struct UpdateUserRequest {
  // Without a rule, so an update body that lacks the id still passes validation.
  std::optional<std::string> ID;
  // MarshalJSON() strips this value in place, so code that needs the id as it was sent must read
  // it before that call.
  std::optional<std::string> UserID;
  std::optional<std::string> FirstName;
  std::optional<std::string> LastName;
  std::optional<std::string> Title;
  // Three states count here: absent, given as an empty string, and given as an address. The rule
  // for this field accepts the first two and checks the third.
  std::optional<std::string> EmailAddr;
  std::optional<std::string> PhoneNum;
  std::optional<std::string> Department;
  std::optional<std::string> RecogMode;
  std::optional<std::string> FaceImg;
  std::optional<std::string> FaceSmallImg;
  std::optional<std::string> LIrisImg;
  std::optional<std::string> RIrisImg;
  std::optional<std::string> LIrisCode;
  std::optional<std::string> RIrisCode;
  std::optional<std::string> FaceCode;
  // CreateUserRequest has no such member; a status can be given in an update but not on creation.
  std::optional<std::string> Status;
  // The one member not held in std::optional, so code that tests the others for presence can't
  // handle the cards in the same way.
  rec::List<UserCard> Cards;
  std::optional<std::string> UserDefined1;
  std::optional<std::string> UserDefined2;
  std::optional<std::string> UserDefined3;
  std::optional<std::string> UserDefined4;
  std::optional<std::string> UserDefined5;
  // On an optional, omitempty skips the other rules when the value is absent, not when it is an
  // empty string. So {"userID":""} fails with "UserID:min", whereas {"emailAddr":""} passes
  // because its rule offers lt=1 as an alternative to email. A value such as "a@" fails both
  // alternatives and is reported under the whole tag "lt=1|email". The same lt=1 trick lets an
  // empty recogMode through, but status has no such way out and must be one of its three words
  // once given.
  static constexpr auto fields = rec::Fields(
      rec::F<&UpdateUserRequest::ID>("id"),
      rec::F<&UpdateUserRequest::UserID>("userID").omit_json().rule("omitempty,min=1,regExpNotWhitespaces"),
      rec::F<&UpdateUserRequest::FirstName>("firstName").omit_json().rule("omitempty,max=50,regExpNotWhitespaces"),
      rec::F<&UpdateUserRequest::LastName>("lastName").omit_json().rule("omitempty,max=50"),
      rec::F<&UpdateUserRequest::Title>("title").omit_json(),
      rec::F<&UpdateUserRequest::EmailAddr>("emailAddr").omit_json().rule("omitempty,lt=1|email"),
      rec::F<&UpdateUserRequest::PhoneNum>("phoneNum").omit_json().rule("omitempty,max=20"),
      rec::F<&UpdateUserRequest::Department>("department").rule("omitempty,max=50"),
      rec::F<&UpdateUserRequest::RecogMode>("recogMode").rule("omitempty,lt=1|xOneOf=recogMode"),
      rec::F<&UpdateUserRequest::FaceImg>("faceImg"), rec::F<&UpdateUserRequest::FaceSmallImg>("faceSmallImg"),
      rec::F<&UpdateUserRequest::LIrisImg>("lIrisImg"), rec::F<&UpdateUserRequest::RIrisImg>("rIrisImg"),
      rec::F<&UpdateUserRequest::LIrisCode>("lIrisCode"), rec::F<&UpdateUserRequest::RIrisCode>("rIrisCode"),
      rec::F<&UpdateUserRequest::FaceCode>("faceCode"),
      rec::F<&UpdateUserRequest::Status>("status").rule("omitempty,oneof=pending active inactive"),
      rec::F<&UpdateUserRequest::Cards>("cards"),
      rec::F<&UpdateUserRequest::UserDefined1>("userDefined1").rule("omitempty,max=300"),
      rec::F<&UpdateUserRequest::UserDefined2>("userDefined2").rule("omitempty,max=300"),
      rec::F<&UpdateUserRequest::UserDefined3>("userDefined3").rule("omitempty,max=300"),
      rec::F<&UpdateUserRequest::UserDefined4>("userDefined4").rule("omitempty,max=300"),
      rec::F<&UpdateUserRequest::UserDefined5>("userDefined5").rule("omitempty,max=300"));

  // Removes every blank from the user id, here in the request too, then gives the JSON form.
  errors::Result<std::string> MarshalJSON();
};

// The full view of one user. It leaves out the password and the iris and face codes that
// CreateUserRequest accepts, and adds values that a creation body can't set, such as the status
// and the times.
struct GetUserResponse {
  std::string ID;
  std::string Login;
  std::string UserID;
  std::string FirstName;
  std::string LastName;
  std::string Title;
  std::string EmailAddr;
  std::string PhoneNum;
  std::string Department;
  std::string RecogMode;
  std::string LIrisImg;
  std::string RIrisImg;
  bool IsAdmin = false;
  // False unless set, like IsAdmin above; whoever fills the record must copy both flags from the
  // user.
  bool IsPasswordChangeRequired = false;
  std::string Status;
  std::string CreatedVia;
  std::string FaceImg;
  std::string FaceSmallImg;
  rec::List<UserCard> Cards;
  std::string UserDefined1;
  std::string UserDefined2;
  std::string UserDefined3;
  std::string UserDefined4;
  std::string UserDefined5;
  // Both times are plain values, not optionals, so this record has no way to mark one of them as
  // missing.
  rec::Time CreatedAt;
  rec::Time UpdatedAt;
  // Wire names are written out one by one, since they are not the member names with a small first
  // letter in all cases: ID becomes "id", but LIrisImg becomes "lIrisImg".
  static constexpr auto fields = rec::Fields(
      rec::F<&GetUserResponse::ID>("id"), rec::F<&GetUserResponse::Login>("login"),
      rec::F<&GetUserResponse::UserID>("userID"), rec::F<&GetUserResponse::FirstName>("firstName"),
      rec::F<&GetUserResponse::LastName>("lastName"), rec::F<&GetUserResponse::Title>("title").omit_json(),
      rec::F<&GetUserResponse::EmailAddr>("emailAddr").rule("email"), rec::F<&GetUserResponse::PhoneNum>("phoneNum"),
      rec::F<&GetUserResponse::Department>("department"), rec::F<&GetUserResponse::RecogMode>("recogMode"),
      rec::F<&GetUserResponse::LIrisImg>("lIrisImg").omit_json(),
      rec::F<&GetUserResponse::RIrisImg>("rIrisImg").omit_json(), rec::F<&GetUserResponse::IsAdmin>("isAdmin"),
      rec::F<&GetUserResponse::IsPasswordChangeRequired>("isPasswordChangeRequired"),
      rec::F<&GetUserResponse::Status>("status"), rec::F<&GetUserResponse::CreatedVia>("createdVia"),
      rec::F<&GetUserResponse::FaceImg>("faceImg"), rec::F<&GetUserResponse::FaceSmallImg>("faceSmallImg"),
      rec::F<&GetUserResponse::Cards>("cards"), rec::F<&GetUserResponse::UserDefined1>("userDefined1"),
      rec::F<&GetUserResponse::UserDefined2>("userDefined2"), rec::F<&GetUserResponse::UserDefined3>("userDefined3"),
      rec::F<&GetUserResponse::UserDefined4>("userDefined4"), rec::F<&GetUserResponse::UserDefined5>("userDefined5"),
      rec::F<&GetUserResponse::CreatedAt>("createdAt"), rec::F<&GetUserResponse::UpdatedAt>("updatedAt"));
};

// Query of the user list: paging plus filters. Its keys come from the URL, which is why the
// entries name a query key as well.
struct ListUserRequest {
  // Embedded with rec::E, so its members stand beside the others and not under a key of their own.
  // {"Page":-1,"Size":5} is therefore read at the top level and fails the paging record's own rule
  // as "Page:gte".
  PaginationRequest Pagination;
  std::string Search;
  // Optional so that a query without the key stays distinct from one that asks for users who are
  // not administrators.
  std::optional<bool> IsAdmin;
  std::string Status;
  std::string Sort;
  // Each entry has two names: "Search" is the JSON key and "search" the key read from a query.
  // Changing one leaves the other as it is.
  static constexpr auto fields = rec::Fields(
      rec::E<&ListUserRequest::Pagination>(), rec::F<&ListUserRequest::Search>("Search").query("search"),
      rec::F<&ListUserRequest::IsAdmin>("IsAdmin").query("isAdmin"),
      rec::F<&ListUserRequest::Status>("Status").query("status"), rec::F<&ListUserRequest::Sort>("Sort").query("sort"));
};

// One user in a page of users.
struct ListUserItem {
  // The row is a shorter form of GetUserResponse, without the login, iris images, cards,
  // user-defined values and times. A member added there doesn't show up in lists until it is added
  // here too.
  std::string ID;
  std::string UserID;
  std::string FirstName;
  std::string LastName;
  std::string Title;
  std::string Department;
  bool IsAdmin = false;
  std::string Status;
  std::string FaceSmallImg;
  std::string FaceImg;
  std::string PhoneNum;
  std::string EmailAddr;
  std::string RecogMode;
  static constexpr auto fields =
      rec::Fields(rec::F<&ListUserItem::ID>("id"), rec::F<&ListUserItem::UserID>("userID"),
                  rec::F<&ListUserItem::FirstName>("firstName"), rec::F<&ListUserItem::LastName>("lastName"),
                  rec::F<&ListUserItem::Title>("title").omit_json(), rec::F<&ListUserItem::Department>("department"),
                  rec::F<&ListUserItem::IsAdmin>("isAdmin"), rec::F<&ListUserItem::Status>("status"),
                  rec::F<&ListUserItem::FaceSmallImg>("faceSmallImg"), rec::F<&ListUserItem::FaceImg>("faceImg"),
                  rec::F<&ListUserItem::PhoneNum>("phoneNum"), rec::F<&ListUserItem::EmailAddr>("emailAddr"),
                  rec::F<&ListUserItem::RecogMode>("recogMode"));
};

// One page of users together with the numbers a client needs to move through the pages.
struct ListUserResponse {
  std::vector<ListUserItem> Users;
  std::int64_t Page = 0;
  std::int64_t Size = 0;
  // Counts items, while PagesCount below counts pages; neither is derived here, so the code that
  // fills the record must keep them in line with Size.
  std::int64_t ItemsCount = 0;
  std::int64_t PagesCount = 0;
  // The shared helper PageFields builds the list, with the member that holds the rows as its
  // argument, so there are no single entries to edit here.
  static constexpr auto fields = PageFields<&ListUserResponse::Users>();
};

// A smaller form of ListUserRequest: paging and search, with no status or administrator filter and
// no sort key.
struct QueryUserPageRequest {
  PaginationRequest Pagination;
  std::string Search;
  static constexpr auto fields = rec::Fields(rec::E<&QueryUserPageRequest::Pagination>(),
                                             rec::F<&QueryUserPageRequest::Search>("Search").query("search"));
};

// Query of the user export: ids joined by commas and the file kind.
struct ExportUsersQuery {
  std::string UserIds;
  std::string ExtensionType;
  // The quotes delimit the allowed words. A missing kind is an empty string, which fails oneof
  // before required is reached, so the finding is "ExtensionType:oneof" for "pdf" and for no value
  // alike.
  static constexpr auto fields = rec::Fields(rec::F<&ExportUsersQuery::UserIds>("userIds").query("userIds"),
                                             rec::F<&ExportUsersQuery::ExtensionType>("extensionType")
                                                 .query("extensionType")
                                                 .rule("oneof='csv' 'xlsx' 'json',required"));
};

// The new face image as a data URL.
struct SetAvatarUserRequest {
  std::string FaceImg;
  // No rule looks at the text, so the validator doesn't tell a data URL from another string.
  static constexpr auto fields = rec::Fields(rec::F<&SetAvatarUserRequest::FaceImg>("faceImg"));
};

// A settings change: absent fields keep the stored values.
struct InputSetSystemSettingsRequest {
  std::optional<std::string> CompanyName;
  std::optional<std::string> CompanyLogo;
  std::optional<std::string> CompanyAddress;
  std::optional<std::string> CompanyPhoneNumber;
  std::optional<std::string> Timezone;
  std::optional<std::string> Language;
  std::optional<std::string> Database;
  // Its length is not limited by a rule in the list below; IsPassphraseEmpty() does that test, and
  // a caller has to ask for it.
  std::optional<std::string> Passphrase;
  std::optional<std::int64_t> HealthCheckIntervalSec;
  // The name and the interval have no omitempty, so although they are optionals an absent one
  // fails min: {"language":"de"} gives "CompanyName:min HealthCheckIntervalSec:min". An interval
  // of 5 passes and 100000 fails max. Adding omitempty would let a body leave them out.
  static constexpr auto fields = rec::Fields(
      rec::F<&InputSetSystemSettingsRequest::CompanyName>("companyName").rule("min=1,max=50"),
      rec::F<&InputSetSystemSettingsRequest::CompanyLogo>("companyLogo"),
      rec::F<&InputSetSystemSettingsRequest::CompanyAddress>("companyAddress"),
      rec::F<&InputSetSystemSettingsRequest::CompanyPhoneNumber>("companyPhoneNumber"),
      rec::F<&InputSetSystemSettingsRequest::Timezone>("timezone"),
      rec::F<&InputSetSystemSettingsRequest::Language>("language"),
      rec::F<&InputSetSystemSettingsRequest::Database>("database"),
      rec::F<&InputSetSystemSettingsRequest::Passphrase>("passphrase").secret(),
      rec::F<&InputSetSystemSettingsRequest::HealthCheckIntervalSec>("healthCheckIntervalSec").rule("min=5,max=99999"));

  // True when the passphrase is absent, empty or longer than 50 bytes.
  bool IsPassphraseEmpty() const;
};

// Hands out the passphrase itself. The entry is marked secret(), as it is in the settings request,
// and the two marks belong together.
struct GetPassphraseResponse {
  std::string Passphrase;
  static constexpr auto fields = rec::Fields(rec::F<&GetPassphraseResponse::Passphrase>("passphrase").secret());
};

// Has the same limits of 4 to 15 as the users' passwords, and the secret() mark on top.
struct ChangeReplicaPasswordRequest {
  std::string Password;
  static constexpr auto fields =
      rec::Fields(rec::F<&ChangeReplicaPasswordRequest::Password>("password").secret().rule("min=4,max=15"));
};

// One user-defined field: its display name and whether it is in use.
struct CustomUserField {
  std::string Name;
  bool IsEnabled = false;
  // The name is checked whether or not the field is in use, so a disabled field with an empty name
  // still fails with "Name:min".
  static constexpr auto fields = rec::Fields(rec::F<&CustomUserField::Name>("name").rule("min=1,max=25"),
                                             rec::F<&CustomUserField::IsEnabled>("isEnabled"));
};

// Carries all five fields at once. None is optional, so a body that leaves one out gets a default
// CustomUserField, whose empty name then fails min=1.
struct SetUserFieldsSettingsRequest {
  // The five names repeat the UserDefined members of the user records; this one describes the
  // value held in UserDefined1 there.
  CustomUserField UserDefined1;
  CustomUserField UserDefined2;
  CustomUserField UserDefined3;
  CustomUserField UserDefined4;
  CustomUserField UserDefined5;
  static constexpr auto fields = rec::Fields(rec::F<&SetUserFieldsSettingsRequest::UserDefined1>("userDefined1"),
                                             rec::F<&SetUserFieldsSettingsRequest::UserDefined2>("userDefined2"),
                                             rec::F<&SetUserFieldsSettingsRequest::UserDefined3>("userDefined3"),
                                             rec::F<&SetUserFieldsSettingsRequest::UserDefined4>("userDefined4"),
                                             rec::F<&SetUserFieldsSettingsRequest::UserDefined5>("userDefined5"));
};

// What a terminal puts out on Wiegand for one kind of event: an action and an appended byte.
struct WiegandOutAction {
  std::string Action;
  // The type already ends at 255, the same bound as the rule. As 0 is the default, a missing byte
  // can't be told from a given 0.
  std::uint8_t AppendedByte = 0;
  static constexpr auto fields =
      rec::Fields(rec::F<&WiegandOutAction::Action>("action"),
                  rec::F<&WiegandOutAction::AppendedByte>("appendedByte").rule("min=0,max=255"));
};

// The same with a card id and a facility code.
struct WiegandOutCardAction {
  std::string Action;
  // Wide enough for the rule's 15 digits, which a 32-bit number could not hold. Zero is the
  // default and passes min=0, so a missing id is accepted.
  std::uint64_t CardID = 0;
  std::uint64_t FacilityCode = 0;
  std::uint8_t AppendedByte = 0;
  // 999999999999999 is the largest id or facility code that passes; 1000000000000000 gives
  // "CardID:max" or "FacilityCode:max".
  static constexpr auto fields =
      rec::Fields(rec::F<&WiegandOutCardAction::Action>("action"),
                  rec::F<&WiegandOutCardAction::CardID>("cardID").rule("min=0,max=999999999999999"),
                  rec::F<&WiegandOutCardAction::FacilityCode>("facilityCode").rule("min=0,max=999999999999999"),
                  rec::F<&WiegandOutCardAction::AppendedByte>("appendedByte").rule("min=0,max=255"));
};

using Recognized = WiegandOutAction;
using NotVerified = WiegandOutAction;
using CardNotFound = WiegandOutAction;
using NotIdentified = WiegandOutCardAction;
using EgressRex = WiegandOutCardAction;
using AllowAccess = WiegandOutCardAction;

// Picks a format and says what is put out for each of six kinds of event. The kinds share two
// record types through the aliases above, so a new member in one of these types reaches three
// events at once.
struct SetWiegandOutSettingsRequest {
  std::string FormatID;
  // An absent or null value skips the rule through omitempty, while 0 is a code that was really
  // given. The limit is the same 15 digits as for the codes in the card actions.
  std::optional<std::uint64_t> DefaultFacilityCode;
  // The models:: prefix is needed because member and type have the same name; without it the name
  // would change its meaning inside the class, which C++ doesn't allow. From here it resolves to
  // kova::api::models and not to kova::models.
  models::Recognized Recognized;
  models::NotIdentified NotIdentified;
  models::NotVerified NotVerified;
  models::CardNotFound CardNotFound;
  models::EgressRex EgressRex;
  models::AllowAccess AllowAccess;
  static constexpr auto fields =
      rec::Fields(rec::F<&SetWiegandOutSettingsRequest::FormatID>("formatID"),
                  rec::F<&SetWiegandOutSettingsRequest::DefaultFacilityCode>("defaultFacilityCode")
                      .rule("omitempty,max=999999999999999"),
                  rec::F<&SetWiegandOutSettingsRequest::Recognized>("recognized"),
                  rec::F<&SetWiegandOutSettingsRequest::NotIdentified>("notIdentified"),
                  rec::F<&SetWiegandOutSettingsRequest::NotVerified>("notVerified"),
                  rec::F<&SetWiegandOutSettingsRequest::CardNotFound>("cardNotFound"),
                  rec::F<&SetWiegandOutSettingsRequest::EgressRex>("egressRex"),
                  rec::F<&SetWiegandOutSettingsRequest::AllowAccess>("allowAccess"));
};

// Holds the same first two members as SetWiegandOutSettingsRequest, but none of the event actions.
struct GetWiegandOutDefaultResponse {
  std::string FormatID;
  // Optional, so that having no default code stays distinct from the code 0.
  std::optional<std::uint64_t> DefaultFacilityCode;
  static constexpr auto fields =
      rec::Fields(rec::F<&GetWiegandOutDefaultResponse::FormatID>("formatID"),
                  rec::F<&GetWiegandOutDefaultResponse::DefaultFacilityCode>("defaultFacilityCode"));
};

// The server's version.
struct SemVer {
  std::string Version;
  static constexpr auto fields = rec::Fields(rec::F<&SemVer::Version>("version"));
};

}  // namespace kova::api::models

// Stands outside the namespace, which is passed as the first argument. The Wiegand aliases are
// missing on purpose of the language: they name the two action types already listed, not types of
// their own. A record added here also belongs in KOVA_RECORD_INSTANCES in users.cpp.
KOVA_RECORD_EXTERNS(kova::api::models, CredentialsRequest, ResetPasswordRequest, ChangePasswordInput, CreateUserRequest,
                    UpdateUserRequest, GetUserResponse, ListUserRequest, ListUserItem, ListUserResponse,
                    QueryUserPageRequest, ExportUsersQuery, SetAvatarUserRequest, InputSetSystemSettingsRequest,
                    GetPassphraseResponse, ChangeReplicaPasswordRequest, CustomUserField, SetUserFieldsSettingsRequest,
                    WiegandOutAction, WiegandOutCardAction, SetWiegandOutSettingsRequest, GetWiegandOutDefaultResponse,
                    SemVer);
