// Users on the terminal: create, update, delete and read back.
#include <chrono>

#include "pkg/integrations/quarvel.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::integrations {
namespace {

namespace rec = shared::record;

// Maps the user onto the request through JSON, then sets by hand the fields that need another
// source or form. The hand-set ones come last so the mapping cannot overwrite them.
template <class R>
errors::Result<R> UserRequest(const kova::models::User& user) {
  R r;
  if (auto err = shared::mapper::MapStructThroughJSON(user, r)) return err;
  auto& u = r.QuarvelUser;
  u.GUID = user.ID;
  // Whole seconds since the epoch, the fraction dropped: 12.9 s is sent as 12.
  u.EnrollTimestamp = std::chrono::duration_cast<std::chrono::seconds>(user.CreatedAt.time_since_epoch()).count();
  // The login and password are filled in here for administrators only.
  if (user.IsAdmin) {
    u.Role = "Administrator";
    u.AdminID = user.Login;
    u.AdminPassword = user.GetPassword();
  }
  r.DisableCallback = true;
  return r;
}

template <class R>
errors::Result<std::string> UserBody(const kova::models::User& user) {
  auto r = UserRequest<R>(user);
  if (!r) return r.err();
  return im::WriteJSON(*r);
}

// Escapes the IDs one at a time so the commas between them stay separators: terminal IDs "a,b" and
// "7" join as a%2Cb,7.
std::string JoinedIDs(const kova::models::Users& users) {
  std::string out;
  for (const auto& u : users) {
    if (!out.empty()) out += ',';
    out += QueryEscape(im::TerminalUserID(u.UserID));
  }
  return out;
}

}  // namespace

errors::error quarvelIntegration::SendUser(const context::Context& ctx, std::string_view op, const std::string& method,
                                           const kova::models::User& user) {
  // Any method other than POST builds the update record.
  auto body =
      method == "POST" ? UserBody<im::QuarvelUserCreateRequest>(user) : UserBody<im::QuarvelUserUpdateRequest>(user);
  if (!body) return body.err();
  auto answer = Call(ctx, op, method, Base::Configurable, "/v1/users", http::Body::JSON(*body));
  if (answer.err) return answer.err;
  im::QuarvelCommonResponse r;
  if (auto err = rec::FromJson(answer.reply.body, r)) return Unreadable(err);
  // The call can succeed while the terminal refuses the user in the body; a Result equal to a
  // default-built one means accepted.
  if (r.Result != im::Result{}) return ResultRefusal(r.Result);
  return nullptr;
}

errors::error quarvelIntegration::UserCreateSend(const context::Context& ctx, const kova::models::User& user) {
  return SendUser(ctx, "UserCreateSend", "POST", user);
}

errors::error quarvelIntegration::UserUpdateSend(const context::Context& ctx, const kova::models::User& user) {
  return SendUser(ctx, "UserUpdateSend", "PUT", user);
}

errors::error quarvelIntegration::UsersDeleteSend(const context::Context& ctx, const kova::models::Users& users) {
  auto path = "/v1/users?userIDs=" + JoinedIDs(users) + "&noCallback=true";
  return Outcome(Call(ctx, "UsersDeleteSend", "DELETE", Base::Configurable, path));
}

// Keeps three outcomes apart: an error, an empty optional when the terminal lists no such user,
// and the user. Only the first entry of the answer is used.
errors::Result<std::optional<kova::models::User>> quarvelIntegration::getOneUser(const context::Context& ctx,
                                                                                 const std::string& id) {
  auto found = Read<std::vector<im::QuarvelUserGetOneResponse>>(
      ctx, "getOneUser", Base::Fixed, "/v1/users?userIDs=" + QueryEscape(im::TerminalUserID(id)));
  if (!found) return found.err();
  if (found->empty()) return std::optional<kova::models::User>();
  kova::models::User user;
  if (auto err = shared::mapper::MapStructThroughJSON(found->front(), user)) return err;
  return std::optional<kova::models::User>(std::move(user));
}

// The list supplies only IDs, and each user is then read on its own, so 200 users cost 201 reads.
// One failed read discards the whole result.
errors::Result<kova::models::Users> quarvelIntegration::GetAllUsers(const context::Context& ctx) {
  auto listed = Read<std::vector<im::QuarvelUserListResponse>>(ctx, "GetAllUsers", Base::Fixed, "/v1/users");
  if (!listed) return listed.err();
  kova::models::Users out;
  for (const auto& entry : *listed) {
    auto user = getOneUser(ctx, entry.UserID);
    if (!user) return user.err();
    // A user deleted between the list and this read is left out.
    if (user->has_value()) out.push_back(std::move(**user));
  }
  return out;
}

}  // namespace kova::integrations
