/*
 * Tests the audit trail at two levels. The plain tests give pairs of old and new values to
 * PrepareAuditLogDetails and compare or search the resulting difference as JSON text, where
 * secrets and images must not appear. The fixture tests run the component's Create over a mock
 * repository and look at the entry handed to InsertOne, so no database is needed. One more test
 * pins the order of the audit action list.
 */
#include "pkg/component/audit_logs.h"
#include "pkg/api/models/logs.h"
#include "pkg/io-engine/engine.h"

#include <gtest/gtest.h>

#include "pkg/dal/mgo/mocks_logs.h"

namespace kova::component {
namespace {

namespace rec = shared::record;
using JsonMap = std::map<std::string, rec::Any>;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;

// Parses a JSON object into a map. A parse error fails the test without stopping it, because a
// function that returns a value cannot use ASSERT.
JsonMap Map(std::string_view json) {
  JsonMap m;
  EXPECT_EQ(rec::FromJson(json, m), nullptr) << json;
  return m;
}

// Absent details become "null", and a serialisation error becomes its own text, so it shows up in
// the failed comparison.
std::string Json(const std::optional<models::AuditLogDetails>& d) {
  if (!d) return "null";
  auto text = rec::ToJson(*d);
  return text ? *text : errors::Text(text.err());
}

TEST(AuditDetailsTest, OnlyChangedTopLevelFieldsAreRecorded) {
  struct Case {
    const char* name;
    std::optional<std::string> old_json;
    std::optional<std::string> new_json;
    const char* details;
  };
  // A key found only in the new value is recorded just when something else changed. From {"a":1}
  // to {"a":1,"c":4} the result is null, but when b also goes from 2 to 3, currentValue holds b
  // and c while oldValue holds b alone. The removal case keeps a but neither the null b nor
  // active.
  const Case cases[] = {
      {"images and update time only", R"({"faceImg":"AAA","updatedAt":"x","firstName":"Ann"})",
       R"({"faceImg":"BBB","updatedAt":"y","firstName":"Ann"})", "null"},
      {"department and image", R"({"faceImg":"AAA","department":"QA"})", R"({"faceImg":"BBB","department":"R&D"})",
       R"({"currentValue":{"department":"R\u0026D"},"oldValue":{"department":"QA"}})"},
      {"new keys beside a change", R"({"a":1,"b":2})", R"({"a":1,"b":3,"c":4})",
       R"({"currentValue":{"b":3,"c":4},"oldValue":{"b":2}})"},
      {"new key alone", R"({"a":1})", R"({"a":1,"c":4})", "null"},
      {"numbers by value", R"({"n":5,"m":[1,{"k":2}]})", R"({"n":5.0,"m":[1.0,{"k":2}]})", "null"},
      {"creation", std::nullopt, R"({"a":1})", "null"},
      {"removal", R"({"a":1,"b":null,"active":true})", std::nullopt, R"({"currentValue":null,"oldValue":{"a":1}})"},
      {"nested difference recorded whole", R"({"net":{"ip":"1.1.1.1","dns":"8.8.8.8"}})",
       R"({"net":{"ip":"1.1.1.2","dns":"8.8.8.8"}})",
       R"({"currentValue":{"net":{"ip":"1.1.1.2","dns":"8.8.8.8"}},"oldValue":{"net":{"ip":"1.1.1.1","dns":"8.8.8.8"}}})"},
      {"secrets never recorded",
       R"({"apiKey":"k1","authData":[1],"adminPassword":"a","password":"p","passphrase":"s","replicaPassword":"r","name":"x"})",
       R"({"apiKey":"k2","authData":[2],"adminPassword":"b","password":"q","passphrase":"t","replicaPassword":"u","name":"y"})",
       R"({"currentValue":{"name":"y"},"oldValue":{"name":"x"}})"},
      {"biometric codes and templates never recorded",
       R"({"faceCode":"F1","lIrisCode":"L1","rIrisCode":"R1","irisTemplate":"T1","department":"QA"})",
       R"({"faceCode":"F2","lIrisCode":"L2","rIrisCode":"R2","irisTemplate":"T2","department":"R&D"})",
       R"({"currentValue":{"department":"R\u0026D"},"oldValue":{"department":"QA"}})"},
      {"a biometric change alone records nothing", R"({"faceCode":"F1","lIrisCode":"L1"})",
       R"({"faceCode":"F2","lIrisCode":""})", "null"},
      {"secrets inside lists and objects", R"({"net":{"token":"a","ip":"1"},"list":[{"faceCode":"x","n":1}]})",
       R"({"net":{"token":"b","ip":"2"},"list":[{"faceCode":"y","n":1}]})",
       R"({"currentValue":{"net":{"ip":"2"}},"oldValue":{"net":{"ip":"1"}}})"},
      {"nothing at all", std::nullopt, std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    AuditValue old_value = c.old_json ? AuditValue(Map(*c.old_json)) : AuditValue();
    AuditValue new_value = c.new_json ? AuditValue(Map(*c.new_json)) : AuditValue();
    auto details = PrepareAuditLogDetails(old_value, new_value);
    ASSERT_TRUE(details.ok()) << c.name << ": " << errors::Text(details.err());
    EXPECT_EQ(Json(*details), c.details) << c.name;
  }
}

TEST(AuditDetailsTest, RecordsLoseTheirSecretFields) {
  models::Device before;
  before.ID = "d1";
  before.DeviceName = "Gate";
  before.APIKey = "old-key";
  models::Device after = before;
  after.APIKey = "new-key";
  // Pointers are passed here and the records themselves further down; both forms are accepted. The
  // two devices differ only in a secret field, so no details may remain.
  auto same = PrepareAuditLogDetails(&before, &after);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->has_value()) << Json(*same);

  after.DeviceName = "Hall";
  auto renamed = PrepareAuditLogDetails(before, after);
  ASSERT_TRUE(renamed.ok());
  auto text = Json(*renamed);
  EXPECT_NE(text.find(R"("deviceName":"Hall")"), std::string::npos) << text;
  // Both key values contain the lower-case "key", so this one search rules out the old and the new
  // one.
  EXPECT_EQ(text.find("key"), std::string::npos) << text;

  models::User user;
  user.AdminPassword = "clear";
  user.SetPassword("hash");
  user.FaceCode = "FACE-TEMPLATE";
  user.LIrisCode = "LEFT-IRIS";
  user.RIrisImg = "IRIS-PICTURE";
  // A null new value means a removal, which records the old one, so the fields filled above would
  // reach the text if they were not filtered.
  auto removal = PrepareAuditLogDetails(user, nullptr);
  ASSERT_TRUE(removal.ok());
  text = Json(*removal);
  // The list mixes values with field names. "IrisCode" is part of both lIrisCode and rIrisCode, so
  // these fields must be absent even when they are empty.
  for (const char* secret : {"clear", "hash", "FACE-TEMPLATE", "LEFT-IRIS", "IRIS-PICTURE", "faceCode", "IrisCode"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

// Details are built by top-level key, so a list or a plain string is an error, on the old side as
// on the new.
TEST(AuditDetailsTest, AValueThatIsNotAnObjectFails) {
  std::vector<int> list{1, 2};
  EXPECT_FALSE(PrepareAuditLogDetails(list, nullptr).ok());
  EXPECT_FALSE(PrepareAuditLogDetails(nullptr, std::string("text")).ok());
}

TEST(AuditActionsTest, NamedInTheOfferedOrder) {
  const models::AuditAction named[] = {
      kAddDevice,       kActivateDevice, kDeactivateDevice, kModifyDevice,    kDeleteDevice,    kRebootDevice,
      kUpdateSW,        kAddUser,        kDeleteUser,       kModifyUser,      kImportUsers,     kExportUsers,
      kChangePassword,  kApplyConfig,    kImportConfig,     kExportConfig,    kSaveConfig,      kExportTransactions,
      kExportAuditLogs, kModifySettings, kAddWiegandIn,     kModifyWiegandIn, kDeleteWiegandIn, kModifyWiegandOut};
  // The sizes must agree before the loop indexes both lists with the same i.
  ASSERT_EQ(models::AllAuditActions().size(), std::size(named));
  for (std::size_t i = 0; i < std::size(named); ++i) EXPECT_EQ(models::AllAuditActions()[i], named[i]) << i;
}

// Runs the real component over a mock repository. GoogleTest builds a new fixture for each test,
// so expectations do not carry over from one test to another.
class AuditCreateTest : public ::testing::Test {
 protected:
  std::shared_ptr<dal::mgo::MockAuditLogsRepository> repo = std::make_shared<dal::mgo::MockAuditLogsRepository>();
  AuditLogsComponentPtr audit = NewAuditLogsComponent(repo, io_engine::NewEngine(), logger::Default());

  // Calls Create once and returns the entry it passed to InsertOne, whose second argument
  // SaveArg<1> copies (arguments count from 0). The expectation is verified and cleared before
  // returning, so a test can call this repeatedly and expect exactly one insert each time.
  models::AuditLog Stored(const context::Context& ctx, const models::Resourcer& resource, const AuditValue& old_value,
                          const AuditValue& new_value) {
    models::AuditLog stored;
    EXPECT_CALL(*repo, InsertOne(_, _)).WillOnce(DoAll(SaveArg<1>(&stored), Return(std::string("a1"))));
    EXPECT_EQ(audit->Create(ctx, resource, old_value, new_value, kModifyUser, kSuccess), nullptr);
    ::testing::Mock::VerifyAndClearExpectations(repo.get());
    return stored;
  }
};

TEST_F(AuditCreateTest, TheSubjectAndTheOperatorAreCopied) {
  models::User admin;
  admin.ID = "op1";
  admin.UserID = "admin";
  admin.FirstName = "Ada";
  admin.LastName = "Root";
  // The operator is not a parameter of Create: it comes from the user kept in the context under
  // kActingUserKey.
  auto signed_in = context::WithValue(context::Background(), std::string(kActingUserKey), admin);

  models::User user;
  user.ID = "u1";
  user.UserID = "007";
  user.FirstName = "Ann";
  user.LastName = "Lee";
  auto entry = Stored(signed_in, Resource(&user), nullptr, nullptr);
  EXPECT_EQ(entry.OperatorInfo->FirstName, "Ada");
  EXPECT_EQ(entry.OperatorInfo->ID, "op1");
  EXPECT_EQ(entry.UserInfo->UserID, "007");
  ASSERT_TRUE(entry.DeviceInfo.has_value()) << "empty parts are stored, not left out";
  EXPECT_EQ(entry.DeviceInfo->Name, "");
  ASSERT_TRUE(entry.WiegandInInfo.has_value());
  EXPECT_EQ(*entry.AuditAction, kModifyUser);
  EXPECT_EQ(*entry.Result, kSuccess);
  EXPECT_FALSE(entry.AlarmType.has_value());
  EXPECT_FALSE(entry.Details.has_value());

  models::Device device;
  device.ID = "d1";
  device.DeviceName = "Gate";
  device.SerialNumber = "SN1";
  entry = Stored(context::Background(), Resource(&device), nullptr, nullptr);
  EXPECT_EQ(entry.DeviceInfo->Name, "Gate");
  EXPECT_EQ(entry.DeviceInfo->SerialNumber, "SN1");
  EXPECT_EQ(entry.OperatorInfo->ID, "") << "no signed-in user: four empty texts";
  EXPECT_EQ(entry.UserInfo->ID, "");

  models::WiegandInSettings format;
  format.ID = "w1";
  format.Name = "H10301";
  entry = Stored(context::Background(), Resource(&format), nullptr, nullptr);
  EXPECT_EQ(entry.WiegandInInfo->Name, "H10301");

  models::SystemSetting settings;
  // Settings are accepted as a resource but fill no device part, and the typed null pointer below
  // is accepted in the same way.
  entry = Stored(context::Background(), Resource(&settings), nullptr, nullptr);
  EXPECT_EQ(entry.DeviceInfo->ID, "");
  entry = Stored(context::Background(), Resource<models::Device>(nullptr), nullptr, nullptr);
  EXPECT_EQ(entry.DeviceInfo->ID, "");
  entry = Stored(context::Background(), NoResource(), Map(R"({"a":1})"), Map(R"({"a":2})"));
  ASSERT_TRUE(entry.Details.has_value());
  EXPECT_EQ(entry.Details->OldValue.at("a"), rec::Any(1));
}

TEST_F(AuditCreateTest, FailuresStoreNothing) {
  // Covers both failing calls below: an unsupported resource type and a value that is not an
  // object must each stop before the insert. It is verified and cleared before the next
  // expectation is set.
  EXPECT_CALL(*repo, InsertOne(_, _)).Times(0);
  models::EventLog other;
  auto err = audit->Create(context::Background(), Resource(&other), nullptr, nullptr, kModifyUser, kSuccess);
  EXPECT_EQ(errors::Text(errors::AsError(err)->underlying()), "type: { kova::models::EventLog } is unsuported");
  EXPECT_NE(audit->Create(context::Background(), NoResource(), std::vector<int>{1}, nullptr, kModifyUser, kSuccess),
            nullptr);
  ::testing::Mock::VerifyAndClearExpectations(repo.get());

  // A repository error is wrapped: the underlying text gains the prefix "could not create log: ",
  // while the code read from the error is InternalError.
  EXPECT_CALL(*repo, InsertOne(_, _)).WillOnce(Return(errors::New("disk full")));
  err = audit->Create(context::Background(), NoResource(), nullptr, nullptr, kRebootDevice, kFailed);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::Text(errors::AsError(err)->underlying()), "could not create log: disk full");
  EXPECT_EQ(errors::CodeOf(err), errors::cause::InternalError);
}

}  // namespace
}  // namespace kova::component
