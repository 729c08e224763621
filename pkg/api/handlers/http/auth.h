/*
 * Declares the handler behind the public account routes and the function that puts them on a
 * router. AuthHandler keeps shares of the components it calls, so they live at least as long as it
 * does, and RegisterAuthHandlers shares the handler itself with the route table.
 */
#pragma once
// Sign-in, sign-out and the password reset with the one-time token: the public routes.
#include <chrono>
#include <memory>

#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/auth.h"
#include "pkg/component/sessions.h"
#include "pkg/component/sign_in_throttle.h"
#include "pkg/component/users.h"
#include "pkg/component/validator.h"
#include "pkg/logger/logger.h"

namespace kova::api::handlers::http {

namespace web = server::http;

class AuthHandler {
 public:
  // The default throttle is made anew for each handler, so handlers that should count failed
  // sign-ins together must be given the same one. It must not be null, since SignIn uses it
  // without a check.
  AuthHandler(component::UsersComponentPtr users, component::SessionsComponentPtr sessions,
              component::AuthComponentPtr auth, component::ValidatorComponentPtr validator,
              std::chrono::seconds sessionTTL, logger::LoggerPtr logger,
              component::SignInThrottlePtr throttle = std::make_shared<component::SignInThrottle>())
      : users_(std::move(users)),
        sessions_(std::move(sessions)),
        auth_(std::move(auth)),
        validator_(std::move(validator)),
        sessionTTL_(sessionTTL),
        logger_(std::move(logger)),
        throttle_(std::move(throttle)) {}

  responses::ProducerPtr SignIn(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr SignOut(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr ResetPassword(web::ResponseWriter& w, web::Request& r);

 private:
  component::UsersComponentPtr users_;
  component::SessionsComponentPtr sessions_;
  component::AuthComponentPtr auth_;
  component::ValidatorComponentPtr validator_;
  // Sets only when the session cookie expires; it is not passed on when the session is created.
  std::chrono::seconds sessionTTL_;
  logger::LoggerPtr logger_;
  component::SignInThrottlePtr throttle_;
};

// POST "/api/login", GET "/api/logout" and POST "/api/resetPassword" on the root router.
server::RouteTable RegisterAuthHandlers(std::shared_ptr<AuthHandler> handler);

}  // namespace kova::api::handlers::http
