/*
 * Gives the user payloads the behaviour their declarations can't hold: blanks are cut from user
 * ids on the way to JSON, and a passphrase is tested for use.
 */
#include "pkg/api/models/users.h"

#include <algorithm>

namespace kova::api::models {
namespace {

// remove() shifts the kept characters forward and erase() cuts the leftover tail, so "0 0 7"
// becomes "007"; tabs stay.
void RemoveBlanks(std::string& s) { s.erase(std::remove(s.begin(), s.end(), ' '), s.end()); }

}  // namespace

errors::Result<std::string> CreateUserRequest::MarshalJSON() const {
  // The method is const, so the blanks are cut from a copy.
  CreateUserRequest copy = *this;
  RemoveBlanks(copy.UserID);
  return rec::ToJson(copy);
}

errors::Result<std::string> UpdateUserRequest::MarshalJSON() {
  // An absent id stays absent.
  if (UserID) RemoveBlanks(*UserID);
  return rec::ToJson(*this);
}

bool InputSetSystemSettingsRequest::IsPassphraseEmpty() const {
  // The presence test must come first, as the later ones dereference; length 50 gives false, 51
  // true.
  return !Passphrase || Passphrase->empty() || Passphrase->size() > 50;
}

}  // namespace kova::api::models

// Keep this list equal to the one in KOVA_RECORD_EXTERNS in the header.
KOVA_RECORD_INSTANCES(kova::api::models, CredentialsRequest, ResetPasswordRequest, ChangePasswordInput,
                      CreateUserRequest, UpdateUserRequest, GetUserResponse, ListUserRequest, ListUserItem,
                      ListUserResponse, QueryUserPageRequest, ExportUsersQuery, SetAvatarUserRequest,
                      InputSetSystemSettingsRequest, GetPassphraseResponse, ChangeReplicaPasswordRequest,
                      CustomUserField, SetUserFieldsSettingsRequest, WiegandOutAction, WiegandOutCardAction,
                      SetWiegandOutSettingsRequest, GetWiegandOutDefaultResponse, SemVer);
