#pragma once
// The audit trail: the one writer of audit entries, their list and their export.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "pkg/api/models/models_fwd.h"
#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/io-engine/engine_fwd.h"
#include "pkg/logger/logger.h"
#include "pkg/models/common.h"
#include "pkg/models/logs.h"
#include "pkg/shared/record/record.h"

namespace kova::component {

// The context key under which services find the signed-in user (a models::User value).
inline constexpr std::string_view kActingUserKey = "user";

// The audit actions, in the order GET "/logs/actions" lists them.
inline const models::AuditAction kAddDevice{"add_device"};
inline const models::AuditAction kActivateDevice{"activate_device"};
inline const models::AuditAction kDeactivateDevice{"deactivate_device"};
inline const models::AuditAction kModifyDevice{"modify_device"};
inline const models::AuditAction kDeleteDevice{"delete_device"};
inline const models::AuditAction kRebootDevice{"reboot_device"};
inline const models::AuditAction kUpdateSW{"update_SW"};
inline const models::AuditAction kAddUser{"add_user"};
inline const models::AuditAction kDeleteUser{"delete_user"};
inline const models::AuditAction kModifyUser{"modify_user"};
inline const models::AuditAction kImportUsers{"import_users"};
inline const models::AuditAction kExportUsers{"export_users"};
inline const models::AuditAction kChangePassword{"change_password"};
inline const models::AuditAction kApplyConfig{"apply_config"};
inline const models::AuditAction kImportConfig{"import_config"};
inline const models::AuditAction kExportConfig{"export_config"};
inline const models::AuditAction kSaveConfig{"save_config"};
inline const models::AuditAction kExportTransactions{"export_transactions"};
inline const models::AuditAction kExportAuditLogs{"export_audit_logs"};
inline const models::AuditAction kModifySettings{"modify_settings"};
inline const models::AuditAction kAddWiegandIn{"add_wiegand_in"};
inline const models::AuditAction kModifyWiegandIn{"modify_wiegand_in"};
inline const models::AuditAction kDeleteWiegandIn{"delete_wiegand_in"};
inline const models::AuditAction kModifyWiegandOut{"modify_wiegand_out"};

inline const models::Result kSuccess{"success"};
inline const models::Result kFailed{"failed"};

// The subject of an entry: Resource(&device), Resource(&user), Resource(&wiegandIn),
// Resource(&settings); a null pointer or NoResource() means none.
template <class R>
models::ResourceRef<R> Resource(const R* record) {
  return models::ResourceRef<R>(record);
}
const models::Resourcer& NoResource();

// An old or new value of a change: any record (or map of JSON values) taken in its JSON form
// without its secret fields, or none.
class AuditValue {
 public:
  AuditValue() = default;
  AuditValue(std::nullptr_t) {}
  AuditValue(std::nullopt_t) {}
  template <class T>
  requires(!std::is_pointer_v<T>) AuditValue(const T& value) { Encode(value); }
  template <class T>
  AuditValue(const T* value) {
    if (value) Encode(*value);
  }
  template <class T>
  AuditValue(const std::optional<T>& value) {
    if (value) Encode(*value);
  }

  bool empty() const { return !json_; }
  const std::optional<std::string>& json() const { return json_; }
  const errors::error& err() const { return err_; }

 private:
  template <class T>
  void Encode(const T& value) {
    auto text = shared::record::ToRedactedJson(value);
    if (!text) {
      err_ = text.err();
      return;
    }
    json_ = std::move(*text);
  }

  std::optional<std::string> json_;
  errors::error err_;
};

// The changed top-level fields of old and new (the excluded and secret keys never recorded);
// none when nothing old differs. Fails when a value's JSON form is not an object.
errors::Result<std::optional<models::AuditLogDetails>> PrepareAuditLogDetails(const AuditValue& old_value,
                                                                              const AuditValue& new_value);

class AuditLogsComponent {
 public:
  virtual ~AuditLogsComponent() = default;
  // Stores one entry; the acting user is the context's value under kActingUserKey. The entry is
  // written under a fresh bounded context, so a caller whose own time is up still records it.
  virtual errors::error Create(const context::Context& ctx, const models::Resourcer& resource,
                               const AuditValue& old_value, const AuditValue& new_value,
                               const models::AuditAction& action, const models::Result& result) = 0;
  // Writes every matching entry as export rows in a file of the query's extension (nothing at
  // all when none matches), then the "export_audit_logs" entry.
  virtual errors::error Export(const context::Context& ctx, io_engine::Writer& writer,
                               const api::models::ExportAuditLogsQuery& query) = 0;
  // One page of matching entries and the count of all of them.
  virtual errors::Result<std::pair<models::AuditLogs, std::int64_t>> Get(
      const context::Context& ctx, const api::models::ListAuditLogsRequestQuery& query) = 0;
};
using AuditLogsComponentPtr = std::shared_ptr<AuditLogsComponent>;

// The audit service over the audit-log repository.
AuditLogsComponentPtr NewAuditLogsComponent(std::shared_ptr<dal::mgo::AuditLogsRepository> repository,
                                            io_engine::EnginePtr engine, logger::LoggerPtr logger);

// The audit search: the words of the text, each escaped, as alternatives ("a.b c" finds "a.b"
// or "c" literally); empty for a text of spaces.
std::string AuditSearchPattern(std::string_view text);

// Logs a failed Create at error level; the caller's answer stays as it is.
void LogAuditFailure(const logger::LoggerPtr& logger, const errors::error& err);

}  // namespace kova::component
