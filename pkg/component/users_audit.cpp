/*
 * Prepares what the audit trail records about users and writes it. A user becomes a redacted
 * document in which the enabled custom fields carry their configured names, as read from the
 * system settings. None of these steps reports an error to the caller: a failure leaves a value
 * empty, keeps the plain field names or ends in the log.
 */
#include "pkg/component/audit_logs.h"
#include "pkg/component/users_impl.h"

namespace kova::component::users {

// A null user, or one that cannot be turned into JSON and back, gives an empty value. The JSON is
// redacted before anything else happens, so later steps never see the full record.
AuditValue LogsUser(const models::User* user, const std::optional<models::UserFieldsSettings>& fields) {
  if (!user) return AuditValue();
  auto json = shared::record::ToRedactedJson(*user);
  if (!json) return AuditValue();
  std::map<std::string, shared::record::Any> doc;
  if (shared::record::FromJson(*json, doc)) return AuditValue();
  if (fields) {
    const std::pair<const char*, const models::CustomUserField*> custom[] = {{"userDefined1", &fields->UserDefined1},
                                                                             {"userDefined2", &fields->UserDefined2},
                                                                             {"userDefined3", &fields->UserDefined3},
                                                                             {"userDefined4", &fields->UserDefined4},
                                                                             {"userDefined5", &fields->UserDefined5}};
    for (const auto& [key, field] : custom) {
      auto it = doc.find(key);
      // A field that is disabled, unnamed or absent from the document keeps its own key or stays
      // absent.
      if (!field->IsEnabled || field->Name.empty() || it == doc.end()) continue;
      // The value is moved out before the erase, which invalidates the iterator. With the name
      // "Badge" for userDefined1, the value ends up under "Badge" and the old key is gone.
      auto value = std::move(it->second);
      doc.erase(it);
      doc[field->Name] = std::move(value);
    }
  }
  return AuditValue(doc);
}

// Gives none both when the read fails and when no settings are stored; LogsUser then leaves the
// keys as they are.
std::optional<models::UserFieldsSettings> usersComponent::customFields(const context::Context& ctx) {
  auto settings = systemSettingsRepo_->FindOne(ctx, filter::NewFilters(), option::NewFindOptions());
  if (!settings) {
    logger_->Errorf("reading the custom user fields failed: {}", errors::Text(settings.err()));
    return std::nullopt;
  }
  if (!*settings) return std::nullopt;
  return (*settings)->UserFieldsSettings;
}

void usersComponent::audit(const context::Context& ctx, const models::Resourcer& resource, const AuditValue& old_value,
                           const AuditValue& new_value, const models::AuditAction& action, const errors::error& err) {
  // The outcome recorded comes from err alone. A failed audit write is logged and not returned, so
  // it cannot change the result of the audited operation.
  if (auto aerr = audit_->Create(ctx, resource, old_value, new_value, action, err ? kFailed : kSuccess)) {
    LogAuditFailure(logger_, aerr);
  }
}

}  // namespace kova::component::users
