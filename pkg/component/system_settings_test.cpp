#include "pkg/component/system_settings.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/dal/mgo/mocks_settings.h"
#include "pkg/logger/testing.h"
#include "pkg/validator/validator.h"

namespace kova::component {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::NiceMock;
using ::testing::Return;

class RecordingAudit final : public AuditLogsComponent {
 public:
  errors::error Create(const context::Context&, const models::Resourcer&, const AuditValue& old_value,
                       const AuditValue& new_value, const models::AuditAction& action,
                       const models::Result& result) override {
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
  errors::error Delete(std::string_view) const override { return nullptr; }
  errors::Result<security::keyring::Credential> Get(std::string_view) const override {
    return security::keyring::Credential{};
  }
  errors::error Set(std::string_view, std::string_view, std::string_view) const override {
    return errors::New("keyring is read-only");
  }
};

struct Fixture {
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("kova-settings-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    keyring = security::keyring::New(dir / "credentials.json");
    ON_CALL(*storage, SystemSettings()).WillByDefault(Return(settings));
    ON_CALL(*storage, Commander()).WillByDefault(Return(commander));
    stored.ID = "s1";
    stored.IsUpdateRequired = true;
    stored.HealthCheckIntervalSec = 30;
    stored.Passphrase = "legacy";
    stored.ReplicaPassword = "";
    stored.Inner.ResetPasswordToken = "tok";
    ON_CALL(*settings, FindOne(_, _, _)).WillByDefault([this](auto&&...) {
      return errors::Result<std::optional<models::SystemSetting>>(std::optional(stored));
    });
    db.Prod = {"produser", "configured-prod", "kova"};
    db.Replica = {"repluser", "configured-replica", "kova_replica"};
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  SystemSettingsPtr Make(const security::keyring::KeyringPtr& kr = nullptr) {
    auto validate = validator::New({}).value();
    return newSystemSettings(
        {storage, db, std::make_shared<PasswordHasher>(4), NewValidatorComponent(storage, validate, log), audit,
         image_engine::New(image_engine::normalizer::New(), log), cron, kr ? kr : keyring, encrypter, log});
  }

  std::filesystem::path dir;
  std::shared_ptr<NiceMock<dal::mgo::MockPersistent>> storage = std::make_shared<NiceMock<dal::mgo::MockPersistent>>();
  std::shared_ptr<NiceMock<dal::mgo::MockSystemSettingsRepository>> settings =
      std::make_shared<NiceMock<dal::mgo::MockSystemSettingsRepository>>();
  std::shared_ptr<dal::mgo::MockCommanderRepository> commander = std::make_shared<dal::mgo::MockCommanderRepository>();
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  std::shared_ptr<RecordingCron> cron = std::make_shared<RecordingCron>();
  security::keyring::KeyringPtr keyring;
  security::encryption::EncrypterPtr encrypter = security::encryption::New("checksum-key");
  std::shared_ptr<logger::RecordingLogger> log = std::make_shared<logger::RecordingLogger>();
  config::DB db;
  models::SystemSetting stored;
  context::Context ctx = context::Background();
};

api::models::InputSetSystemSettingsRequest Change(std::optional<std::string> passphrase, std::int64_t interval = 30) {
  api::models::InputSetSystemSettingsRequest r;
  r.CompanyName = "Acme";
  r.HealthCheckIntervalSec = interval;
  r.Passphrase = std::move(passphrase);
  return r;
}

TEST(SystemSettingsTest, GetHidesSecretsAndLinksTheLogo) {
  Fixture f;
  f.stored.CompanyLogo = "AAAA";
  f.stored.ReplicaPassword = "sealed";
  auto got = f.Make()->Get(f.ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Passphrase, "");
  EXPECT_EQ(got->ReplicaPassword, "");
  EXPECT_EQ(got->Inner.ResetPasswordToken, "");
  EXPECT_EQ(got->CompanyLogo, kCompanyLogoLink);

  ON_CALL(*f.settings, FindOne(_, _, _)).WillByDefault([](auto&&...) {
    return errors::Result<std::optional<models::SystemSetting>>(std::optional<models::SystemSetting>());
  });
  EXPECT_TRUE(errors::IsCause(f.Make()->Get(f.ctx).err(), {errors::cause::SettingsNotFound}));
}

TEST(SystemSettingsTest, FirstChangeRefusesABadPassphraseAndChangesNothing) {
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(std::string(51, 'p')),
        std::optional<std::string>(std::string(26 * 2, '\xc3'))}) {
    Fixture f;
    EXPECT_CALL(*f.commander, ChangePassword(_, _, _)).Times(0);
    EXPECT_CALL(*f.settings, UpdateOne(_, _, _)).Times(0);
    auto err = f.Make()->SetSystemSettings(f.ctx, Change(bad));
    EXPECT_TRUE(errors::IsCause(err, {errors::cause::EmptyPassphrase}));
    ASSERT_EQ(f.audit->entries.size(), 1u);
    EXPECT_EQ(f.audit->entries[0].result, "failed");
  }
}

TEST(SystemSettingsTest, FirstChangeSetsTheDerivedPasswordAndStoresThePassphrase) {
  Fixture f;
  auto derived = f.encrypter->Checksum("open sesame").value();
  {
    InSequence order;
    EXPECT_CALL(*f.commander, ChangePassword(_, "produser", derived)).WillOnce(Return(nullptr));
    EXPECT_CALL(*f.commander, Reconnect(_, "kova", "produser", derived)).WillOnce(Return(nullptr));
  }
  EXPECT_CALL(*f.settings, UpdateOne(_, _, _)).WillOnce(Return(nullptr));
  EXPECT_EQ(f.Make()->SetSystemSettings(f.ctx, Change("open sesame", 60)), nullptr);
  EXPECT_EQ(f.keyring->Get("kova")->secret, "open sesame");
  ASSERT_EQ(f.cron->restarts.size(), 1u);
  EXPECT_EQ(f.cron->restarts[0].first, "heartbeat");
  EXPECT_EQ(f.cron->restarts[0].second, std::chrono::seconds(60));
  ASSERT_EQ(f.audit->entries.size(), 1u);
  EXPECT_EQ(f.audit->entries[0].result, "success");
  EXPECT_EQ(f.audit->entries[0].new_json.find("open sesame"), std::string::npos);
}

TEST(SystemSettingsTest, AFailedCredentialStoreWriteSetsTheConfiguredPasswordBack) {
  Fixture f;
  auto derived = f.encrypter->Checksum("open sesame").value();
  {
    InSequence order;
    EXPECT_CALL(*f.commander, ChangePassword(_, "produser", derived)).WillOnce(Return(nullptr));
    EXPECT_CALL(*f.commander, Reconnect(_, "kova", "produser", derived)).WillOnce(Return(nullptr));
    EXPECT_CALL(*f.commander, ChangePassword(_, "produser", "configured-prod")).WillOnce(Return(nullptr));
    EXPECT_CALL(*f.commander, Reconnect(_, "kova", "produser", "configured-prod")).WillOnce(Return(nullptr));
  }
  EXPECT_CALL(*f.settings, UpdateOne(_, _, _)).Times(0);
  auto err = f.Make(std::make_shared<BrokenKeyring>())->SetSystemSettings(f.ctx, Change("open sesame"));
  EXPECT_NE(errors::Text(err).find("read-only"), std::string::npos);
  EXPECT_TRUE(f.cron->restarts.empty());
}

TEST(SystemSettingsTest, AFailedDocumentWriteAtTheFirstChangeUndoesThePassphrase) {
  Fixture f;
  auto derived = f.encrypter->Checksum("open sesame").value();
  {
    InSequence order;
    EXPECT_CALL(*f.commander, ChangePassword(_, "produser", derived)).WillOnce(Return(nullptr));
    EXPECT_CALL(*f.commander, Reconnect(_, "kova", "produser", derived)).WillOnce(Return(nullptr));
    EXPECT_CALL(*f.settings, UpdateOne(_, _, _)).WillOnce(Return(errors::New("disk full")));
    EXPECT_CALL(*f.commander, ChangePassword(_, "produser", "configured-prod")).WillOnce(Return(nullptr));
    EXPECT_CALL(*f.commander, Reconnect(_, "kova", "produser", "configured-prod")).WillOnce(Return(nullptr));
  }
  auto err = f.Make()->SetSystemSettings(f.ctx, Change("open sesame"));
  EXPECT_NE(errors::Text(err).find("disk full"), std::string::npos);
  EXPECT_EQ(f.keyring->Get("kova")->secret, "") << "the next first change starts afresh";
  ASSERT_EQ(f.audit->entries.size(), 1u);
  EXPECT_EQ(f.audit->entries[0].result, "failed");

  // The configured password cannot be set back: the entry stays, so that a restart still connects.
  Fixture g;
  auto derived_g = g.encrypter->Checksum("open sesame").value();
  EXPECT_CALL(*g.commander, ChangePassword(_, "produser", derived_g)).WillOnce(Return(nullptr));
  EXPECT_CALL(*g.commander, Reconnect(_, "kova", "produser", derived_g)).WillOnce(Return(nullptr));
  EXPECT_CALL(*g.settings, UpdateOne(_, _, _)).WillOnce(Return(errors::New("disk full")));
  EXPECT_CALL(*g.commander, ChangePassword(_, "produser", "configured-prod")).WillOnce(Return(errors::New("gone")));
  EXPECT_NE(errors::Text(g.Make()->SetSystemSettings(g.ctx, Change("open sesame"))).find("gone"), std::string::npos);
  EXPECT_EQ(g.keyring->Get("kova")->secret, "open sesame");
}

TEST(SystemSettingsTest, LaterChangesIgnoreThePassphraseAndRestartOnlyOnANewPeriod) {
  Fixture f;
  f.stored.IsUpdateRequired = false;
  EXPECT_CALL(*f.commander, ChangePassword(_, _, _)).Times(0);
  EXPECT_CALL(*f.settings, UpdateOne(_, _, _)).Times(2).WillRepeatedly(Return(nullptr));
  auto s = f.Make();
  EXPECT_EQ(s->SetSystemSettings(f.ctx, Change("another", 30)), nullptr);
  EXPECT_TRUE(f.cron->restarts.empty());
  EXPECT_EQ(s->SetSystemSettings(f.ctx, Change(std::nullopt, 45)), nullptr);
  ASSERT_EQ(f.cron->restarts.size(), 1u);
  EXPECT_EQ(f.keyring->Get("kova")->secret, "");
}

TEST(SystemSettingsTest, ReplicaPasswordNeedsAStoredPassphrase) {
  Fixture f;
  EXPECT_CALL(*f.commander, ChangePassword(_, _, _)).Times(0);
  EXPECT_CALL(*f.settings, UpdateOne(_, _, _)).Times(0);
  auto err = f.Make()->ChangeReplicaPassword(f.ctx, "newpw");
  EXPECT_TRUE(errors::IsCause(err, {errors::cause::EmptyPassphrase}));
}

TEST(SystemSettingsTest, ReplicaPasswordIsSealedStoredOrSetBack) {
  Fixture f;
  ASSERT_EQ(f.keyring->Set("kova", "produser", "open sesame"), nullptr);
  std::string sealed;
  EXPECT_CALL(*f.commander, ChangePassword(_, "repluser", "newpw")).WillOnce(Return(nullptr));
  EXPECT_CALL(*f.commander, Reconnect(_, "kova_replica", "repluser", "newpw")).WillOnce(Return(nullptr));
  EXPECT_CALL(*f.settings, UpdateOne(_, _, _)).WillOnce([&](auto&&, auto&&, const dal::mgo::Update& u) {
    sealed = u.BsonD().RelaxedJson();
    return errors::error();
  });
  EXPECT_EQ(f.Make()->ChangeReplicaPassword(f.ctx, "newpw"), nullptr);
  EXPECT_EQ(sealed.find("newpw"), std::string::npos);

  // A failed reconnection sets the previous (configured) password back and stores nothing.
  Fixture g;
  ASSERT_EQ(g.keyring->Set("kova", "produser", "open sesame"), nullptr);
  {
    InSequence order;
    EXPECT_CALL(*g.commander, ChangePassword(_, "repluser", "newpw")).WillOnce(Return(nullptr));
    EXPECT_CALL(*g.commander, Reconnect(_, "kova_replica", "repluser", "newpw"))
        .WillOnce(Return(errors::New("no route")));
    EXPECT_CALL(*g.commander, ChangePassword(_, "repluser", "configured-replica")).WillOnce(Return(nullptr));
    EXPECT_CALL(*g.commander, Reconnect(_, "kova_replica", "repluser", "configured-replica")).WillOnce(Return(nullptr));
  }
  EXPECT_CALL(*g.settings, UpdateOne(_, _, _)).Times(0);
  EXPECT_NE(errors::Text(g.Make()->ChangeReplicaPassword(g.ctx, "newpw")).find("no route"), std::string::npos);
}

TEST(SystemSettingsTest, AFailedStoreSetsThePreviouslyStoredReplicaPasswordBack) {
  Fixture f;
  ASSERT_EQ(f.keyring->Set("kova", "produser", "open sesame"), nullptr);
  f.stored.ReplicaPassword = f.encrypter->Encrypt("older-pw", "open sesame").value();
  {
    InSequence order;
    EXPECT_CALL(*f.commander, ChangePassword(_, "repluser", "newpw")).WillOnce(Return(nullptr));
    EXPECT_CALL(*f.commander, Reconnect(_, "kova_replica", "repluser", "newpw")).WillOnce(Return(nullptr));
    EXPECT_CALL(*f.settings, UpdateOne(_, _, _)).WillOnce(Return(errors::New("disk full")));
    EXPECT_CALL(*f.commander, ChangePassword(_, "repluser", "older-pw")).WillOnce(Return(nullptr));
    EXPECT_CALL(*f.commander, Reconnect(_, "kova_replica", "repluser", "older-pw")).WillOnce(Return(nullptr));
  }
  EXPECT_NE(errors::Text(f.Make()->ChangeReplicaPassword(f.ctx, "newpw")).find("disk full"), std::string::npos);

  // A stored value the passphrase cannot open: refused before any password is changed.
  Fixture g;
  ASSERT_EQ(g.keyring->Set("kova", "produser", "open sesame"), nullptr);
  g.stored.ReplicaPassword = g.encrypter->Encrypt("older-pw", "another passphrase").value();
  EXPECT_CALL(*g.commander, ChangePassword(_, _, _)).Times(0);
  EXPECT_CALL(*g.settings, UpdateOne(_, _, _)).Times(0);
  EXPECT_NE(g.Make()->ChangeReplicaPassword(g.ctx, "newpw"), nullptr);
}

TEST(SystemSettingsTest, AFailedReconnectionAtTheFirstChangeSetsTheConfiguredPasswordBack) {
  Fixture f;
  auto derived = f.encrypter->Checksum("open sesame").value();
  {
    InSequence order;
    EXPECT_CALL(*f.commander, ChangePassword(_, "produser", derived)).WillOnce(Return(nullptr));
    EXPECT_CALL(*f.commander, Reconnect(_, "kova", "produser", derived)).WillOnce(Return(errors::New("no route")));
    EXPECT_CALL(*f.commander, ChangePassword(_, "produser", "configured-prod")).WillOnce(Return(nullptr));
    EXPECT_CALL(*f.commander, Reconnect(_, "kova", "produser", "configured-prod")).WillOnce(Return(nullptr));
  }
  EXPECT_CALL(*f.settings, UpdateOne(_, _, _)).Times(0);
  auto err = f.Make()->SetSystemSettings(f.ctx, Change("open sesame"));
  EXPECT_NE(errors::Text(err).find("no route"), std::string::npos);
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
  auto plain = admin;
  plain.IsAdmin = false;
  EXPECT_TRUE(errors::IsCause(s->GetPassphrase(f.ctx, "pw1234", plain).err(), {errors::cause::OperationNotAllowed}));
  EXPECT_TRUE(errors::IsCause(s->GetPassphrase(f.ctx, "pw1234", models::User{}).err(), {errors::cause::UserNotFound}));

  Fixture older;  // no credential: the legacy document field
  EXPECT_EQ(*older.Make()->GetPassphrase(older.ctx, "pw1234", admin), "legacy");
}

}  // namespace
}  // namespace kova::component
