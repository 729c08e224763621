#pragma once
// GoogleMock doubles of the storage object, the commander and every repository. Their
// constructors and destructors are in mocks_testing.cpp, so that their mocked methods are compiled
// there once rather than in every test that makes one.
#include <gmock/gmock.h>

#include "pkg/dal/mgo/storage.h"

namespace kova::dal::mgo {

#define KOVA_MOCK_COLLECTION                                                                     \
  MOCK_METHOD(CollectionHandle, Handle, (std::optional<CollectionOptions> options), (override)); \
  MOCK_METHOD(void, UpdateRepository, (DB db), (override))

class MockAuditLogsRepository : public AuditLogsRepository {
 public:
  MockAuditLogsRepository();
  ~MockAuditLogsRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(Result<std::int64_t>, CountDocuments, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteMany, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<models::AuditLogs>, Find, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::optional<models::AuditLog>>, FindOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<std::string>, InsertOne, (const Ctx&, const models::AuditLog&), (override));
  MOCK_METHOD(errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override));
};

class MockDeviceConfigTemplateRepository : public DeviceConfigTemplateRepository {
 public:
  MockDeviceConfigTemplateRepository();
  ~MockDeviceConfigTemplateRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(Result<std::int64_t>, CountDocuments, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<models::DeviceConfigTemplates>, Find, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::optional<models::DeviceConfigTemplate>>, FindOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<std::string>, InsertOne, (const Ctx&, const models::DeviceConfigTemplate&), (override));
};

class MockDevicesRepository : public DevicesRepository {
 public:
  MockDevicesRepository();
  ~MockDevicesRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(errors::error, BulkUpdate, (const Ctx&, const BulkWriter&), (override));
  MOCK_METHOD(Result<std::int64_t>, CountDocuments, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteMany, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<models::Devices>, Find, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::optional<models::Device>>, FindOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<std::string>, InsertOne, (const Ctx&, const models::Device&), (override));
  MOCK_METHOD(errors::error, UpdateMany, (const Ctx&, const Filter&, const Update&), (override));
  MOCK_METHOD(errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override));
};

class MockEventLogsRepository : public EventLogsRepository {
 public:
  MockEventLogsRepository();
  ~MockEventLogsRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(errors::error, Delete, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<models::EventLogs>, Find, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::string>, Insert, (const Ctx&, const models::EventLog&), (override));
};

class MockSessionsRepository : public SessionsRepository {
 public:
  MockSessionsRepository();
  ~MockSessionsRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(errors::error, DeleteMany, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<models::Sessions>, Find, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::optional<models::Session>>, FindOne, (const Ctx&, const Filter&, const FindOptions&),
              (override));
  MOCK_METHOD(Result<std::string>, InsertOne, (const Ctx&, const models::Session&), (override));
  MOCK_METHOD(errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override));
};

class MockSystemSettingsRepository : public SystemSettingsRepository {
 public:
  MockSystemSettingsRepository();
  ~MockSystemSettingsRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(errors::error, DeleteMany, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Partial<models::SystemSettings>, Find, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::optional<models::SystemSetting>>, FindOne, (const Ctx&, const Filter&, const FindOptions&),
              (override));
  MOCK_METHOD(Result<std::string>, InsertOne, (const Ctx&, const models::SystemSetting&), (override));
  MOCK_METHOD(errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override));
  MOCK_METHOD(Result<bool>, UpdateMatched, (const Ctx&, const Filter&, const Update&), (override));
};

class MockTransactionLogsRepository : public TransactionLogsRepository {
 public:
  MockTransactionLogsRepository();
  ~MockTransactionLogsRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(Result<Documents>, Aggregate, (const Ctx&, const Pipeline&), (override));
  MOCK_METHOD(Result<std::int64_t>, CountDocuments, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteMany, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<bool>, Exist, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<models::TransactionLogs>, Find, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::optional<models::TransactionLog>>, FindOne, (const Ctx&, const Filter&, const FindOptions&),
              (override));
  MOCK_METHOD(Result<Documents>, FindWithFields, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(errors::error, ForEach,
              (const Ctx&, const Filter&, const FindOptions&,
               const std::function<errors::error(const models::TransactionLog&)>&),
              (override));
  MOCK_METHOD(Result<std::vector<std::string>>, InsertMany, (const Ctx&, const models::TransactionLogs&), (override));
  MOCK_METHOD(Result<std::string>, InsertOne, (const Ctx&, const models::TransactionLog&), (override));
  MOCK_METHOD(Result<std::string>, InsertRaw, (const Ctx&, Document&), (override));
  MOCK_METHOD(errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override));
};

