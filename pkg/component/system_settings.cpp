/*
 * Reads and changes the one settings document, and with it two database passwords that must stay
 * in step with what is stored about them. A settings change goes from SetSystemSettings through
 * Set, which prepares the logo, reads the document, sets the passphrase at the first change and
 * writes the overlaid fields; the outcome is audited either way. Passwords live in the database,
 * the credential store and the document with no transaction across them, so a step that fails
 * after a password change is answered by setting the previous password back. The checks that can
 * refuse a request therefore come before the first password change.
 */
#include "pkg/component/system_settings.h"

#include <chrono>

#include "pkg/component/health.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace update = dal::queries::update;

// Lays the given keys of the request over the document and lists them as one "$set".
update::Update Overlay(const api::models::InputSetSystemSettingsRequest& r, models::SystemSetting& doc) {
  std::vector<update::UpdaterRef> set;
  // A field absent from the request touches neither the document nor the update, while a given
  // empty string is written and so clears the stored value. The update takes its value from
  // `stored`, which keeps the audited document and the written one equal.
  auto put = [&set](const char* key, const auto& given, auto& stored) {
    if (!given) return;
    stored = *given;
    set.push_back(update::Field(key).Set(stored));
  };
  put("companyName", r.CompanyName, doc.CompanyName);
  put("companyLogo", r.CompanyLogo, doc.CompanyLogo);
  put("companyAddress", r.CompanyAddress, doc.CompanyAddress);
  put("companyPhoneNumber", r.CompanyPhoneNumber, doc.CompanyPhoneNumber);
  put("timezone", r.Timezone, doc.Timezone);
  put("language", r.Language, doc.Language);
  put("database", r.Database, doc.Database);
  if (r.HealthCheckIntervalSec) {
    doc.HealthCheckIntervalSec = static_cast<int>(*r.HealthCheckIntervalSec);
    set.push_back(update::Field("healthCheckIntervalSec").Set(doc.HealthCheckIntervalSec));
  }
  // Ends the first-change state: once this is stored, Set no longer calls SetPassphrase. It also
  // keeps the "$set" from being empty when the request gives no field.
  doc.IsUpdateRequired = false;
  set.push_back(update::Field("isUpdateRequired").Set(false));
  return update::NewUpdate(set);
}

class systemSettings final : public SystemSettings {
 public:
  explicit systemSettings(SystemSettingsDeps d) : d_(std::move(d)), repo_(d_.storage->SystemSettings()) {}

  errors::Result<models::SystemSetting> Get(const context::Context& ctx) override {
    auto doc = Read(ctx);
    if (!doc) return doc.err();
    doc->Passphrase.clear();
    doc->ReplicaPassword.clear();
    doc->Inner.ResetPasswordToken.clear();
    // An empty logo stays empty, so the link appears only when there is an image behind it.
    if (!doc->CompanyLogo.empty()) doc->CompanyLogo = kCompanyLogoLink;
    return doc;
  }

  errors::Result<std::optional<std::string>> GetCompanyLogo(const context::Context& ctx) override {
    // Asks the repository directly because Read would turn a missing document into
    // SettingsNotFound, and here that case is an empty answer.
    auto doc = repo_->FindOne(ctx, filter::NewFilters(), option::NewFindOptions());
    if (!doc) return errors::Wrap(doc.err());
    if (!*doc || (*doc)->CompanyLogo.empty()) return std::optional<std::string>();
    auto bytes = d_.images->Decode((*doc)->CompanyLogo);
    if (!bytes) return errors::Wrap(bytes.err());
    return std::optional<std::string>(std::move(*bytes));
  }

  errors::error SetSystemSettings(const context::Context& ctx,
                                  const api::models::InputSetSystemSettingsRequest& request) override {
    // Both stay default-constructed when Set fails before it has read the document, for example on
    // a logo that cannot be resized.
    models::SystemSetting read, built;
    const models::SystemSetting* resource = &read;
    auto err = Set(ctx, request, read, built, resource);
    auto audit =
        d_.audit->Create(ctx, Resource(resource), resource ? AuditValue(read) : AuditValue(),
                         resource ? AuditValue(built) : AuditValue(), kModifySettings, err ? kFailed : kSuccess);
    // A failed audit entry does not change the answer: the caller gets the error of Set alone.
    LogAuditFailure(d_.logger, audit);
    return err;
  }

  errors::Result<UserFieldsChange> SetUserFieldsSettings(
      const context::Context& ctx, const api::models::SetUserFieldsSettingsRequest& request) override {
    auto doc = Read(ctx);
    if (!doc) return doc.err();
    // `after` starts blank and not as a copy of `before`, so a field the request leaves out is not
    // carried over; the settings are replaced as one value.
    UserFieldsChange change{doc->UserFieldsSettings, {}};
    if (auto err = shared::mapper::MapStructThroughJSON(request, change.after)) return errors::Wrap(err);
    auto set = update::NewUpdate(update::Field("userFieldsSettings").Set(change.after));
    if (auto err = repo_->UpdateOne(ctx, filter::ByID(doc->ID), set)) return errors::Wrap(err);
    return change;
  }

