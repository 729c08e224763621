/*
 * Runs the settings service with a real encrypter and, except where a test swaps it, a real
 * credential store, over a scripted database. The commander and the settings repository write into
 * one shared CallLog, so a test can compare the complete list of writes across both, which checks
 * their order and also that nothing else was written. Failures are scripted in the same log by the
 * text of the call. Fixture owns all the state and Make builds a service on it; audit entries and
 * scheduler restarts are recorded for the tests to inspect.
 */
#include "pkg/component/system_settings.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "pkg/dal/mgo/storage.h"
#include "pkg/logger/testing.h"
#include "pkg/validator/validator.h"

namespace kova::component {
namespace {

using Calls = std::vector<std::string>;

// Keeps the entries in memory and reports success, so that the error a test sees comes from the
// settings change itself.
class RecordingAudit final : public AuditLogsComponent {
 public:
  errors::error Create(const context::Context&, const models::Resourcer&, const AuditValue& old_value,
                       const AuditValue& new_value, const models::AuditAction& action,
                       const models::Result& result) override {
    // A side without a value becomes an empty string, which keeps it apart from the JSON of a
    // document.
    entries.push_back({action, result, old_value.json().value_or(""), new_value.json().value_or("")});
    return nullptr;
  }
  errors::error Export(const context::Context&, io_engine::Writer&, const api::models::ExportAuditLogsQuery&) override {
    return nullptr;
  }
  errors::Result<std::pair<models::AuditLogs, std::int64_t>> Get(
      const context::Context&, const api::models::ListAuditLogsRequestQuery&) override {
    return std::pair<models::AuditLogs, std::int64_t>{};
  }
  struct Entry {
    models::AuditAction action;
    models::Result result;
    std::string old_json, new_json;
  };
  std::vector<Entry> entries;
};

// Records only Restart, the one scheduler call the settings service makes.
class RecordingCron final : public cron::Scheduler {
 public:
  void AddTarget(std::vector<cron::Targets>) override {}
  void Restart(const std::string& name, cron::Duration period) override { restarts.emplace_back(name, period); }
  errors::error Start() override { return nullptr; }
  void Stop() override {}
  std::vector<std::pair<std::string, cron::Duration>> restarts;
};

// Fails every write, as a full or read-only disk would.
class BrokenKeyring final : public security::keyring::Keyring {
 public:
  // Delete and Get behave like an empty store and only Set fails. SetPassphrase thus gets through
  // both database steps and breaks at its last one.
  errors::error Delete(std::string_view) const override { return nullptr; }
  errors::Result<security::keyring::Credential> Get(std::string_view) const override {
    return security::keyring::Credential{};
  }
  errors::error Set(std::string_view, std::string_view, std::string_view) const override {
    return errors::New("keyring is read-only");
  }
};

// The writes of the commander and of the settings document, one line each in the order made; a
// line scripted in `failures` fails with the text given there.
struct CallLog {
  errors::error Record(std::string call) {
    // Recorded before the failure is looked up, so a failed call is in the list as well. The whole
    // line must match: a failure for "ChangePassword produser configured-prod" hits only the
    // setting back and lets the change to the derived password through.
    calls.push_back(call);
    auto failure = failures.find(call);
    return failure == failures.end() ? errors::error() : errors::New(failure->second);
  }
  Calls calls;
  std::map<std::string, std::string> failures;
};

// Writes the passwords into the lines in clear, since the tests have to tell the new password from
// the one set back.
class ScriptedCommander final : public dal::mgo::CommanderRepository {
 public:
  explicit ScriptedCommander(CallLog& log) : log_(log) {}
  errors::error ChangePassword(const context::Context&, const std::string& user, const std::string& password) override {
    return log_.Record("ChangePassword " + user + " " + password);
  }
  errors::error CreateUser(const context::Context&, const std::string& user, const std::string&, const std::string&,
                           const std::string&) override {
    return log_.Record("CreateUser " + user);
  }
  errors::error Reconnect(const context::Context&, const std::string& database, const std::string& user,
                          const std::string& password) override {
    return log_.Record("Reconnect " + database + " " + user + " " + password);
  }

