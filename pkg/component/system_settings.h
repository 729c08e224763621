#pragma once
// The system settings service: the one settings document, the database passphrase chosen at the
// first settings change, and the replica password.
#include <memory>
#include <optional>
#include <string>

#include "pkg/api/models/users.h"
#include "pkg/component/audit_logs.h"
#include "pkg/component/auth.h"
#include "pkg/component/event_log.h"
#include "pkg/component/validator.h"
#include "pkg/component/wiegand_out_settings.h"
#include "pkg/component/wiegand_update.h"
#include "pkg/config/config.h"
#include "pkg/context/context.h"
#include "pkg/cron/cron.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/errors/errors.h"
#include "pkg/image-engine/image.h"
#include "pkg/logger/logger.h"
#include "pkg/models/settings.h"
#include "pkg/models/user.h"
#include "pkg/security/encryption/encryption.h"
#include "pkg/security/keyring/keyring.h"

namespace kova::component {

// The route at which the stored logo is served, in place of its data in answers.
inline constexpr std::string_view kCompanyLogoLink = "/api/system/settings/logo";
// The logo's stored size.
inline constexpr int kCompanyLogoSize = 360;

struct UserFieldsChange {
  models::UserFieldsSettings before;
  models::UserFieldsSettings after;
};

class SystemSettings {
 public:
  virtual ~SystemSettings() = default;
  // The document prepared for answers: no passphrase, replica password or reset token, and the
  // logo as the link to its route. Without a document: 4003.
  virtual errors::Result<models::SystemSetting> Get(const context::Context& ctx) = 0;
  // The logo's bytes; none when there is no document or no logo.
  virtual errors::Result<std::optional<std::string>> GetCompanyLogo(const context::Context& ctx) = 0;
  // Lays the request over the stored document; at the first change the passphrase is set.
  // Audited as "modify_settings".
  virtual errors::error SetSystemSettings(const context::Context& ctx,
                                          const api::models::InputSetSystemSettingsRequest& request) = 0;
  virtual errors::Result<UserFieldsChange> SetUserFieldsSettings(
      const context::Context& ctx, const api::models::SetUserFieldsSettingsRequest& request) = 0;
  // The passphrase, for an administrator who gives his own password again.
  virtual errors::Result<std::string> GetPassphrase(const context::Context& ctx, const std::string& password,
                                                    const models::User& user) = 0;
  virtual errors::error ChangeReplicaPassword(const context::Context& ctx, const std::string& password) = 0;
  // Stores the request as the Wiegand output settings (StoreWiegandOutSettings) and pushes the
  // global Wiegand setting when they changed.
  virtual errors::Result<WiegandOutChange> SetWiegandOutSettings(
      const context::Context& ctx, const api::models::SetWiegandOutSettingsRequest& request) = 0;
  // The global Wiegand push alone: every activated terminal, offline ones queued.
  virtual errors::error WiegandOutSettingsUpdateSendAll(const context::Context& ctx) = 0;
};
using SystemSettingsPtr = std::shared_ptr<SystemSettings>;

struct SystemSettingsDeps {
  dal::mgo::PersistentPtr storage;
  config::DB db;  // the configured database names, users and passwords
  AuthComponentPtr auth;
  ValidatorComponentPtr validator;
  AuditLogsComponentPtr audit;
  image_engine::ProcessorPtr images;
  cron::SchedulerPtr cron;
  security::keyring::KeyringPtr keyring;
  security::encryption::EncrypterPtr encrypter;
  logger::LoggerPtr logger;
  WiegandUpdateComponentPtr wiegandUpdate;
  EventLogComponentPtr eventLogs;  // where the push queues what offline terminals miss
};

SystemSettingsPtr newSystemSettings(SystemSettingsDeps deps);

}  // namespace kova::component
