#pragma once
// GoogleMock doubles of the storage layer, one header per group so that a test compiles only the
// doubles it uses; this one holds the storage object. Each double lists its methods once (see
// pkg/shared/mock/mock.h); their bodies, the constructors and destructors of each group, and their
// NiceMock and StrictMock forms, are in its *_testing.cpp, so that their mocked methods are compiled
// there once rather than in every test that includes or makes one.
#include <gmock/gmock.h>

#include "pkg/dal/mgo/storage.h"
#include "pkg/shared/mock/mock.h"

// As class templates, NiceMock<T> and StrictMock<T> would emit every mocked method of T, through
// their virtual tables, in each unit that makes one: they are instantiated once, beside T's
// constructor.
#define KOVA_MOCK_FORMS(prefix, T)              \
  prefix template class ::testing::NiceMock<T>; \
  prefix template class ::testing::StrictMock<T>

// In a *_testing.cpp: the constructor, destructor, mocked methods (listed by METHODS) and both
// forms of the double kova::dal::mgo::T.
#define KOVA_MOCK_DOUBLE(T, METHODS)           \
  kova::dal::mgo::T::T() = default;            \
  kova::dal::mgo::T::~T() = default;           \
  METHODS(KOVA_MOCK_DEFINE, kova::dal::mgo::T) \
  KOVA_MOCK_FORMS(, kova::dal::mgo::T)

// The methods every collection's double has, as entries of its method list.
#define KOVA_MOCK_COLLECTION(M, C)                                                       \
  M(C, CollectionHandle, Handle, (std::optional<CollectionOptions> options), (override)) \
  M(C, void, UpdateRepository, (DB db), (override))

// The reads and writes of a collection of records R (RS for a list of them), as entries of its
// double's method list.
#define KOVA_MOCK_CRUD(M, C, R, RS)                                                   \
  M(C, Result<std::int64_t>, CountDocuments, (const Ctx&, const Filter&), (override)) \
  M(C, errors::error, DeleteMany, (const Ctx&, const Filter&), (override))            \
  M(C, errors::error, DeleteOne, (const Ctx&, const Filter&), (override))             \
  M(C, Result<RS>, Find, (const Ctx&, const Filter&, const FindOptions&), (override)) \
  M(C, Result<std::optional<R>>, FindOne, (const Ctx&, const Filter&), (override))    \
  M(C, Result<std::string>, InsertOne, (const Ctx&, const R&), (override))            \
  M(C, errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override))

namespace kova::dal::mgo {

#define KOVA_PERSISTENT_MOCKS(M, C)                                                           \
  M(C, std::shared_ptr<AuditLogsRepository>, AuditLogs, (), (override))                       \
  M(C, std::shared_ptr<CommanderRepository>, Commander, (), (override))                       \
  M(C, std::shared_ptr<DeviceConfigTemplateRepository>, DeviceConfigTemplate, (), (override)) \
  M(C, std::shared_ptr<DevicesRepository>, Devices, (), (override))                           \
  M(C, std::shared_ptr<EventLogsRepository>, EventLogs, (), (override))                       \
  M(C, DB, ProdDB, (), (override))                                                            \
  M(C, DB, ReplicaDB, (), (override))                                                         \
  M(C, std::shared_ptr<SessionsRepository>, Sessions, (), (override))                         \
  M(C, errors::error, Shutdown, (const Ctx&), (override))                                     \
  M(C, std::shared_ptr<SystemSettingsRepository>, SystemSettings, (), (override))             \
  M(C, std::shared_ptr<TransactionLogsRepository>, TransactionLogs, (), (override))           \
  M(C, std::shared_ptr<UsersRepository>, Users, (), (override))                               \
  M(C, std::shared_ptr<WiegandInSettingsRepository>, WiegandInSettings, (), (override))       \
  M(C, errors::error, WithReplica, (const Ctx&, logger::LoggerPtr, const std::vector<Option>&), (override))

class MockPersistent : public Persistent {
 public:
  MockPersistent();
  ~MockPersistent() override;
  KOVA_PERSISTENT_MOCKS(KOVA_MOCK_DECLARE, MockPersistent)
};

}  // namespace kova::dal::mgo

KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockPersistent);
