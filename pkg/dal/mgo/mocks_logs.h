#pragma once
// GoogleMock doubles of the audit, event and transaction log repositories (see mocks.h).
#include "pkg/dal/mgo/mocks.h"

namespace kova::dal::mgo {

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

class MockEventLogsRepository : public EventLogsRepository {
 public:
  MockEventLogsRepository();
  ~MockEventLogsRepository() override;
  KOVA_MOCK_COLLECTION;
  MOCK_METHOD(errors::error, Delete, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(errors::error, DeleteMany, (const Ctx&, const Filter&), (override));
  MOCK_METHOD(Result<std::vector<std::string>>, Distinct, (const Ctx&, const Filter&, const std::string&), (override));
  MOCK_METHOD(Result<models::EventLogs>, Find, (const Ctx&, const Filter&, const FindOptions&), (override));
  MOCK_METHOD(Result<std::string>, Insert, (const Ctx&, const models::EventLog&), (override));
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

}  // namespace kova::dal::mgo

KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockAuditLogsRepository);
KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockEventLogsRepository);
KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockTransactionLogsRepository);
