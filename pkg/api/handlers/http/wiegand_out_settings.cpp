// The Wiegand output settings routes of the settings handler.
#include "pkg/api/handlers/http/request.h"
#include "pkg/api/handlers/http/system_settings.h"
#include "pkg/api/request-context/service_context.h"

namespace kova::api::handlers::http {
namespace {

namespace rec = shared::record;

// The audit value of the output settings: the format by name; its id is left out.
struct LogsWiegandOutSettingsExtended {
  kova::models::WiegandOutSettings Settings;
  std::string FormatName;
  static constexpr auto fields = rec::Fields(rec::E<&LogsWiegandOutSettingsExtended::Settings>(),
                                             rec::F<&LogsWiegandOutSettingsExtended::FormatName>("formatName"));
};

// Takes the settings by value, so changing the format ID here does not touch the caller's
// settings. The name is passed in separately because the settings hold only the ID.
LogsWiegandOutSettingsExtended Extended(kova::models::WiegandOutSettings settings, std::string name) {
  settings.FormatID = "redacted";
  return {std::move(settings), std::move(name)};
}

}  // namespace

responses::ProducerPtr SystemSettingsHandler::GetWiegandOutSettings(web::ResponseWriter&, web::Request& r) {
  auto doc = settings_->Get(request_context::ServiceContext(r));
  if (!doc) return responses::Fail(500, doc.err());
  return JsonAnswer(doc->WiegandOutSettings);
}

// Stores the output settings and audits the attempt, whatever its outcome.
responses::ProducerPtr SystemSettingsHandler::SetWiegandOutSettings(web::ResponseWriter&, web::Request& r) {
  auto ctx = request_context::ServiceContext(r);
  // Empty settings stand for a body that was refused.
  component::AuditValue before = Extended({}, {}), after = before;
  // The work sits in a lambda called on the spot, so each early return still leads to the audit
  // entry below.
  auto answer = [&]() -> responses::ProducerPtr {
    api::models::SetWiegandOutSettingsRequest request;
    if (auto err = DecodeBody(r, request)) return responses::Fail(400, err);
    if (auto err = validator_->Struct(ctx, request)) return responses::Fail(400, err);
    auto change = settings_->SetWiegandOutSettings(ctx, request);
    if (!change) {
      // Past validation the request was fit to apply, so a failure here is recorded with no values
      // at all, unlike a refused body, which keeps the empty settings.
      before = after = nullptr;
      return responses::Fail(500, change.err());
    }
    // Both sides come from the change the component returned, so the entry shows the settings and
    // format names it reported, not the raw request.
    before = Extended(change->before, change->beforeName);
    after = Extended(change->after, change->afterName);
    return responses::OK();
  }();
  auto result = answer->HTTPCode() == 200 ? component::kSuccess : component::kFailed;
  // A failed audit write is left to the logger and does not alter the answer.
  component::LogAuditFailure(
      logger_, audit_->Create(ctx, component::NoResource(), before, after, component::kModifyWiegandOut, result));
  return answer;
}

}  // namespace kova::api::handlers::http
