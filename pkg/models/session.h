#pragma once
// Signed-in browser sessions ("sessions").
#include <string>
#include <vector>

#include "pkg/models/common.h"

namespace kova::models {

struct Session {
  std::string ID;
  std::string Cookie;  // the digest of the value that the cookie "session_token" carries, never the value
  std::string UserID;
  rec::Time CreatedAt;  // renewed on every signed-in request
  static constexpr auto fields =
      rec::Fields(rec::F<&Session::ID>("id").bson("_id").omit_json(), rec::F<&Session::Cookie>("cookie").omit_json(),
                  rec::F<&Session::UserID>("userId").omit_json(), rec::F<&Session::CreatedAt>("createdAt"));
};
using Sessions = std::vector<Session>;

}  // namespace kova::models

KOVA_RECORD_EXTERN(kova::models::Session);