 private:
  CallLog& log_;
};

// The settings document: `stored` while `found`, each change kept as relaxed JSON.
class ScriptedSettings final : public dal::mgo::SystemSettingsRepository {
 public:
  // Keeps a reference to the document, so a test may alter `Fixture::stored` even after the
  // service is built, and the document must outlive this object.
  ScriptedSettings(CallLog& log, const models::SystemSetting& stored) : log_(log), stored_(stored) {}
  dal::mgo::CollectionHandle Handle(std::optional<dal::mgo::CollectionOptions>) override { return {}; }
  void UpdateRepository(dal::mgo::DB) override {}
  errors::error DeleteMany(const context::Context&, const dal::mgo::Filter&) override {
    return log_.Record("DeleteMany");
  }
  errors::error DeleteOne(const context::Context&, const dal::mgo::Filter&) override {
    return log_.Record("DeleteOne");
  }
  dal::mgo::Partial<models::SystemSettings> Find(const context::Context&, const dal::mgo::Filter&,
                                                 const dal::mgo::FindOptions&) override {
    return {};
  }
  errors::Result<std::optional<models::SystemSetting>> FindOne(const context::Context&, const dal::mgo::Filter&,
                                                               const dal::mgo::FindOptions&) override {
    // Hands out a copy, so what the service clears or overlays does not reach the fixture's
    // document.
    return found ? std::optional(stored_) : std::nullopt;
  }
  errors::Result<std::string> InsertOne(const context::Context&, const models::SystemSetting&) override {
    if (auto err = log_.Record("InsertOne")) return err;
    return std::string("s1");
  }
  errors::error UpdateOne(const context::Context&, const dal::mgo::Filter&, const dal::mgo::Update& u) override {
    // The change is kept but not applied to `stored_`: a later read gives the same document again,
    // with its old interval and flag. It is kept even when the write is scripted to fail.
    updates.push_back(u.BsonD().RelaxedJson());
    return log_.Record("UpdateOne");
  }
  errors::Result<bool> UpdateMatched(const context::Context&, const dal::mgo::Filter&,
                                     const dal::mgo::Update& u) override {
    updates.push_back(u.BsonD().RelaxedJson());
    if (auto err = log_.Record("UpdateMatched")) return err;
    return true;
  }

  bool found = true;
  Calls updates;

 private:
  CallLog& log_;
  const models::SystemSetting& stored_;
};

// The storage with just the two repositories the settings service writes through.
class TwoRepositories final : public dal::mgo::Persistent {
 public:
  TwoRepositories(std::shared_ptr<dal::mgo::SystemSettingsRepository> settings,
                  std::shared_ptr<dal::mgo::CommanderRepository> commander)
      : settings_(std::move(settings)), commander_(std::move(commander)) {}
  std::shared_ptr<dal::mgo::AuditLogsRepository> AuditLogs() override { return nullptr; }
  std::shared_ptr<dal::mgo::CommanderRepository> Commander() override { return commander_; }
  std::shared_ptr<dal::mgo::DeviceConfigTemplateRepository> DeviceConfigTemplate() override { return nullptr; }
  std::shared_ptr<dal::mgo::DevicesRepository> Devices() override { return nullptr; }
  std::shared_ptr<dal::mgo::EventLogsRepository> EventLogs() override { return nullptr; }
  dal::mgo::DB ProdDB() override { return {}; }
  dal::mgo::DB ReplicaDB() override { return {}; }
  std::shared_ptr<dal::mgo::SessionsRepository> Sessions() override { return nullptr; }
  errors::error Shutdown(const context::Context&) override { return nullptr; }
  std::shared_ptr<dal::mgo::SystemSettingsRepository> SystemSettings() override { return settings_; }
  std::shared_ptr<dal::mgo::TransactionLogsRepository> TransactionLogs() override { return nullptr; }
  std::shared_ptr<dal::mgo::UsersRepository> Users() override { return nullptr; }
  // SetWiegandOutSettings dereferences this repository, so that method cannot be run over this
  // storage.
  std::shared_ptr<dal::mgo::WiegandInSettingsRepository> WiegandInSettings() override { return nullptr; }
  errors::error WithReplica(const context::Context&, logger::LoggerPtr, const std::vector<dal::mgo::Option>&) override {
    return nullptr;
  }

