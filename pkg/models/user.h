#pragma once
// Users: administrators and holders of templates and cards ("users").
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

inline constexpr std::string_view kUserStatusPending = "pending";
inline constexpr std::string_view kUserStatusActive = "active";
inline constexpr std::string_view kUserStatusInactive = "inactive";
inline constexpr std::string_view kAuthTypePassword = "password";
inline constexpr std::string_view kCreatedViaKVA = "KVA";

// A recognition mode ("FaceOrIris" and the like).
struct RecogModeType : std::string {
  using std::string::string;
  const std::string& String() const { return *this; }
};

// One access card; stored under lower-case keys.
struct UserCard {
  std::optional<std::string> FormatID;
  std::optional<std::uint64_t> CardID;
  std::optional<std::uint64_t> FacilityCode;
  std::string WiegandData;
  std::string FormatName;

  static constexpr auto fields = rec::Fields(
      rec::F<&UserCard::FormatID>("formatID").bson("formatid"), rec::F<&UserCard::CardID>("cardID").bson("cardid"),
      rec::F<&UserCard::FacilityCode>("facilityCode").bson("facilitycode"),
      rec::F<&UserCard::WiegandData>("wiegandData").bson("wieganddata").omit_json(),
      rec::F<&UserCard::FormatName>("formatName").bson("formatname"));
};

// One credential; for "password" the value is the password hash.
struct AuthData {
  std::string AuthType;
  std::string Value;

  static constexpr auto fields =
      rec::Fields(rec::F<&AuthData::AuthType>("authType").omit_json(), rec::F<&AuthData::Value>("value").omit_json());
};

struct User {
  std::string ID;
  std::string UserID;
  bool Active = false;
  std::string Status;
  std::string LIrisCode;
  std::string RIrisCode;
  std::string FaceCode;
  std::string Login;
  std::string Department;
  bool IsAdmin = false;
  bool IsPasswordChangeRequired = false;
  std::string CreatedVia;
  std::string Title;
  std::string FirstName;
  std::string LastName;
  std::string EmailAddr;
  std::string PhoneNum;
  rec::List<UserCard> Cards;
  std::string Role;
  std::string AdminID;
  std::string AdminPassword;
  std::string RecogMode;
  std::string FaceImg;
  std::string FaceSmallImg;
  std::string LIrisImg;
  std::string RIrisImg;
  std::string UserDefined1;
  std::string UserDefined2;
  std::string UserDefined3;
  std::string UserDefined4;
  std::string UserDefined5;
  std::string QueryString;
  std::string SerialNumber;
  rec::List<models::AuthData> AuthData;
  rec::Time CreatedAt;
  rec::Time UpdatedAt;

  static constexpr auto fields = rec::Fields(
      rec::F<&User::ID>("id").bson("_id"), rec::F<&User::UserID>("userID"), rec::F<&User::Active>("active"),
      rec::F<&User::Status>("status"), rec::F<&User::LIrisCode>("lIrisCode"), rec::F<&User::RIrisCode>("rIrisCode"),
      rec::F<&User::FaceCode>("faceCode"), rec::F<&User::Login>("login"), rec::F<&User::Department>("department"),
      rec::F<&User::IsAdmin>("isAdmin"), rec::F<&User::IsPasswordChangeRequired>("isPasswordChangeRequired"),
      rec::F<&User::CreatedVia>("createdVia"), rec::F<&User::Title>("title"), rec::F<&User::FirstName>("firstName"),
      rec::F<&User::LastName>("lastName"), rec::F<&User::EmailAddr>("emailAddr"), rec::F<&User::PhoneNum>("phoneNum"),
      rec::F<&User::Cards>("cards"), rec::F<&User::Role>("role"), rec::F<&User::AdminID>("adminID"),
      rec::F<&User::AdminPassword>("adminPassword").secret(), rec::F<&User::RecogMode>("recogMode"),
      rec::F<&User::FaceImg>("faceImg"), rec::F<&User::FaceSmallImg>("faceSmallImg"),
      rec::F<&User::LIrisImg>("lIrisImg"), rec::F<&User::RIrisImg>("rIrisImg"),
      rec::F<&User::UserDefined1>("userDefined1"), rec::F<&User::UserDefined2>("userDefined2"),
      rec::F<&User::UserDefined3>("userDefined3"), rec::F<&User::UserDefined4>("userDefined4"),
      rec::F<&User::UserDefined5>("userDefined5"), rec::F<&User::QueryString>("queryString"),
      rec::F<&User::SerialNumber>("serialNumber"), rec::F<&User::AuthData>("authData").omit_json().secret(),
      rec::F<&User::CreatedAt>("createdAt"), rec::F<&User::UpdatedAt>("updatedAt"));

