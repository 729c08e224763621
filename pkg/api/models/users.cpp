#include "pkg/api/models/users.h"

#include <algorithm>

namespace kova::api::models {
namespace {

void RemoveBlanks(std::string& s) { s.erase(std::remove(s.begin(), s.end(), ' '), s.end()); }

}  // namespace

errors::Result<std::string> CreateUserRequest::MarshalJSON() const {
  CreateUserRequest copy = *this;
  RemoveBlanks(copy.UserID);
  return rec::ToJson(copy);
}

errors::Result<std::string> UpdateUserRequest::MarshalJSON() {
  if (UserID) RemoveBlanks(*UserID);
  return rec::ToJson(*this);
}

bool InputSetSystemSettingsRequest::IsPassphraseEmpty() const {
  return !Passphrase || Passphrase->empty() || Passphrase->size() > 50;
}

}  // namespace kova::api::models

KOVA_RECORD_INSTANCE(kova::api::models::CredentialsRequest);
KOVA_RECORD_INSTANCE(kova::api::models::ResetPasswordRequest);
KOVA_RECORD_INSTANCE(kova::api::models::ChangePasswordInput);
KOVA_RECORD_INSTANCE(kova::api::models::CreateUserRequest);
KOVA_RECORD_INSTANCE(kova::api::models::UpdateUserRequest);
KOVA_RECORD_INSTANCE(kova::api::models::GetUserResponse);
KOVA_RECORD_INSTANCE(kova::api::models::ListUserRequest);
KOVA_RECORD_INSTANCE(kova::api::models::ListUserItem);
KOVA_RECORD_INSTANCE(kova::api::models::ListUserResponse);
KOVA_RECORD_INSTANCE(kova::api::models::QueryUserPageRequest);
KOVA_RECORD_INSTANCE(kova::api::models::ExportUsersQuery);
KOVA_RECORD_INSTANCE(kova::api::models::SetAvatarUserRequest);
KOVA_RECORD_INSTANCE(kova::api::models::InputSetSystemSettingsRequest);
KOVA_RECORD_INSTANCE(kova::api::models::GetPassphraseResponse);
KOVA_RECORD_INSTANCE(kova::api::models::ChangeReplicaPasswordRequest);
KOVA_RECORD_INSTANCE(kova::api::models::CustomUserField);
KOVA_RECORD_INSTANCE(kova::api::models::SetUserFieldsSettingsRequest);
KOVA_RECORD_INSTANCE(kova::api::models::WiegandOutAction);
KOVA_RECORD_INSTANCE(kova::api::models::WiegandOutCardAction);
KOVA_RECORD_INSTANCE(kova::api::models::SetWiegandOutSettingsRequest);
KOVA_RECORD_INSTANCE(kova::api::models::GetWiegandOutDefaultResponse);
KOVA_RECORD_INSTANCE(kova::api::models::SemVer);
