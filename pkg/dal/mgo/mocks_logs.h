/*
 * Lets tests replace the audit, event and transaction log repositories with GoogleMock objects.
 * The audit and event doubles each use one method list, expanded once to declare the methods and
 * again in a testing unit to define them. The transaction log double is larger, so its list is
 * split into reads and writes: two base structs hold the recorders, the class declares the calls,
 * and each half is compiled in its own unit. A method added to a half's list therefore reaches the
 * recorder struct, the class and the defining unit together.
 */
#pragma once
// GoogleMock doubles of the audit, event and transaction log repositories (see mocks.h).
#include "pkg/dal/mgo/mocks.h"

namespace kova::dal::mgo {

// The shared lists fit as they stand: 2 collection methods and 7 reads and writes give 9 mocked
// methods.
#define KOVA_AUDIT_LOGS_REPOSITORY_MOCKS(M, C) \
  KOVA_MOCK_COLLECTION(M, C)                   \
  KOVA_MOCK_CRUD(M, C, models::AuditLog, models::AuditLogs)

class MockAuditLogsRepository : public AuditLogsRepository {
 public:
  MockAuditLogsRepository();
  ~MockAuditLogsRepository() override;
  KOVA_AUDIT_LOGS_REPOSITORY_MOCKS(KOVA_MOCK_DECLARE, MockAuditLogsRepository)
};

// This repository has its own vocabulary, so KOVA_MOCK_CRUD doesn't fit: tests set expectations on
// Delete and Insert, not DeleteOne and InsertOne, and there is no FindOne or CountDocuments to
// expect.
#define KOVA_EVENT_LOGS_REPOSITORY_MOCKS(M, C)                                                                  \
  KOVA_MOCK_COLLECTION(M, C)                                                                                    \
  M(C, errors::error, Delete, (const Ctx&, const Filter&), (override))                                          \
  M(C, errors::error, DeleteMany, (const Ctx&, const Filter&), (override))                                      \
  M(C, Result<std::vector<std::string>>, Distinct, (const Ctx&, const Filter&, const std::string&), (override)) \
  M(C, Result<models::EventLogs>, Find, (const Ctx&, const Filter&, const FindOptions&), (override))            \
  M(C, Result<std::string>, Insert, (const Ctx&, const models::EventLog&), (override))                          \
  M(C, errors::error, UpdateMany, (const Ctx&, const Filter&, const Update&), (override))

class MockEventLogsRepository : public EventLogsRepository {
 public:
  MockEventLogsRepository();
  ~MockEventLogsRepository() override;
  KOVA_EVENT_LOGS_REPOSITORY_MOCKS(KOVA_MOCK_DECLARE, MockEventLogsRepository)
};

// Its reads (mocks_transaction_logs_testing.cpp).
#define KOVA_TRANSACTION_LOGS_READ_MOCKS(M, C)                                                                  \
  M(C, Result<Documents>, Aggregate, (const Ctx&, const Pipeline&), (override))                                 \
  M(C, Result<std::int64_t>, CountDocuments, (const Ctx&, const Filter&), (override))                           \
  M(C, Result<bool>, Exist, (const Ctx&, const Filter&), (override))                                            \
  M(C, Result<models::TransactionLogs>, Find, (const Ctx&, const Filter&, const FindOptions&), (override))      \
  M(C, Result<std::optional<models::TransactionLog>>, FindOne, (const Ctx&, const Filter&, const FindOptions&), \
    (override))                                                                                                 \
  M(C, Result<Documents>, FindWithFields, (const Ctx&, const Filter&, const FindOptions&), (override))          \
  M(C, errors::error, ForEach,                                                                                  \
    (const Ctx&, const Filter&, const FindOptions&,                                                             \
     const std::function<errors::error(const models::TransactionLog&)>&),                                       \
    (override))

// Its collection and writes (mocks_transaction_log_writes_testing.cpp).
#define KOVA_TRANSACTION_LOGS_WRITE_MOCKS(M, C)                                                                \
  KOVA_MOCK_COLLECTION(M, C)                                                                                   \
  M(C, errors::error, DeleteMany, (const Ctx&, const Filter&), (override))                                     \
  M(C, errors::error, DeleteOne, (const Ctx&, const Filter&), (override))                                      \
  M(C, Result<std::vector<std::string>>, InsertMany, (const Ctx&, const models::TransactionLogs&), (override)) \
  M(C, Result<std::string>, InsertOne, (const Ctx&, const models::TransactionLog&), (override))                \
  M(C, Result<std::string>, InsertRaw, (const Ctx&, Document&), (override))                                    \
  M(C, errors::error, UpdateOne, (const Ctx&, const Filter&, const Update&), (override))

// Joins the 7 reads and 8 writes for the class declaration. A method must stand in just one half,
// or the class would declare it twice. The testing units expand the halves separately, never this
// joined list.
#define KOVA_TRANSACTION_LOGS_REPOSITORY_MOCKS(M, C) \
  KOVA_TRANSACTION_LOGS_READ_MOCKS(M, C)             \
  KOVA_TRANSACTION_LOGS_WRITE_MOCKS(M, C)

// The recorders of each half, built and destroyed in the half's unit, so that no unit instantiates
// the call machinery of all fifteen methods.
struct MockTransactionLogsReads {
  // Declared without a body so that the recorders' construction is compiled with the read half and
  // not in each test.
  MockTransactionLogsReads();
  ~MockTransactionLogsReads();
  // The class argument is left empty because these entries declare recorders in this struct rather
  // than methods of a named class.
  KOVA_TRANSACTION_LOGS_READ_MOCKS(KOVA_MOCK_DECLARE_RECORDER, )
};
struct MockTransactionLogsWrites {
  // Defined in mocks_transaction_log_writes_testing.cpp, the unit that also defines the
  // constructor and destructor of the whole double.
  MockTransactionLogsWrites();
  ~MockTransactionLogsWrites();
  KOVA_TRANSACTION_LOGS_WRITE_MOCKS(KOVA_MOCK_DECLARE_RECORDER, )
};

// The recorder structs are private bases, so tests can't convert the double to them or delete it
// through them, and their destructors need not be virtual. Bases are built in the order written,
// so both sets of recorders exist before the double's own constructor body runs, and they outlive
// its destructor body.
class MockTransactionLogsRepository : public TransactionLogsRepository,
                                      private MockTransactionLogsReads,
                                      private MockTransactionLogsWrites {
 public:
  MockTransactionLogsRepository();
  ~MockTransactionLogsRepository() override;
  // Declares the calls for all fifteen methods but not their recorders, which come from the two
  // bases; KOVA_MOCK_DECLARE, used by the other doubles here, would be given no such bases.
  KOVA_TRANSACTION_LOGS_REPOSITORY_MOCKS(KOVA_MOCK_DECLARE_CALLS, MockTransactionLogsRepository)
};

}  // namespace kova::dal::mgo

KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockAuditLogsRepository);
KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockEventLogsRepository);
// Although the methods are compiled in two units, both forms are instantiated in one, the writes
// unit, since a second explicit instantiation would define them twice.
KOVA_MOCK_FORMS(extern, kova::dal::mgo::MockTransactionLogsRepository);