  bool IsEmpty() const { return ID.empty(); }
  bool HasBiometrics() const;
  // Templates or cards.
  bool IsActive() const;
  // The value of the first "password" credential; empty when none.
  std::string GetPassword() const;
  // The same user-visible data: texts, images, templates and cards matched by card number.
  bool Equal(const User& other) const;
  // Whether this stored user may take the status of `next`.
  bool IsStatusApplicable(const User& next) const;
  // Adds the "password" credential to an empty list, else sets every "password" credential.
  void SetPassword(const std::string& password);
  // Strips data-URL prefixes from the four images.
  void NormalizeImages();
  // Replaces non-empty images by the API paths that serve them.
  void ReplaceImagesByLink();
  User Copy() const { return *this; }
};

using Users = std::vector<User>;

// Null-tolerant forms of the operations that accept an absent user.
inline bool IsNil(const User* u) { return u == nullptr; }
inline User Copy(const User* u) { return u ? *u : User{}; }
inline void NormalizeImages(User* u) {
  if (u) u->NormalizeImages();
}
inline void ReplaceImagesByLink(User* u) {
  if (u) u->ReplaceImagesByLink();
}

inline constexpr std::array<std::string_view, 4> UsersSearchPossibleValues{"userID", "firstName", "lastName",
                                                                           "department"};
inline constexpr std::array<std::string_view, 4> UsersSortPossibleValues{"userID", "firstName", "lastName",
                                                                         "department"};

// The columns of an import row that no other field takes; values as read (texts normally).
struct UnknownCards {
  std::map<std::string, rec::Any> columns;
  // The JSON list of the cards the columns describe ("[]" for none).
  errors::Result<std::string> MarshalJSON() const;
  // The same cards as records.
  errors::Result<std::vector<UserCard>> ToCards() const;
};

// One row of a user import file, by column.
struct ImportUser {
  std::string GUID;
  std::optional<std::string> UserID;
  std::optional<std::string> FirstName;
  std::optional<std::string> LastName;
  std::optional<std::string> EmailAddr;
  std::optional<std::string> PhoneNum;
  std::optional<std::string> Department;
  std::optional<std::string> RecogMode;
  std::optional<std::string> Status;
  std::optional<std::string> FaceImg;
  std::optional<std::string> FaceSmallImg;
  std::optional<std::string> LIrisImg;
  std::optional<std::string> RIrisImg;
  std::optional<std::string> LIrisCode;
  std::optional<std::string> RIrisCode;
  std::optional<std::string> FaceCode;
  UnknownCards Cards;
  std::optional<std::string> UserDefined1;
  std::optional<std::string> UserDefined2;
  std::optional<std::string> UserDefined3;
  std::optional<std::string> UserDefined4;
  std::optional<std::string> UserDefined5;

  static constexpr auto fields =
      rec::Fields(rec::F<&ImportUser::GUID>("guid").omitempty(), rec::F<&ImportUser::UserID>("userId"),
                  rec::F<&ImportUser::FirstName>("firstName").omitempty().rule("omitempty,max=50,regExpNotWhitespaces"),
                  rec::F<&ImportUser::LastName>("lastName").omitempty().rule("omitempty,max=50"),
                  rec::F<&ImportUser::EmailAddr>("emailAddr").omitempty().rule("omitempty,lt=1|email"),
                  rec::F<&ImportUser::PhoneNum>("phoneNum").omitempty().rule("omitempty,max=20"),
                  rec::F<&ImportUser::Department>("department").rule("omitempty,max=50"),
                  rec::F<&ImportUser::RecogMode>("recogMode").rule("omitempty,lt=1|xOneOf=recogMode"),
                  rec::F<&ImportUser::Status>("status").rule("omitempty,oneof=pending active inactive"),
                  rec::F<&ImportUser::FaceImg>("faceImg"), rec::F<&ImportUser::FaceSmallImg>("faceSmallImg"),
                  rec::F<&ImportUser::LIrisImg>("lIrisImg"), rec::F<&ImportUser::RIrisImg>("rIrisImg"),
                  rec::F<&ImportUser::LIrisCode>("lIrisCode"), rec::F<&ImportUser::RIrisCode>("rIrisCode"),
                  rec::F<&ImportUser::FaceCode>("faceCode"),
                  rec::F<&ImportUser::UserDefined1>("userDefined1").rule("omitempty,max=300"),
                  rec::F<&ImportUser::UserDefined2>("userDefined2").rule("omitempty,max=300"),
                  rec::F<&ImportUser::UserDefined3>("userDefined3").rule("omitempty,max=300"),
                  rec::F<&ImportUser::UserDefined4>("userDefined4").rule("omitempty,max=300"),
                  rec::F<&ImportUser::UserDefined5>("userDefined5").rule("omitempty,max=300"));

  // The row's JSON with the cards under "Cards" (the card columns have no field-table form).
  errors::Result<std::string> ToJson() const;
};

}  // namespace kova::models

KOVA_RECORD_EXTERNS(kova::models, UserCard, AuthData, User, ImportUser);