  errors::Result<std::string> GetPassphrase(const context::Context& ctx, const std::string& password,
                                            const models::User& user) override {
    // The order decides the answer: an empty ID is reported before the missing right, and the
    // password is compared only for an administrator.
    if (user.ID.empty()) return errors::Cause(errors::cause::UserNotFound);
    if (!user.IsAdmin) return errors::Cause(errors::cause::OperationNotAllowed);
    if (!d_.auth->IsPasswordMatched(password, user.GetPassword())) {
      return errors::Cause(errors::cause::PasswordInvalid);
    }
    auto stored = d_.keyring->Get(d_.db.Prod.Name);
    if (!stored) return errors::Wrap(stored.err());
    if (!stored->secret.empty()) return stored->secret;
    // Older stores kept the passphrase in the settings document.
    auto doc = Read(ctx);
    if (!doc) return doc.err();
    return doc->Passphrase;
  }

  errors::error ChangeReplicaPassword(const context::Context& ctx, const std::string& password) override {
    auto doc = Read(ctx);
    if (!doc) return doc.err();
    // Sealed under an empty passphrase the password would be as good as clear.
    auto passphrase = StoredPassphrase();
    if (!passphrase) return passphrase.err();
    auto sealed = d_.encrypter->Encrypt(password, *passphrase);
    if (!sealed) return errors::Wrap(sealed.err());
    // The password to go back to is the configured one until a change has been stored; from then
    // on it is the one sealed in the document.
    auto previous = d_.db.Replica.Password;
    if (!doc->ReplicaPassword.empty()) {
      // Opened before the database is touched: if the passphrase does not fit the stored value,
      // there would be no known password to go back to.
      auto opened = d_.encrypter->Decrypt(doc->ReplicaPassword, *passphrase);
      if (!opened) return errors::Wrap(opened.err());
      previous = *opened;
    }
    const auto& replica = d_.db.Replica;
    auto commander = d_.storage->Commander();
    if (auto err = commander->ChangePassword(ctx, replica.Username, password)) return errors::Wrap(err);
    auto err = commander->Reconnect(ctx, replica.Name, replica.Username, password);
    // Stored only after the new password has connected. A failure of either step ends in Restore.
    if (!err)
      err = repo_->UpdateOne(ctx, filter::ByID(doc->ID),
                             update::NewUpdate(update::Field("replicaPassword").Set(*sealed)));
    if (!err) return nullptr;
    return Restore(ctx, replica, previous, err);
  }

  errors::Result<WiegandOutChange> SetWiegandOutSettings(
      const context::Context& ctx, const api::models::SetWiegandOutSettingsRequest& request) override {
    return StoreWiegandOutSettings(ctx, *repo_, *d_.storage->WiegandInSettings(), request,
                                   [&] { return WiegandOutSettingsUpdateSendAll(ctx); });
  }

  errors::error WiegandOutSettingsUpdateSendAll(const context::Context& ctx) override {
    return d_.wiegandUpdate->GlobalWiegandSettingSendAll(ctx, *d_.eventLogs);
  }

 private:
  // Separates a failed query from an empty result, so that callers can use the document without a
  // further check.
  errors::Result<models::SystemSetting> Read(const context::Context& ctx) {
    auto doc = repo_->FindOne(ctx, filter::NewFilters(), option::NewFindOptions());
    if (!doc) return errors::Wrap(doc.err());
    if (!*doc) return errors::Cause(errors::cause::SettingsNotFound);
    return std::move(**doc);
  }

  // Unlike GetPassphrase this does not fall back to the document's passphrase; an empty entry is
  // an error.
  errors::Result<std::string> StoredPassphrase() {
    auto stored = d_.keyring->Get(d_.db.Prod.Name);
    if (!stored) return errors::Wrap(stored.err());
    if (stored->secret.empty()) return errors::Cause(errors::cause::EmptyPassphrase);
    return stored->secret;
  }