class MockUsersRepository : public UsersRepository {
 public:
  MockUsersRepository();
  ~MockUsersRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(errors::error, BulkUpdate, (const Ctx&, const models::Users&, bool), (override));
  MOCK_METHOD(Result<std::int64_t>, CountDocuments, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteMany, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<bool>, ExistOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<models::Users>, Find, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::optional<Fields>>, FindFields, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::optional<models::User>>, FindOne, (const Ctx&, const Filter&, const FindOptions&),
              (override));
  MOCK_METHOD(Result<std::vector<std::string>>, InsertMany, (const Ctx&, const models::Users&), (override));
  MOCK_METHOD(Result<std::string>, InsertOne, (const Ctx&, const models::User&), (override));
  MOCK_METHOD(errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override));
};

class MockWiegandInSettingsRepository : public WiegandInSettingsRepository {
 public:
  MockWiegandInSettingsRepository();
  ~MockWiegandInSettingsRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(Result<std::int64_t>, CountDocuments, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteMany, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<models::WiegandInSettingsPlural>, Find, (const Ctx&, const Filter&, const FindOptions&),
              (override));
  MOCK_METHOD(Result<std::optional<models::WiegandInSettings>>, FindOne, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<std::string>, InsertOne, (const Ctx&, const models::WiegandInSettings&), (override));
  MOCK_METHOD(errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override));
};

#undef KOVA_MOCK_COLLECTION

class MockCommanderRepository : public CommanderRepository {
 public:
  MockCommanderRepository();
  ~MockCommanderRepository() override;
  MOCK_METHOD(errors::error, ChangePassword, (const Ctx&, const std::string&, const std::string&), (override));
  MOCK_METHOD(errors::error, CreateUser,
              (const Ctx&, const std::string&, const std::string&, const std::string&, const std::string&), (override));
  MOCK_METHOD(errors::error, Reconnect, (const Ctx&, const std::string&, const std::string&, const std::string&),
              (override));
};

class MockPersistent : public Persistent {
 public:
  MockPersistent();
  ~MockPersistent() override;
  MOCK_METHOD(std::shared_ptr<AuditLogsRepository>, AuditLogs, (), (override));
  MOCK_METHOD(std::shared_ptr<CommanderRepository>, Commander, (), (override));
  MOCK_METHOD(std::shared_ptr<DeviceConfigTemplateRepository>, DeviceConfigTemplate, (), (override));
  MOCK_METHOD(std::shared_ptr<DevicesRepository>, Devices, (), (override));
  MOCK_METHOD(std::shared_ptr<EventLogsRepository>, EventLogs, (), (override));
  MOCK_METHOD(DB, ProdDB, (), (override));
  MOCK_METHOD(DB, ReplicaDB, (), (override));
  MOCK_METHOD(std::shared_ptr<SessionsRepository>, Sessions, (), (override));
  MOCK_METHOD(errors::error, Shutdown, (const Ctx&), (override));
  MOCK_METHOD(std::shared_ptr<SystemSettingsRepository>, SystemSettings, (), (override));
  MOCK_METHOD(std::shared_ptr<TransactionLogsRepository>, TransactionLogs, (), (override));
  MOCK_METHOD(std::shared_ptr<UsersRepository>, Users, (), (override));
  MOCK_METHOD(std::shared_ptr<WiegandInSettingsRepository>, WiegandInSettings, (), (override));
  MOCK_METHOD(errors::error, WithReplica, (const Ctx&, logger::LoggerPtr, const std::vector<Option>&), (override));
};

}  // namespace kova::dal::mgo
