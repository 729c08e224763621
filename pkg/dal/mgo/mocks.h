#pragma once
// GoogleMock doubles of the storage layer, one header per group so that a test compiles only the
// doubles it uses; this one holds the storage object. The constructors and destructors of each
// group, and their NiceMock and StrictMock forms, are in its *_testing.cpp, so that their mocked
// methods are compiled there once rather than in every test that makes one.
#include <gmock/gmock.h>

#include "pkg/dal/mgo/storage.h"

// As class templates, NiceMock<T> and StrictMock<T> would emit every mocked method of T, through
// their virtual tables, in each unit that makes one: they are instantiated once, beside T's
// constructor.
#define KOVA_MOCK_FORMS(prefix, T)              \
  prefix template class ::testing::NiceMock<T>; \
  prefix template class ::testing::StrictMock<T>

// In a *_testing.cpp: the constructor, destructor and both forms of the double kova::dal::mgo::T.
#define KOVA_MOCK_DOUBLE(T)          \
  kova::dal::mgo::T::T() = default;  \
  kova::dal::mgo::T::~T() = default; \
  KOVA_MOCK_FORMS(, kova::dal::mgo::T)

#define KOVA_MOCK_COLLECTION                                                                     \
  MOCK_METHOD(CollectionHandle, Handle, (std::optional<CollectionOptions> options), (override)); \
  MOCK_METHOD(void, UpdateRepository, (DB db), (override))

namespace kova::dal::mgo {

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

KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockPersistent);