  // The steps of a settings change; `read` and `built` are what the audit entry shows, and
  // `resource` becomes null when no document could be read.
  errors::error Set(const context::Context& ctx, api::models::InputSetSystemSettingsRequest request,
                    models::SystemSetting& read, models::SystemSetting& built, const models::SystemSetting*& resource) {
    // Done before the document is read, so a refused image leaves everything as it was. An empty
    // logo skips this and reaches Overlay, which clears the stored one.
    if (request.CompanyLogo && !request.CompanyLogo->empty()) {
      auto logo = d_.images->Resize(*request.CompanyLogo, kCompanyLogoSize, kCompanyLogoSize);
      if (!logo) return errors::Wrap(logo.err());
      if (auto err = d_.validator->Var(validator::Value::Text(*logo), "omitempty,base64")) return err;
      request.CompanyLogo = std::move(*logo);
    }
    auto doc = Read(ctx);
    if (!doc) {
      resource = nullptr;
      return doc.err();
    }
    read = *doc;
    // Equal to `read` until Overlay, so the audit entry of a change that fails earlier shows no
    // difference.
    built = read;
    if (read.IsUpdateRequired) {
      if (auto err = SetPassphrase(ctx, request)) return err;
    }
    // With 30 stored, a request for 30 or for none leaves the schedule running, and 60 restarts it
    // at 60 seconds. It follows SetPassphrase, whose failure thus leaves the schedule alone.
    if (request.HealthCheckIntervalSec && *request.HealthCheckIntervalSec != read.HealthCheckIntervalSec) {
      d_.cron->Restart(std::string(kHeartbeatTarget), std::chrono::seconds(*request.HealthCheckIntervalSec));
    }
    auto set = Overlay(request, built);
    if (auto err = repo_->UpdateOne(ctx, filter::ByID(read.ID), set)) {
      // `read` still has the flag as it was before Overlay cleared it in `built`, and so tells
      // whether SetPassphrase ran in this call.
      return read.IsUpdateRequired ? ForgetPassphrase(ctx, err) : errors::Wrap(err);
    }
    return nullptr;
  }

  // The document still asks for a passphrase: the configured password is set back and the
  // credential store entry removed, so that the next first change starts from the same state.
  errors::error ForgetPassphrase(const context::Context& ctx, const errors::error& failure) {
    const auto& prod = d_.db.Prod;
    // Comes before the deletion: while the database may still have the derived password, the entry
    // holds the passphrase it derives from and must stay.
    if (auto err = SetBack(ctx, prod, prod.Password, failure)) return err;
    if (auto err = d_.keyring->Delete(prod.Name)) {
      d_.logger->Errorf("[SETTINGS] removing the passphrase from the credential store: {}", errors::Text(err));
    }
    return errors::Wrap(failure);
  }

  // The first change chooses the passphrase: the production password becomes its checksum and
  // the passphrase goes into the credential store. A failure leaves the configured password.
  errors::error SetPassphrase(const context::Context& ctx, const api::models::InputSetSystemSettingsRequest& r) {
    // Refuses an absent passphrase too, so `r.Passphrase` can be dereferenced below.
    if (r.IsPassphraseEmpty()) {
      return errors::Cause(errors::cause::EmptyPassphrase);
    }
    auto password = d_.encrypter->Checksum(*r.Passphrase);
    if (!password) return errors::Wrap(password.err());
    const auto& prod = d_.db.Prod;
    auto commander = d_.storage->Commander();
    // Nothing has changed when this fails, so it returns without setting anything back.
    if (auto err = commander->ChangePassword(ctx, prod.Username, *password)) return errors::Wrap(err);
    auto err = commander->Reconnect(ctx, prod.Name, prod.Username, *password);
    // The passphrase itself is kept, not its checksum: GetPassphrase returns it and
    // ChangeReplicaPassword seals with it.
    if (!err) err = d_.keyring->Set(prod.Name, prod.Username, *r.Passphrase);
    if (!err) return nullptr;
    return Restore(ctx, prod, prod.Password, err);
  }

  // Sets a database user's previous password back after a later step failed; gives the failure,
  // or the failure of setting it back.
  errors::error Restore(const context::Context& ctx, const config::Credentials& who, const std::string& previous,
                        const errors::error& failure) {
    if (auto err = SetBack(ctx, who, previous, failure)) return err;
    return errors::Wrap(failure);
  }

  errors::error SetBack(const context::Context& ctx, const config::Credentials& who, const std::string& previous,
                        const errors::error& failure) {
    // Logged first because, if setting back fails too, callers return that second error and this
    // one would be lost.
    d_.logger->Errorf("[SETTINGS] changing the password of {} failed, setting the previous one back: {}", who.Username,
                      errors::Text(failure));
    auto commander = d_.storage->Commander();
    if (auto err = commander->ChangePassword(ctx, who.Username, previous)) return errors::Wrap(err);
    if (auto err = commander->Reconnect(ctx, who.Name, who.Username, previous)) return errors::Wrap(err);
    return nullptr;
  }

  // Must stay declared before `repo_`, which the constructor initializes from `d_.storage`.
  SystemSettingsDeps d_;
  std::shared_ptr<dal::mgo::SystemSettingsRepository> repo_;
};

}  // namespace

SystemSettingsPtr newSystemSettings(SystemSettingsDeps deps) {
  return std::make_shared<systemSettings>(std::move(deps));
}

}  // namespace kova::component
