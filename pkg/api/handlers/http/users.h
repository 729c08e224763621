#pragma once
// The user routes under "/api": create, list, bulk update, delete, the signed-in user and his
// password, export and import, one user, its page in the list, its avatars and iris images.
#include <memory>

#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/audit_logs.h"
#include "pkg/component/auth.h"
#include "pkg/component/sessions.h"
#include "pkg/component/users.h"
#include "pkg/component/validator.h"
#include "pkg/io-engine/engine.h"
#include "pkg/logger/logger.h"

namespace kova::api::handlers::http {

namespace web = server::http;

class UserHandler {
 public:
  UserHandler(component::UsersComponentPtr users, component::AuditLogsComponentPtr audit,
              component::AuthComponentPtr auth, component::SessionsComponentPtr sessions,
              component::ValidatorComponentPtr validator, logger::LoggerPtr logger,
              io_engine::EnginePtr engine = io_engine::NewEngine(), std::int64_t fileMaxSizeMB = 30)
      : users_(std::move(users)),
        audit_(std::move(audit)),
        auth_(std::move(auth)),
        sessions_(std::move(sessions)),
        validator_(std::move(validator)),
        logger_(std::move(logger)),
        engine_(std::move(engine)),
        fileMaxSizeMB_(fileMaxSizeMB) {}

  responses::ProducerPtr Create(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr List(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr BulkUpdate(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr Delete(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr GetSelf(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr ChangePassword(web::ResponseWriter& w, web::Request& r);
  // GET "/users/export": the file itself; POST "/users/import": a multipart body whose first part
  // "file" is the file.
  responses::ProducerPtr Export(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr Import(web::ResponseWriter& w, web::Request& r);
  // The largest import body, in bytes.
  std::uint64_t ImportLimit() const { return static_cast<std::uint64_t>(fileMaxSizeMB_) << 20; }
  responses::ProducerPtr Get(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr Update(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr Page(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr GetAvatar(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr SetAvatar(web::ResponseWriter& w, web::Request& r);
  responses::ProducerPtr GetIris(web::ResponseWriter& w, web::Request& r);

 private:
  responses::ProducerPtr deleteUsers(web::Request& r, const context::Context& ctx);
  responses::ProducerPtr changePassword(web::Request& r, const context::Context& ctx);
  responses::ProducerPtr setAvatar(web::Request& r, const context::Context& ctx, kova::models::User& old,
                                   kova::models::User& updated);
  void audit(const context::Context& ctx, const kova::models::Resourcer& resource,
             const component::AuditValue& old_value, const component::AuditValue& new_value,
             const kova::models::AuditAction& action, const responses::ProducerPtr& answer);

  component::UsersComponentPtr users_;
  component::AuditLogsComponentPtr audit_;
  component::AuthComponentPtr auth_;
  component::SessionsComponentPtr sessions_;
  component::ValidatorComponentPtr validator_;
  logger::LoggerPtr logger_;
  io_engine::EnginePtr engine_;
  std::int64_t fileMaxSizeMB_;
};

// The user routes on the API subrouter, the literal ones before "/users/{userID}".
server::RouteTable RegisterUsersHandlers(std::shared_ptr<UserHandler> handler);

}  // namespace kova::api::handlers::http
