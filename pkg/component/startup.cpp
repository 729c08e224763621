/*
 * Brings the database to a usable state before the service runs. Init looks for the settings
 * record: without one it creates certificates, the record and an administrator, and with one it
 * renews the server certificate under the stored authority. Both paths go through the same
 * migrations, whose flags live in that record, and the same administrator check, so a first start
 * cut short after the record was inserted is completed by the next start. PrepareDevicesState is
 * separate and resets what is stored about each terminal's connection.
 */
#include "pkg/component/startup.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/models/vocabulary.h"
#include "pkg/shared/certificates/certificates.h"
#include "pkg/shared/guid/guid.h"

namespace kova::component {

namespace {

namespace mgo = dal::mgo;
namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace update = dal::queries::update;
using models::rec::Bytes;

// The certificate functions take and give strings while the settings record holds bytes; ToText
// turns them back unchanged.
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Cut to whole milliseconds, the precision of a MongoDB date, so a time in memory equals the one
// read back.
models::rec::Time Now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened is an error naming
// its path; an empty file gives an empty string.
errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::New(fmt::format("cannot read {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class startUpComponent final : public StartUpComponent {
 public:
  // `storage` must not be null: its repositories are fetched here, and the pointer itself is not
  // kept.
  startUpComponent(const mgo::PersistentPtr& storage, AuthComponentPtr auth, logger::LoggerPtr logger,
                   StartUpSettings settings)
      : usersRepo_(storage->Users()),
        systemSettingsRepo_(storage->SystemSettings()),
        auth_(std::move(auth)),
        wiegandInRepo_(storage->WiegandInSettings()),
        devicesRepo_(storage->Devices()),
        logger_(std::move(logger)),
        settings_(std::move(settings)) {}

  errors::Result<models::SystemSetting> Init(const context::Context& ctx) override {
    logger_->Info("Initializing system setting...");
    auto found = systemSettingsRepo_->FindOne(ctx, filter::NewFilters(), option::NewFindOptions());
    if (!found) return errors::Annotate("Check first start error", errors::Wrap(found.err()));
    logger_->Info("[Check First Start] ", "Checking for collections...");
    if (*found) {
      logger_->Info("[Check First Start] ", "Collections detected");
      auto s = initStart(ctx, **found);
      if (!s) return errors::Annotate("Init start error", s.err());
      return s;
    }
    logger_->Info("First start detected");
    auto s = initFirstStart(ctx);
    if (!s) return errors::Annotate("Init first start error", s.err());
    return s;
  }

  // Stops at the first error, which leaves the terminals before it updated and those after it
  // untouched. Running it again sets the same fields anew.
  errors::error PrepareDevicesState(const context::Context& ctx, DeviceLatestTimestamper* transactionLogs) override {
    auto devices = devicesRepo_->Find(ctx, filter::NewFilters(), option::NewFindOptions());
    if (!devices) return devices.err();
    for (const models::Device& d : *devices) {
      // The timestamp joins this list only when a service is given. Leaving the field out, instead
      // of setting an empty time, is what keeps the stored value.
      std::vector<update::UpdaterRef> changes{
          update::Field("availability").Set(std::string(models::kAvailabilityOffline))};
      if (transactionLogs) {
        auto latest = transactionLogs->GetDeviceLatestTimestamp(ctx, d.ID);
        if (!latest) return latest.err();
        changes.push_back(update::Field("lastKnownTransactionTimestamp").Set(*latest));
      }
      if (auto err = devicesRepo_->UpdateOne(ctx, filter::ByID(d.ID), update::NewUpdate(changes))) return err;
    }
    return nullptr;
  }

 private:
  // Everything that can fail without the database comes before the insert. If a certificate cannot
  // be made or the authority file cannot be read, no record exists yet and the next start is again
  // a first start.
  errors::Result<models::SystemSetting> initFirstStart(const context::Context& ctx) {
    logger_->Info("[First Start] ", "Generating certificates");
    auto ca = shared::certificates::GenerateCA(kCertificateOrganisation, kCertificateDays);
    if (!ca) return errors::error(errors::Wrap(ca.err()));
    auto server =
        shared::certificates::GenerateCertificates(kCertificateOrganisation, kCertificateDays, ca->cert, ca->key);
    if (!server) return errors::error(errors::Wrap(server.err()));
    // Read on a first start only; initStart leaves the stored value alone, so a later change of
    // the configured file does not reach the record.
    auto trusted = trustedCACert();
    if (!trusted) return errors::error(errors::Wrap(trusted.err()));

    logger_->Info("[First Start] ", "Putting settings...");
    models::SystemSetting s;
    s.ID = shared::guid::New();
    s.Language = "en";
    s.Database = "MongoDB";
    s.IsUpdateRequired = true;
    // Filled by position: authority certificate and key, server certificate and key, then the
    // trusted certificate. The order must match the fields of the struct.
    s.Inner.PKI = {ToBytes(ca->cert), ToBytes(ca->key), ToBytes(server->cert), ToBytes(server->key), ToBytes(*trusted)};
    s.HealthCheckIntervalSec = settings_.healthCheckIntervalSec;
    s.SupportedTimezones = models::SupportedTimezones();
    // Must come before migrate, which updates the record by its ID and does not insert one.
    if (auto id = systemSettingsRepo_->InsertOne(ctx, s); !id) return errors::error(errors::Wrap(id.err()));

    if (auto err = ensureAdmin(ctx, "[First Start] ")) return err;
    logger_->Info("[First Start] ", "Setup complete!");
    return migrate(ctx, std::move(s));
  }

  errors::Result<models::SystemSetting> initStart(const context::Context& ctx, models::SystemSetting stored) {
    auto s = migrate(ctx, std::move(stored));
    if (!s) return s;
    if (auto err = ensureAdmin(ctx, "[Start] ")) return err;

    logger_->Info("[Start] ", "Generating certificates...");
    // Signed with the stored authority, so each start replaces the server's certificate and key
    // while the authority stays the same.
    auto server =
        shared::certificates::GenerateCertificates(kCertificateOrganisation, kCertificateDays,
                                                   ToText(s->Inner.PKI.CAPublicKey), ToText(s->Inner.PKI.CAPrivateKey));
    if (!server) return errors::error(errors::Wrap(server.err()));

    logger_->Info("[Start] ", "Update system settingsRepo...");
    const Bytes cert = ToBytes(server->cert);
    const Bytes key = ToBytes(server->key);
    const auto& zones = models::SupportedTimezones();
    auto changes = update::NewUpdate(update::Field("inner.pki.publicKey").Set(cert),
                                     update::Field("inner.pki.privateKey").Set(key),
                                     update::Field("supportedTimezones").Set(zones));
    if (auto err = systemSettingsRepo_->UpdateOne(ctx, filter::ByID(s->ID), changes))
      return errors::error(errors::Wrap(err));
    // Repeats the stored changes in the copy, so that the caller gets the new certificate and key
    // and not the ones loaded at the start.
    s->Inner.PKI.PublicKey = cert;
    s->Inner.PKI.PrivateKey = key;
    s->SupportedTimezones = zones;
    logger_->Info("[Start] ", "Setup complete!");
    return s;
  }

  // The PEM of the terminals' authority; none configured is allowed, with a warning.
  errors::Result<std::string> trustedCACert() {
    if (settings_.trustedCACertFile.empty()) {
      logger_->Warn("[First Start] ",
                    "No trusted terminal authority configured (TrustedCACertFile): terminal certificates "
                    "cannot be verified until one is stored");
      return std::string();
    }
    return ReadFile(settings_.trustedCACertFile);
  }

  // Creates the default administrator when there is no administrator.
  errors::error ensureAdmin(const context::Context& ctx, std::string_view tag) {
    // A count, not ExistOne: that one answers true for exactly one match only.
    auto admins = usersRepo_->CountDocuments(ctx, filter::NewFilters(filter::Where("isAdmin").Equal(true)));
    if (!admins) return errors::Wrap(admins.err());
    if (*admins > 0) return nullptr;
    logger_->Info(tag, "Creating admin...");
    models::User admin;
    admin.ID = shared::guid::New();
    admin.UserID = "1";
    admin.Login = "admin";
    admin.Status = std::string(models::kUserStatusPending);
    admin.IsAdmin = true;
    admin.IsPasswordChangeRequired = true;
    admin.CreatedAt = admin.UpdatedAt = Now();
    // Reached only when there is no administrator, so changing the configured password later does
    // not affect an existing one. A failed hash returns before the insert, and no account is left
    // without a password.
    auto hash = auth_->HashPassword(settings_.adminInitialPassword);
    if (!hash) return hash.err();
    admin.SetPassword(*hash);
    if (auto id = usersRepo_->InsertOne(ctx, admin); !id) return errors::Wrap(id.err());
    return nullptr;
  }

  // Runs each step on the copy in memory, then stores data and flags with one update, made even
  // when no step had work to do. A failure in the Wiegand step returns before it, so no flag is
  // stored and the next start tries again.
  errors::Result<models::SystemSetting> migrate(const context::Context& ctx, models::SystemSetting s) {
    logger_->Info("[Migrate] ", "Checking for migrations...");
    if (auto err = migrateWiegandSettings(ctx, s)) {
      logger_->Info("[Migrate] ", "Done");
      return errors::error(errors::Wrap(err));
    }
    migrateSupportedLanguages(s);
    migrateCustomUserFieldsNames(s);
    auto err = systemSettingsRepo_->UpdateOne(ctx, filter::ByID(s.ID), update::NewUpdate(update::Model(s)));
    logger_->Info("[Migrate] ", "Done");
    if (err) return err;
    return s;
  }

  // Inserts the default formats that are missing, so that a run cut short never doubles them.
  errors::error migrateWiegandSettings(const context::Context& ctx, models::SystemSetting& s) {
    if (s.Inner.Migrations.GenerateWiegandSettings) return nullptr;
    logger_->Info("[Migrate] ", "Generating Default Wiegand Settings...");
    std::string firstID;
    // The output settings need one input format to point at: the first in the list, whether it was
    // inserted now or found from an earlier run.
    for (const models::WiegandInSettings& format : DefaultWiegandFormats()) {
      auto id = formatID(ctx, format);
      if (!id) return id.err();
      if (firstID.empty()) firstID = *id;
    }
    s.WiegandOutSettings = DefaultWiegandOutSettings(firstID);
    s.Inner.Migrations.GenerateWiegandSettings = true;
    return nullptr;
  }

  // The name identifies a format. One already stored under that name is used as it is, without
  // comparing or overwriting its other values.
  errors::Result<std::string> formatID(const context::Context& ctx, const models::WiegandInSettings& format) {
    auto found = wiegandInRepo_->FindOne(ctx, filter::NewFilters(filter::Where("name").Equal(format.Name)));
    if (!found) return found.err();
    if (*found) return (*found)->ID;
    return wiegandInRepo_->InsertOne(ctx, format);
  }

  // The flag makes this a single replacement: once it is stored, later starts keep whatever list
  // the record holds. Nothing is written here, so there is no error to return.
  void migrateSupportedLanguages(models::SystemSetting& s) {
    if (s.Inner.Migrations.GenerateSupportedLanguages) return;
    logger_->Info("[Migrate] ", "Renaming Supported Languages Natively...");
    s.Inner.SupportedLanguages = models::SupportedLanguages();
    s.Inner.Migrations.GenerateSupportedLanguages = true;
  }

  // Replaces the whole field settings, so without the flag each start would undo names changed
  // since.
  void migrateCustomUserFieldsNames(models::SystemSetting& s) {
    if (s.Inner.Migrations.GenerateCustomUserFieldsNames) return;
    logger_->Info("[Migrate] ", "Setting Default User Defined Fields Names...");
    s.UserFieldsSettings = DefaultUserFieldsSettings();
    s.Inner.Migrations.GenerateCustomUserFieldsNames = true;
  }

  std::shared_ptr<mgo::UsersRepository> usersRepo_;
  std::shared_ptr<mgo::SystemSettingsRepository> systemSettingsRepo_;
  AuthComponentPtr auth_;
  std::shared_ptr<mgo::WiegandInSettingsRepository> wiegandInRepo_;
  std::shared_ptr<mgo::DevicesRepository> devicesRepo_;
  logger::LoggerPtr logger_;
  StartUpSettings settings_;
};

}  // namespace

StartUpComponentPtr NewStartUpComponent(const dal::mgo::PersistentPtr& storage, AuthComponentPtr auth,
                                        logger::LoggerPtr logger, StartUpSettings settings) {
  return std::make_shared<startUpComponent>(storage, std::move(auth), std::move(logger), std::move(settings));
}

}  // namespace kova::component