 private:
  std::shared_ptr<dal::mgo::SystemSettingsRepository> settings_;
  std::shared_ptr<dal::mgo::CommanderRepository> commander_;
};

// Starts in the state before the first change: the flag is set, the interval is 30, the credential
// store is empty and no replica password is stored. Tests change single fields from there.
struct Fixture {
  Fixture() {
    // The process ID keeps parallel test runs apart, but fixtures within one process share the
    // directory, and building a second one empties it. Checks on the first fixture's credential
    // store must therefore come before the second fixture is declared.
    dir = std::filesystem::temp_directory_path() / ("kova-settings-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    keyring = security::keyring::New(dir / "credentials.json");
    stored.ID = "s1";
    stored.IsUpdateRequired = true;
    stored.HealthCheckIntervalSec = 30;
    // Present in the document only, so a test can tell whether a passphrase came from here or from
    // the credential store.
    stored.Passphrase = "legacy";
    stored.ReplicaPassword = "";
    stored.Inner.ResetPasswordToken = "tok";
    // User, password and database name, in that order; a reconnection with these values is logged
    // as "Reconnect kova produser configured-prod".
    db.Prod = {"produser", "configured-prod", "kova"};
    db.Replica = {"repluser", "configured-replica", "kova_replica"};
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // Each call builds a new service on the same state. Without an argument it uses the fixture's
  // own credential store.
  SystemSettingsPtr Make(const security::keyring::KeyringPtr& kr = nullptr) {
    auto validate = validator::New({}).value();
    // The values follow the member order of SystemSettingsDeps. The last two, for the Wiegand
    // push, are left out and stay null, so the tests must not call the Wiegand methods. `db` is
    // copied here, so later changes to it do not reach the service.
    return newSystemSettings(
        {storage, db, std::make_shared<PasswordHasher>(4), NewValidatorComponent(storage, validate, log), audit,
         image_engine::New(image_engine::normalizer::New(), log), cron, kr ? kr : keyring, encrypter, log});
  }

  std::filesystem::path dir;
  // The order of declaration matters from here on: `settings` and `commander` take references to
  // `writes` and `stored`, and `storage` takes both of them.
  CallLog writes;
  models::SystemSetting stored;
  std::shared_ptr<ScriptedSettings> settings = std::make_shared<ScriptedSettings>(writes, stored);
  std::shared_ptr<ScriptedCommander> commander = std::make_shared<ScriptedCommander>(writes);
  dal::mgo::PersistentPtr storage = std::make_shared<TwoRepositories>(settings, commander);
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  std::shared_ptr<RecordingCron> cron = std::make_shared<RecordingCron>();
  security::keyring::KeyringPtr keyring;
  security::encryption::EncrypterPtr encrypter = security::encryption::New("checksum-key");
  std::shared_ptr<logger::RecordingLogger> log = std::make_shared<logger::RecordingLogger>();
  config::DB db;
  context::Context ctx = context::Background();
};

// The default interval equals the stored 30, so the scheduler restarts only in tests that ask for
// another period. A passphrase of std::nullopt stands for a request without that field.
api::models::InputSetSystemSettingsRequest Change(std::optional<std::string> passphrase, std::int64_t interval = 30) {
  api::models::InputSetSystemSettingsRequest r;
  r.CompanyName = "Acme";
  r.HealthCheckIntervalSec = interval;
  r.Passphrase = std::move(passphrase);
  return r;
}

TEST(SystemSettingsTest, GetHidesSecretsAndLinksTheLogo) {
  Fixture f;
  // Needs only to be non-empty, because Get replaces the logo without decoding it.
  f.stored.CompanyLogo = "AAAA";
  f.stored.ReplicaPassword = "sealed";
  auto got = f.Make()->Get(f.ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Passphrase, "");
  EXPECT_EQ(got->ReplicaPassword, "");
  EXPECT_EQ(got->Inner.ResetPasswordToken, "");
  EXPECT_EQ(got->CompanyLogo, kCompanyLogoLink);

  // Read at each query, so the same fixture now answers as if there were no document.
  f.settings->found = false;
  EXPECT_TRUE(errors::IsCause(f.Make()->Get(f.ctx).err(), {errors::cause::SettingsNotFound}));
}

TEST(SystemSettingsTest, FirstChangeRefusesABadPassphraseAndChangesNothing) {
  // Absent, empty, 51 characters, and 52 bytes of 0xC3, each a UTF-8 lead byte with no
  // continuation byte after it. The overlong ones are refused with the same cause as the missing
  // ones.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(std::string(51, 'p')),
        std::optional<std::string>(std::string(26 * 2, '\xc3'))}) {
    Fixture f;
    auto err = f.Make()->SetSystemSettings(f.ctx, Change(bad));
    EXPECT_TRUE(errors::IsCause(err, {errors::cause::EmptyPassphrase}));
    // An empty list shows that the refusal came before the first password change; the audit entry
    // is written all the same.
    EXPECT_EQ(f.writes.calls, Calls{});
    ASSERT_EQ(f.audit->entries.size(), 1u);
    EXPECT_EQ(f.audit->entries[0].result, "failed");
  }
}

TEST(SystemSettingsTest, FirstChangeSetsTheDerivedPasswordAndStoresThePassphrase) {
  Fixture f;
  // Computed with the fixture's own encrypter, so the expected password follows from the
  // passphrase and needs no fixed literal.
  auto derived = f.encrypter->Checksum("open sesame").value();
  EXPECT_EQ(f.Make()->SetSystemSettings(f.ctx, Change("open sesame", 60)), nullptr);
  EXPECT_EQ(f.writes.calls,
            (Calls{"ChangePassword produser " + derived, "Reconnect kova produser " + derived, "UpdateOne"}));
  // The store holds the passphrase as typed, while the database calls above carry its checksum.
  EXPECT_EQ(f.keyring->Get("kova")->secret, "open sesame");
  ASSERT_EQ(f.cron->restarts.size(), 1u);
  EXPECT_EQ(f.cron->restarts[0].first, "heartbeat");
  EXPECT_EQ(f.cron->restarts[0].second, std::chrono::seconds(60));
  ASSERT_EQ(f.audit->entries.size(), 1u);
  EXPECT_EQ(f.audit->entries[0].result, "success");
  // Overlay does not copy the passphrase into the document, so it must not show up in the audited
  // value either.
  EXPECT_EQ(f.audit->entries[0].new_json.find("open sesame"), std::string::npos);
}

TEST(SystemSettingsTest, AFailedCredentialStoreWriteSetsTheConfiguredPasswordBack) {
  Fixture f;
  auto derived = f.encrypter->Checksum("open sesame").value();
  auto err = f.Make(std::make_shared<BrokenKeyring>())->SetSystemSettings(f.ctx, Change("open sesame"));
  // Setting back succeeds here, so the caller sees the original failure.
  EXPECT_NE(errors::Text(err).find("read-only"), std::string::npos);
  // There is no "UpdateOne": Set returns as soon as SetPassphrase fails, before the document is
  // written.
  EXPECT_EQ(f.writes.calls,
            (Calls{"ChangePassword produser " + derived, "Reconnect kova produser " + derived,
                   "ChangePassword produser configured-prod", "Reconnect kova produser configured-prod"}));
  // The interval equals the stored one here, so a restart would be wrong on that count too.
  EXPECT_TRUE(f.cron->restarts.empty());
}

TEST(SystemSettingsTest, AFailedDocumentWriteAtTheFirstChangeUndoesThePassphrase) {
  Fixture f;
  auto derived = f.encrypter->Checksum("open sesame").value();
  // The password change, the reconnection and the credential entry have all succeeded by the time
  // this fails, so all of them have to be undone.
  f.writes.failures["UpdateOne"] = "disk full";
  auto err = f.Make()->SetSystemSettings(f.ctx, Change("open sesame"));
  EXPECT_NE(errors::Text(err).find("disk full"), std::string::npos);
  EXPECT_EQ(f.writes.calls,
            (Calls{"ChangePassword produser " + derived, "Reconnect kova produser " + derived, "UpdateOne",
                   "ChangePassword produser configured-prod", "Reconnect kova produser configured-prod"}));
  EXPECT_EQ(f.keyring->Get("kova")->secret, "") << "the next first change starts afresh";
  ASSERT_EQ(f.audit->entries.size(), 1u);
  EXPECT_EQ(f.audit->entries[0].result, "failed");

  // The configured password cannot be set back: the entry stays, so that a restart still connects.
  Fixture g;
  g.writes.failures["UpdateOne"] = "disk full";
  g.writes.failures["ChangePassword produser configured-prod"] = "gone";
  // Two steps fail in turn, and the error of setting back takes the place of "disk full".
  EXPECT_NE(errors::Text(g.Make()->SetSystemSettings(g.ctx, Change("open sesame"))).find("gone"), std::string::npos);
  // `derived` comes from the first fixture and fits because both encrypters have the same key. No
  // reconnection follows the failed "ChangePassword", as SetBack stops there.
  EXPECT_EQ(g.writes.calls, (Calls{"ChangePassword produser " + derived, "Reconnect kova produser " + derived,
                                   "UpdateOne", "ChangePassword produser configured-prod"}));
  EXPECT_EQ(g.keyring->Get("kova")->secret, "open sesame");
}

TEST(SystemSettingsTest, LaterChangesIgnoreThePassphraseAndRestartOnlyOnANewPeriod) {
  Fixture f;
  f.stored.IsUpdateRequired = false;
  auto s = f.Make();
  // A passphrase is given but the flag is off, so SetPassphrase is not called: no password call is
  // logged and the credential store stays empty.
  EXPECT_EQ(s->SetSystemSettings(f.ctx, Change("another", 30)), nullptr);
  EXPECT_TRUE(f.cron->restarts.empty());
  // 45 differs from the stored 30 and causes the one restart; the 30 before it did not.
  EXPECT_EQ(s->SetSystemSettings(f.ctx, Change(std::nullopt, 45)), nullptr);
  ASSERT_EQ(f.cron->restarts.size(), 1u);
  EXPECT_EQ(f.writes.calls, (Calls{"UpdateOne", "UpdateOne"}));
  EXPECT_EQ(f.keyring->Get("kova")->secret, "");
}

TEST(SystemSettingsTest, ReplicaPasswordNeedsAStoredPassphrase) {
  Fixture f;
  // The document does hold "legacy", but sealing accepts only a passphrase from the credential
  // store.
  auto err = f.Make()->ChangeReplicaPassword(f.ctx, "newpw");
  EXPECT_TRUE(errors::IsCause(err, {errors::cause::EmptyPassphrase}));
  EXPECT_EQ(f.writes.calls, Calls{});
}

TEST(SystemSettingsTest, ReplicaPasswordIsSealedStoredOrSetBack) {
  Fixture f;
  // Stored under the production database's name, which is where StoredPassphrase looks even when
  // the replica password is being changed.
  ASSERT_EQ(f.keyring->Set("kova", "produser", "open sesame"), nullptr);
  EXPECT_EQ(f.Make()->ChangeReplicaPassword(f.ctx, "newpw"), nullptr);
  EXPECT_EQ(f.writes.calls,
            (Calls{"ChangePassword repluser newpw", "Reconnect kova_replica repluser newpw", "UpdateOne"}));
  ASSERT_EQ(f.settings->updates.size(), 1u);
  // The document must receive the sealed value, so the clear password may not appear in the
  // written JSON.
  EXPECT_EQ(f.settings->updates[0].find("newpw"), std::string::npos);

  // A failed reconnection sets the previous (configured) password back and stores nothing.
  Fixture g;
  ASSERT_EQ(g.keyring->Set("kova", "produser", "open sesame"), nullptr);
  // Names the new password, so the reconnection with the previous one still succeeds.
  g.writes.failures["Reconnect kova_replica repluser newpw"] = "no route";
  EXPECT_NE(errors::Text(g.Make()->ChangeReplicaPassword(g.ctx, "newpw")).find("no route"), std::string::npos);
  // No "UpdateOne" appears because the document is written only after a successful reconnection.
  EXPECT_EQ(g.writes.calls, (Calls{"ChangePassword repluser newpw", "Reconnect kova_replica repluser newpw",
                                   "ChangePassword repluser configured-replica",
                                   "Reconnect kova_replica repluser configured-replica"}));
}

TEST(SystemSettingsTest, AFailedStoreSetsThePreviouslyStoredReplicaPasswordBack) {
  Fixture f;
  ASSERT_EQ(f.keyring->Set("kova", "produser", "open sesame"), nullptr);
  // Sealed under the passphrase in the credential store, so it can be opened. The password set
  // back must then be "older-pw" and not "configured-replica".
  f.stored.ReplicaPassword = f.encrypter->Encrypt("older-pw", "open sesame").value();
  f.writes.failures["UpdateOne"] = "disk full";
  EXPECT_NE(errors::Text(f.Make()->ChangeReplicaPassword(f.ctx, "newpw")).find("disk full"), std::string::npos);
  EXPECT_EQ(f.writes.calls,
            (Calls{"ChangePassword repluser newpw", "Reconnect kova_replica repluser newpw", "UpdateOne",
                   "ChangePassword repluser older-pw", "Reconnect kova_replica repluser older-pw"}));

  // A stored value the passphrase cannot open: refused before any password is changed.
  Fixture g;
  ASSERT_EQ(g.keyring->Set("kova", "produser", "open sesame"), nullptr);
  // Sealed under a different passphrase than the one in the credential store, so opening it fails.
  g.stored.ReplicaPassword = g.encrypter->Encrypt("older-pw", "another passphrase").value();
  EXPECT_NE(g.Make()->ChangeReplicaPassword(g.ctx, "newpw"), nullptr);
  EXPECT_EQ(g.writes.calls, Calls{});
}

TEST(SystemSettingsTest, AFailedReconnectionAtTheFirstChangeSetsTheConfiguredPasswordBack) {
  Fixture f;
  auto derived = f.encrypter->Checksum("open sesame").value();
  // Fails the second database step, when the password has already been changed and the credential
  // store has not yet been written.
  f.writes.failures["Reconnect kova produser " + derived] = "no route";
  auto err = f.Make()->SetSystemSettings(f.ctx, Change("open sesame"));
  EXPECT_NE(errors::Text(err).find("no route"), std::string::npos);
  EXPECT_EQ(f.writes.calls,
            (Calls{"ChangePassword produser " + derived, "Reconnect kova produser " + derived,
                   "ChangePassword produser configured-prod", "Reconnect kova produser configured-prod"}));
  // Nothing had to be deleted here: SetPassphrase writes the entry only after a successful
  // reconnection.
  EXPECT_EQ(f.keyring->Get("kova")->secret, "");
  ASSERT_EQ(f.audit->entries.size(), 1u);
  EXPECT_EQ(f.audit->entries[0].result, "failed");
}

TEST(SystemSettingsTest, PassphraseOnlyForAnAdministratorWithHisPassword) {
  Fixture f;
  ASSERT_EQ(f.keyring->Set("kova", "produser", "open sesame"), nullptr);
  models::User admin;
  admin.ID = "u1";
  admin.IsAdmin = true;
  admin.AuthData = {{"password", PasswordHasher(4).HashPassword("pw1234").value()}};
  auto s = f.Make();
  EXPECT_EQ(*s->GetPassphrase(f.ctx, "pw1234", admin), "open sesame");
  EXPECT_TRUE(errors::IsCause(s->GetPassphrase(f.ctx, "wrong", admin).err(), {errors::cause::PasswordInvalid}));
  // Keeps the ID and the right password, so only the missing administrator flag can cause the
  // refusal.
  auto plain = admin;
  plain.IsAdmin = false;
  EXPECT_TRUE(errors::IsCause(s->GetPassphrase(f.ctx, "pw1234", plain).err(), {errors::cause::OperationNotAllowed}));
  // A default user has an empty ID, which is reported before the password is looked at.
  EXPECT_TRUE(errors::IsCause(s->GetPassphrase(f.ctx, "pw1234", models::User{}).err(), {errors::cause::UserNotFound}));

  Fixture older;  // no credential: the legacy document field
  EXPECT_EQ(*older.Make()->GetPassphrase(older.ctx, "pw1234", admin), "legacy");
}

}  // namespace
}  // namespace kova::component
