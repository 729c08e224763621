// The constructors and destructors of the doubles of mocks_logs.h, and their NiceMock and StrictMock
// forms, and with them their mocked methods, compiled once.
#include "pkg/dal/mgo/mocks_logs.h"

namespace kova::dal::mgo {

MockAuditLogsRepository::MockAuditLogsRepository() = default;
MockAuditLogsRepository::~MockAuditLogsRepository() = default;
MockEventLogsRepository::MockEventLogsRepository() = default;
MockEventLogsRepository::~MockEventLogsRepository() = default;
MockTransactionLogsRepository::MockTransactionLogsRepository() = default;
MockTransactionLogsRepository::~MockTransactionLogsRepository() = default;

}  // namespace kova::dal::mgo

KOVA_MOCK_FORMS(, kova::dal::mgo::MockAuditLogsRepository);
KOVA_MOCK_FORMS(, kova::dal::mgo::MockEventLogsRepository);
KOVA_MOCK_FORMS(, kova::dal::mgo::MockTransactionLogsRepository);
