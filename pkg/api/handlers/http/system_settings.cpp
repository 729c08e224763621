/*
 * Answers the system settings routes by decoding the request, checking it and calling the settings
 * component. Bad input becomes 400 and a component failure 500, except where a handler picks the
 * status by cause or for an absent value. A change of the user field settings also leaves an audit
 * entry, whether it succeeds or not. The logo is written straight to the response, while the other
 * handlers here return a producer. The route table at the end ties these methods to their paths.
 */
#include "pkg/api/handlers/http/system_settings.h"

#include "pkg/api/decoder/decoder.h"
#include "pkg/api/handlers/http/request.h"
#include "pkg/api/middleware/handlers.h"
#include "pkg/api/request-context/context.h"
#include "pkg/api/request-context/service_context.h"
#include "pkg/models/user.h"

namespace kova::api::handlers::http {
namespace {

// A validation failure naming fields that a settings change must carry.
errors::error Missing(const api::models::InputSetSystemSettingsRequest& r) {
  // Both fields are tested before returning, so one answer can name both. Only presence counts
  // here: a field that is given but empty or zero passes and is left to the validator.
  std::vector<validator::FieldError> findings;
  auto require = [&](const char* field, bool given) {
    if (!given) findings.push_back({field, std::string("InputSetSystemSettingsRequest.") + field, "required", "", ""});
  };
  require("CompanyName", r.CompanyName.has_value());
  require("HealthCheckIntervalSec", r.HealthCheckIntervalSec.has_value());
  if (findings.empty()) return nullptr;
  return errors::WithCause(errors::Wrap(std::make_shared<validator::ValidationErrors>(std::move(findings))),
                           errors::cause::ValidationError);
}

}  // namespace

responses::ProducerPtr SystemSettingsHandler::GetSystemSettings(web::ResponseWriter&, web::Request& r) {
  auto doc = settings_->Get(rc::ServiceContext(r));
  if (!doc) return responses::Fail(500, doc.err());
  return JsonAnswer(*doc);
}

responses::ProducerPtr SystemSettingsHandler::SetSystemSettings(web::ResponseWriter&, web::Request& r) {
  api::models::InputSetSystemSettingsRequest request;
  if (auto err = DecodeBody(r, request)) return responses::Fail(400, err);
  auto ctx = rc::ServiceContext(r);
  // Runs before the validator, so an absent field is reported through these findings first.
  if (auto err = Missing(request)) return responses::Fail(400, err);
  if (auto err = validator_->Struct(ctx, request)) return responses::Fail(400, err);
  if (auto err = settings_->SetSystemSettings(ctx, request)) return responses::Fail(500, err);
  return responses::OK();
}

responses::ProducerPtr SystemSettingsHandler::GetCompanyLogo(web::ResponseWriter& w, web::Request& r) {
  auto logo = settings_->GetCompanyLogo(rc::ServiceContext(r));
  if (!logo) return responses::Fail(500, logo.err());
  // There are two levels to test: a failed lookup is 500 above, while a lookup that works but
  // holds no logo is 404 with no error attached.
  if (!*logo) return responses::Fail(404, nullptr);
  w.Header().Set("Content-Type", "image/jpeg");
  // The response is already being written, so a failure can no longer change the status and is
  // only logged. No producer is returned because the body went through w.
  if (auto err = w.Write(**logo)) logger_->Errorf("[SETTINGS] writing the logo: {}", errors::Text(err));
  return nullptr;
}

responses::ProducerPtr SystemSettingsHandler::GetUserFieldsSettings(web::ResponseWriter&, web::Request& r) {
  auto doc = settings_->Get(rc::ServiceContext(r));
  if (!doc) return responses::Fail(500, doc.err());
  return JsonAnswer(doc->UserFieldsSettings);
}

responses::ProducerPtr SystemSettingsHandler::SetUserFieldsSettings(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  component::AuditValue before, after;
  // Called on the spot, so that an early return inside it still reaches the audit entry below.
  // before and after keep their default values unless the change succeeds.
  auto answer = [&]() -> responses::ProducerPtr {
    api::models::SetUserFieldsSettingsRequest request;
    if (auto err = DecodeBody(r, request)) return responses::Fail(400, err);
    if (auto err = validator_->Struct(ctx, request)) return responses::Fail(400, err);
    auto change = settings_->SetUserFieldsSettings(ctx, request);
    if (!change) return responses::Fail(500, change.err());
    before = change->before;
    after = change->after;
    return responses::OK();
  }();
  auto result = answer->HTTPCode() == 200 ? component::kSuccess : component::kFailed;
  // The entry is made after the attempt because it records the outcome. An error from making it
  // goes to LogAuditFailure and leaves the answer as it is.
  component::LogAuditFailure(
      logger_, audit_->Create(ctx, component::NoResource(), before, after, component::kModifySettings, result));
  return answer;
}

responses::ProducerPtr SystemSettingsHandler::GetPassphrase(web::ResponseWriter&, web::Request& r) {
  api::models::CredentialsRequest request;
  if (auto err = DecodeBody(r, request)) return responses::Fail(400, err);
  // The request context may hold no user; an empty User is then passed and the outcome is left to
  // the component.
  const auto* user = r.context.user.get();
  auto passphrase =
      settings_->GetPassphrase(rc::ServiceContext(r), request.Password, user ? *user : kova::models::User{});
  if (!passphrase) {
    const auto& err = passphrase.err();
    // The cause picks the status: an unknown user gives 400, a refused operation or a wrong
    // password 403, and other failures 500.
    if (errors::IsCause(err, {errors::cause::UserNotFound})) return responses::Fail(400, err);
    if (errors::IsCause(err, {errors::cause::OperationNotAllowed, errors::cause::PasswordInvalid})) {
      return responses::Fail(403, err);
    }
    return responses::Fail(500, err);
  }
  return JsonAnswer(api::models::GetPassphraseResponse{*passphrase});
}

responses::ProducerPtr SystemSettingsHandler::ChangeReplicaPassword(web::ResponseWriter&, web::Request& r) {
  api::models::ChangeReplicaPasswordRequest request;
  if (auto err = DecodeBody(r, request)) return responses::Fail(400, err);
  auto ctx = rc::ServiceContext(r);
  if (auto err = validator_->Struct(ctx, request)) return responses::Fail(400, err);
  if (auto err = settings_->ChangeReplicaPassword(ctx, request.Password)) return responses::Fail(500, err);
  return responses::OK();
}

server::RouteTable RegisterSystemSettingsHandlers(std::shared_ptr<SystemSettingsHandler> h) {
  // h is captured by value, here and in each route, so the routes keep the handler alive. api is
  // borrowed only while the table is being applied.
  return [h](server::Router&, server::Router& api) {
    auto route = [&](const char* path, const char* method, auto fn) {
      api.Handle(path, middleware::App([h, fn](web::ResponseWriter& w, web::Request& r) { return ((*h).*fn)(w, r); }))
          .Methods({method});
    };
    route("/system/settings", "GET", &SystemSettingsHandler::GetSystemSettings);
    route("/system/settings", "PUT", &SystemSettingsHandler::SetSystemSettings);
    route("/system/settings/logo", "GET", &SystemSettingsHandler::GetCompanyLogo);
    route("/system/settings/userFields", "GET", &SystemSettingsHandler::GetUserFieldsSettings);
    route("/system/settings/userFields", "PUT", &SystemSettingsHandler::SetUserFieldsSettings);
    route("/system/settings/passphrase", "POST", &SystemSettingsHandler::GetPassphrase);
    route("/system/settings/changeReplicaPassword", "PUT", &SystemSettingsHandler::ChangeReplicaPassword);
    route("/wiegand/out", "GET", &SystemSettingsHandler::GetWiegandOutSettings);
    route("/wiegand/out", "PUT", &SystemSettingsHandler::SetWiegandOutSettings);
  };
}

}  // namespace kova::api::handlers::http
