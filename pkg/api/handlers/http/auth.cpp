/*
 * Handles signing in, signing out and resetting a password. Each handler decodes its input, calls
 * the components and returns a producer that holds the answer, with the cause of a failure mapped
 * to an HTTP status. Signing in runs through the throttle before the user is looked up, and
 * creates a session only after the password has matched. The session cookie links the handlers:
 * SignIn sets it, and SignOut reads and clears it.
 */
#include "pkg/api/handlers/http/auth.h"
#include "pkg/api/request-context/service_context.h"

#include "pkg/api/handlers/http/request.h"
#include "pkg/api/middleware/gates.h"
#include "pkg/api/models/users.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::api::handlers::http {
namespace {

using errors::cause::Code;

}  // namespace

responses::ProducerPtr AuthHandler::SignIn(web::ResponseWriter& w, web::Request& r) {
  models::CredentialsRequest in;
  if (auto err = DecodeBody(r, in)) return responses::Fail(400, err);
  // Repeated failures wait before their password is checked again; meanwhile they are refused
  // as wrong passwords are.
  auto attempt = throttle_->Begin(in.Username, component::AddressHost(r.remote_addr));
  if (!attempt) return responses::Fail(401, errors::Cause(Code::IncorrectUsernamePassword));
  auto ctx = request_context::ServiceContext(r);
  auto user = users_->GetOne(ctx, filter::NewFilters(filter::Where("login").Equal(in.Username)));
  // The result has two layers: an outer failure means that the lookup itself failed, an empty
  // inner value that there is no such user. Only the first is marked undecided, because it says
  // nothing about the credentials.
  if (!user) {
    attempt->Undecided();
    return responses::Fail(500, user.err());
  }
  if (!*user) return responses::Fail(403, errors::Cause(Code::UserNotFound));
  if (!(*user)->IsAdmin) return responses::Fail(403, errors::Cause(Code::SignInNotAllowed));
  if (!auth_->IsPasswordMatched(in.Password, (*user)->GetPassword())) {
    return responses::Fail(401, errors::Cause(Code::IncorrectUsernamePassword));
  }
  // Reported before the session is created, so a failure to create one answers 500 but does not
  // count against the user.
  attempt->Succeeded();
  auto cookie = sessions_->Create(ctx, (*user)->ID);
  if (!cookie) return responses::Fail(500, cookie.err());
  // The cookie expires sessionTTL_ from now, so a TTL of 3600 seconds gives one hour.
  middleware::SetSessionCookie(w, *cookie, std::chrono::system_clock::now() + sessionTTL_);
  return UserAnswer(**user);
}

responses::ProducerPtr AuthHandler::SignOut(web::ResponseWriter& w, web::Request& r) {
  auto cookie = r.Cookie(middleware::kSessionCookie);
  // Without a cookie there is no session to end, so signing out twice succeeds.
  if (!cookie) return responses::OK();
  // The session is deleted before the cookie is cleared: if deleting fails, the browser still
  // holds the cookie and can try again.
  if (auto err = sessions_->Delete(request_context::ServiceContext(r), *cookie)) return responses::Fail(500, err);
  middleware::ClearSessionCookie(w);
  return responses::OK();
}

responses::ProducerPtr AuthHandler::ResetPassword(web::ResponseWriter&, web::Request& r) {
  models::ResetPasswordRequest in;
  if (auto err = DecodeBody(r, in)) return responses::Fail(400, err);
  auto ctx = request_context::ServiceContext(r);
  if (auto err = validator_->Struct(ctx, in)) return responses::Fail(400, err);
  if (auto err = users_->ResetPassword(ctx, in)) {
    // A refused token is 403, and missing settings or a missing user 404; other causes count as
    // server failures.
    if (errors::IsCause(err, {Code::InvalidToken})) return responses::Fail(403, err);
    if (errors::IsCause(err, {Code::SettingsNotFound, Code::UserNotFound})) return responses::Fail(404, err);
    return responses::Fail(500, err);
  }
  return responses::OK();
}

server::RouteTable RegisterAuthHandlers(std::shared_ptr<AuthHandler> h) {
  // The routes are added only when this function is called. It keeps a share of the handler and
  // leaves the second router alone.
  return [h = std::move(h)](server::Router& root, server::Router&) {
    root.Handle("/api/login", Bind(h, &AuthHandler::SignIn)).Methods({"POST"});
    root.Handle("/api/logout", Bind(h, &AuthHandler::SignOut)).Methods({"GET"});
    root.Handle("/api/resetPassword", Bind(h, &AuthHandler::ResetPassword)).Methods({"POST"});
  };
}

}  // namespace kova::api::handlers::http
